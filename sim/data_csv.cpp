// The long-format CSV loader, over a text or straight from a file. Each date
// and symbol text is kept once and rows refer to it by number, so a file is
// read a block at a time and never held whole; rows are sorted once.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/data.hpp"

namespace talmoor_sim::data {
namespace {

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the Unicode white-space character (beyond ASCII) that starts at
// `s`, or 0: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
std::size_t leading_unicode_space(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (b(0) == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;
  }
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// The same set, ending at the end of `s`. Lead bytes are never continuation
// bytes, so a match cannot start inside another character.
std::size_t trailing_unicode_space(std::string_view s) {
  if (s.size() >= 2 && leading_unicode_space(s.substr(s.size() - 2)) == 2) return 2;
  if (s.size() >= 3 && leading_unicode_space(s.substr(s.size() - 3)) == 3) return 3;
  return 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    if (is_ascii_space(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1);
    } else if (std::size_t n = leading_unicode_space(s); n > 0) {
      s.remove_prefix(n);
    } else {
      break;
    }
  }
  while (!s.empty()) {
    if (is_ascii_space(static_cast<unsigned char>(s.back()))) {
      s.remove_suffix(1);
    } else if (std::size_t n = trailing_unicode_space(s); n > 0) {
      s.remove_suffix(n);
    } else {
      break;
    }
  }
  return s;
}

// Walks the text line by line: split at '\n', a '\r' right before it dropped.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  bool next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    const std::size_t nl = text_.find('\n', pos_);
    if (nl == std::string_view::npos) {
      line = text_.substr(pos_);
      pos_ = text_.size();
    } else {
      line = text_.substr(pos_, nl - pos_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos_ = nl + 1;
    }
    ++number_;
    return true;
  }
  std::size_t number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t number_ = 0;
};

bool equals_ignoring_case(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// For an unsigned literal out of double's range: whether it is too large
// (rather than too small). The decimal exponent of its first significant digit
// decides; the written exponent only needs its sign and rough size, so it
// saturates.
bool overflows(std::string_view s, std::size_t int_end, std::size_t mantissa_end) {
  long long first_digit = 0;
  const std::size_t int_start = s.find_first_not_of('0');
  if (int_start < int_end) {
    first_digit = static_cast<long long>(int_end - int_start) - 1;
  } else {
    long long zeros = 0;
    for (std::size_t k = int_end + 1; k < mantissa_end && s[k] == '0'; ++k) ++zeros;
    first_digit = -zeros - 1;
  }
  long long exponent = 0;
  bool exponent_negative = false;
  std::size_t k = mantissa_end + 1;  // past the 'e', when there is one
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) exponent_negative = s[k++] == '-';
  for (; k < s.size(); ++k) exponent = std::min(exponent * 10 + (s[k] - '0'), 1000000000LL);
  return first_digit + (exponent_negative ? -exponent : exponent) > 0;
}

// A decimal float: optional sign, then digits with an optional fraction (or
// a fraction alone) and an optional exponent, or inf / infinity / nan in any
// letter case. Out-of-range literals read as infinity or zero.
std::optional<double> parse_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  auto skip_digits = [&](std::size_t i) {
    while (i < s.size() && is_digit(s[i])) ++i;
    return i;
  };
  const std::size_t int_end = skip_digits(0);
  std::size_t mantissa_end = int_end;
  if (mantissa_end < s.size() && s[mantissa_end] == '.') mantissa_end = skip_digits(int_end + 1);
  const bool has_fraction_digits = mantissa_end > int_end + 1;
  if (int_end == 0 && !has_fraction_digits) return std::nullopt;
  std::size_t end = mantissa_end;
  if (end < s.size() && (s[end] == 'e' || s[end] == 'E')) {
    std::size_t digits_start = end + 1;
    if (digits_start < s.size() && (s[digits_start] == '+' || s[digits_start] == '-')) {
      ++digits_start;
    }
    end = skip_digits(digits_start);
    if (end == digits_start) return std::nullopt;
  }
  if (end != s.size()) return std::nullopt;

  double value = 0.0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    value = overflows(s, int_end, mantissa_end) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// The fields of a row at the column positions the loader needs, trimmed.
struct RowFields {
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::size_t positions[4];  // date, symbol, close, dividend (kNone when absent)
  std::optional<std::string_view> values[4];

  void read(std::string_view line) {
    std::size_t last_needed = 0;
    for (std::size_t p : positions) {
      if (p != kNone) last_needed = std::max(last_needed, p);
    }
    for (auto& v : values) v.reset();
    std::size_t index = 0;
    std::size_t start = 0;
    while (index <= last_needed) {
      const std::size_t comma = line.find(',', start);
      const std::size_t end = comma == std::string_view::npos ? line.size() : comma;
      for (std::size_t f = 0; f < 4; ++f) {
        if (positions[f] == index) values[f] = trim(line.substr(start, end - start));
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
      ++index;
    }
  }
};

enum Column : std::size_t { kDate = 0, kSymbol = 1, kClose = 2, kDividend = 3 };

// Dates and symbols by number: each distinct text is kept once, so a row costs
// the same whether the text it came from is still around or not.
class Labels {
 public:
  std::uint32_t id(std::string_view text) {
    auto found = ids_.find(text);
    if (found != ids_.end()) return found->second;
    const auto id = static_cast<std::uint32_t>(texts_.size());
    auto [it, inserted] = ids_.emplace(std::string(text), id);
    texts_.push_back(&it->first);  // node keys never move
    return id;
  }
  const std::string& text(std::uint32_t id) const { return *texts_[id]; }
  std::size_t size() const { return texts_.size(); }
  // Each id's place in the byte order of the texts.
  std::vector<std::uint32_t> ranks() const {
    std::vector<std::uint32_t> by_text(texts_.size());
    for (std::uint32_t i = 0; i < by_text.size(); ++i) by_text[i] = i;
    std::sort(by_text.begin(), by_text.end(),
              [&](std::uint32_t a, std::uint32_t b) { return *texts_[a] < *texts_[b]; });
    std::vector<std::uint32_t> rank(texts_.size());
    for (std::uint32_t r = 0; r < by_text.size(); ++r) rank[by_text[r]] = r;
    return rank;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> ids_;
  std::vector<const std::string*> texts_;
};

// Read, dates and symbols are ids into their Labels; once sorted, their ranks.
struct Observation {
  std::uint32_t date;
  std::uint32_t symbol;
  double close;
  double dividend;
  std::size_t row;
};

std::string row_message(std::size_t row, std::string_view what) {
  return "CSV row " + std::to_string(row) + ": " + std::string(what);
}

struct Header {
  std::size_t positions[4];
};

support::Result<Header, std::string> read_header(std::string_view line) {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = line.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? line.size() : comma;
    names.push_back(trim(line.substr(start, end - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::vector<std::string_view> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return support::err(std::string("CSV header contains duplicate column names"));
  }
  auto position_of = [&](std::string_view name) {
    auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? RowFields::kNone : static_cast<std::size_t>(it - names.begin());
  };
  Header h{{position_of("date"), position_of("symbol"), position_of("close"),
            position_of("dividend")}};
  if (h.positions[kDate] == RowFields::kNone) {
    return support::err(std::string("CSV header missing 'date'"));
  }
  if (h.positions[kSymbol] == RowFields::kNone) {
    return support::err(std::string("CSV header missing 'symbol'"));
  }
  if (h.positions[kClose] == RowFields::kNone) {
    return support::err(std::string("CSV header missing 'close'"));
  }
  return h;
}

// Reads one data row; the checks run in the loader's documented order.
support::Result<Observation, std::string> read_row(RowFields& fields, std::string_view line,
                                                   std::size_t row, bool has_dividend,
                                                   Labels& dates, Labels& symbols) {
  fields.read(line);
  const auto& v = fields.values;
  if (!v[kDate] || !v[kSymbol]) return support::err(row_message(row, "too few columns"));
  if (v[kSymbol]->empty() || v[kDate]->empty()) {
    return support::err(row_message(row, "date and symbol must be nonempty"));
  }
  if (!v[kClose]) return support::err(row_message(row, "too few columns"));
  const std::optional<double> close = parse_number(*v[kClose]);
  if (!close) return support::err(row_message(row, "non-numeric close"));
  if (!std::isfinite(*close)) return support::err(row_message(row, "close must be finite"));
  double dividend = 0.0;
  if (has_dividend) {
    if (!v[kDividend]) return support::err(row_message(row, "too few columns"));
    const std::optional<double> d = parse_number(*v[kDividend]);
    if (!d) return support::err(row_message(row, "non-numeric dividend"));
    if (!std::isfinite(*d) || *d < 0.0) {
      return support::err(row_message(row, "dividend must be finite and nonnegative"));
    }
    dividend = *d;
  }
  return Observation{dates.id(*v[kDate]), symbols.id(*v[kSymbol]), *close, dividend, row};
}

// Row numbers are unique and rows are read in their order, so ordering by row
// within a key is what a stable sort would keep, without its buffer.
bool by_symbol_date_row(const Observation& a, const Observation& b) {
  if (a.symbol != b.symbol) return a.symbol < b.symbol;
  if (a.date != b.date) return a.date < b.date;
  return a.row < b.row;
}

bool same_key(const Observation& a, const Observation& b) {
  return a.symbol == b.symbol && a.date == b.date;
}

// The earliest row that repeats a (date, symbol) pair read before it.
const Observation* first_duplicate(const std::vector<Observation>& sorted) {
  const Observation* found = nullptr;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    // Rows are in row order within a key: the second of a run is the first
    // repeat of that key.
    if (same_key(sorted[i - 1], sorted[i]) && (i < 2 || !same_key(sorted[i - 2], sorted[i]))) {
      if (found == nullptr || sorted[i].row < found->row) found = &sorted[i];
    }
  }
  return found;
}

// The date ranks every symbol has, ascending.
std::vector<std::uint32_t> common_dates(const std::vector<Observation>& sorted) {
  std::vector<std::uint32_t> common;
  std::vector<std::uint32_t> dates;
  std::vector<std::uint32_t> merged;
  bool first_symbol = true;
  for (std::size_t i = 0; i < sorted.size();) {
    dates.clear();
    std::size_t j = i;
    for (; j < sorted.size() && sorted[j].symbol == sorted[i].symbol; ++j) {
      dates.push_back(sorted[j].date);
    }
    if (first_symbol) {
      common = dates;
      first_symbol = false;
    } else {
      merged.clear();
      std::set_intersection(common.begin(), common.end(), dates.begin(), dates.end(),
                            std::back_inserter(merged));
      common.swap(merged);
    }
    i = j;
  }
  return common;
}

// Rows keyed by the byte order of their dates and symbols, so that sorting
// compares numbers, not texts.
void rank_rows(std::vector<Observation>& rows, const Labels& dates, const Labels& symbols) {
  const std::vector<std::uint32_t> date_rank = dates.ranks();
  const std::vector<std::uint32_t> symbol_rank = symbols.ranks();
  for (Observation& o : rows) {
    o.date = date_rank[o.date];
    o.symbol = symbol_rank[o.symbol];
  }
}

// The texts in rank order.
std::vector<const std::string*> by_rank(const Labels& labels) {
  std::vector<const std::string*> out(labels.size());
  const std::vector<std::uint32_t> rank = labels.ranks();
  for (std::uint32_t id = 0; id < rank.size(); ++id) out[rank[id]] = &labels.text(id);
  return out;
}

// The loader over any source of lines (next(line), number()); `expected_rows`
// only sizes the row buffer.
template <class Lines>
support::Result<Dataset, std::string> load_lines(Lines& lines, std::size_t expected_rows) {
  std::string_view line;
  if (!lines.next(line)) return support::err(std::string("empty CSV"));
  auto header = read_header(line);
  if (!header.ok()) return support::err(header.error());
  const bool has_dividend = header.value().positions[kDividend] != RowFields::kNone;

  RowFields fields;
  std::copy(std::begin(header.value().positions), std::end(header.value().positions),
            std::begin(fields.positions));
  Labels date_labels;
  Labels symbol_labels;
  std::vector<Observation> rows;
  rows.reserve(expected_rows);
  std::optional<std::string> row_error;
  while (lines.next(line)) {
    if (trim(line).empty()) continue;
    auto obs = read_row(fields, line, lines.number(), has_dividend, date_labels, symbol_labels);
    if (!obs.ok()) {
      row_error = obs.error();
      break;
    }
    rows.push_back(obs.value());
  }

  // Every row before the first unreadable one has been read, so a repeated
  // key among them is the earlier failure.
  rank_rows(rows, date_labels, symbol_labels);
  std::sort(rows.begin(), rows.end(), by_symbol_date_row);
  const std::vector<const std::string*> date_texts = by_rank(date_labels);
  const std::vector<const std::string*> symbol_texts = by_rank(symbol_labels);
  if (const Observation* dup = first_duplicate(rows)) {
    return support::err(row_message(dup->row, "duplicate (date, symbol) key (" +
                                                  *date_texts[dup->date] + ", " +
                                                  *symbol_texts[dup->symbol] + ")"));
  }
  if (row_error) return support::err(std::move(*row_error));
  if (rows.empty()) return support::err(std::string("CSV has no data rows"));

  const std::vector<std::uint32_t> dates = common_dates(rows);
  if (dates.size() < 2) {
    return support::err(std::string("CSV has fewer than 2 dates common to all symbols"));
  }

  Dataset ds;
  ds.dates.reserve(dates.size());
  for (std::uint32_t d : dates) ds.dates.push_back(*date_texts[d]);
  for (std::size_t i = 0; i < rows.size();) {
    std::vector<double> closes;
    std::vector<double> dividends;
    closes.reserve(dates.size());
    if (has_dividend) dividends.reserve(dates.size());
    bool pays = false;
    std::size_t d = 0;
    std::size_t j = i;
    for (; j < rows.size() && rows[j].symbol == rows[i].symbol; ++j) {
      if (d < dates.size() && rows[j].date == dates[d]) {
        closes.push_back(rows[j].close);
        if (has_dividend) {
          dividends.push_back(rows[j].dividend);
          pays = pays || rows[j].dividend != 0.0;
        }
        ++d;
      }
    }
    const std::string& symbol = *symbol_texts[rows[i].symbol];
    if (pays) ds.dividends.emplace(symbol, std::move(dividends));
    ds.closes.emplace(symbol, std::move(closes));
    i = j;
  }
  return ds;
}

template <class Lines>
std::size_t count_nonblank_lines(Lines lines) {
  std::string_view line;
  std::size_t count = 0;
  while (lines.next(line)) {
    if (!trim(line).empty()) ++count;
  }
  return count;
}

// Length of the valid UTF-8 prefix of `s`: no overlong form, surrogate or
// value past U+10FFFF, and no sequence cut short.
std::size_t valid_utf8_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    if (i + n > s.size()) return i;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < low || second > high) return i;
    for (std::size_t k = 2; k < n; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if (next < 0x80 || next > 0xBF) return i;
    }
    i += n;
  }
  return i;
}

// The lines of a file, read a block at a time: the same lines LineReader finds
// in the file's text, without a leading byte-order mark. Reading stops at the
// first byte that is not UTF-8 or the first failed read, which error() then
// names; finish() reads on to the end, so that an encoding problem anywhere
// in the file wins over whatever the loader stopped at, as it does when the
// file is decoded before it is loaded.
class FileLines {
 public:
  FileLines(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}

  bool next(std::string_view& line) {
    if (error_) return false;
    for (;;) {
      const std::size_t nl = buffer_.find('\n', scan_from_);
      if (nl != std::string::npos) return take(line, nl, nl + 1);
      scan_from_ = buffer_.size();
      if (!fill()) break;
    }
    if (error_ || start_ >= buffer_.size()) return false;
    return take(line, buffer_.size(), buffer_.size());  // the last line, without a line feed
  }
  std::size_t number() const { return number_; }

  // Reads the rest of the file for its encoding only.
  std::optional<std::string> finish() {
    std::string_view line;
    while (next(line)) {
    }
    return error_;
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;

  bool take(std::string_view& line, std::size_t end, std::size_t next_start) {
    line = std::string_view(buffer_).substr(start_, end - start_);
    const std::size_t valid = valid_utf8_prefix(line);
    if (valid < line.size()) {
      fail("not UTF-8 text (at byte offset " + std::to_string(base_ + start_ + valid) + ")");
      return false;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start_ = scan_from_ = next_start;
    ++number_;
    return true;
  }

  // Appends a block, first dropping the lines already handed out.
  bool fill() {
    if (eof_) return false;
    buffer_.erase(0, start_);
    base_ += start_;
    scan_from_ -= start_;
    start_ = 0;
    const std::size_t kept = buffer_.size();
    buffer_.resize(kept + kBlock);
    const std::size_t got = std::fread(buffer_.data() + kept, 1, kBlock, file_);
    buffer_.resize(kept + got);
    if (got < kBlock) {
      eof_ = true;
      if (std::ferror(file_)) {
        fail(std::strerror(errno));
        return false;
      }
    }
    if (base_ == 0 && kept == 0) {
      if (buffer_.compare(0, 2, "\x1f\x8b") == 0) {
        fail("a gzip file (unpack it first)");
        return false;
      }
      if (buffer_.compare(0, 3, "\xEF\xBB\xBF") == 0) start_ = scan_from_ = 3;
    }
    return got > 0;
  }

  void fail(const std::string& why) { error_ = "cannot read " + path_ + ": " + why; }

  std::FILE* file_;
  std::string path_;
  std::string buffer_;
  std::uint64_t base_ = 0;     // the file offset of buffer_[0]
  std::size_t start_ = 0;      // where the next line starts in buffer_
  std::size_t scan_from_ = 0;  // where the search for its line feed resumes
  std::size_t number_ = 0;
  bool eof_ = false;
  std::optional<std::string> error_;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

support::Result<File, std::string> open_file(const std::string& path) {
  // The C library would stop at the NUL and open another file.
  if (path.find('\0') != std::string::npos) {
    return support::err("cannot read " + path + ": embedded null byte");
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return support::err("cannot read " + path + ": " + std::strerror(errno));
  return File(f);
}

}  // namespace

support::Result<Dataset, std::string> load_csv(std::string_view text) {
  LineReader lines(text);
  return load_lines(lines, count_nonblank_lines(LineReader(text)));
}

support::Result<Dataset, std::string> load_csv_file(const std::string& path) {
  // Two passes: the first only counts rows, so that the row buffer is sized
  // once rather than doubled past the file's needs.
  std::size_t expected_rows = 0;
  {
    auto counting = open_file(path);
    if (!counting) return support::err(std::move(counting.error()));
    FileLines lines(counting.value().get(), path);
    expected_rows = count_nonblank_lines(std::move(lines));
  }
  auto file = open_file(path);
  if (!file) return support::err(std::move(file.error()));
  FileLines lines(file.value().get(), path);
  auto loaded = load_lines(lines, expected_rows);
  if (auto error = lines.finish()) return support::err(std::move(*error));
  return loaded;
}

}  // namespace talmoor_sim::data

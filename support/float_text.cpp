#include "support/float_text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

namespace support {
namespace {

// Shortest round-trip decimal digits of a finite, non-zero |value| and the
// decimal exponent of the first digit.
struct Digits {
  char digits[32];
  int count = 0;
  int exponent = 0;
};

Digits shortest_digits(double magnitude) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  Digits d;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  // to_chars writes the exponent as 'e', a sign and at least two digits.
  const char* exponent = p + 1;
  const bool negative = exponent < res.ptr && *exponent == '-';
  if (exponent < res.ptr && (*exponent == '+' || *exponent == '-')) ++exponent;
  int e = 0;
  for (; exponent < res.ptr; ++exponent) e = e * 10 + (*exponent - '0');
  d.exponent = negative ? -e : e;
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  return d;
}

// The decimal exponents (of the first significant digit) that JSON numbers
// write in plain notation; outside them they use an exponent.
constexpr int kPlainMinExponent = -5;
constexpr int kPlainMaxExponent = 15;

bool writes_plain(const Digits& d) {
  return d.exponent >= kPlainMinExponent && d.exponent <= kPlainMaxExponent;
}

// The longest JSON form: a sign, "0.0000" and 17 digits, or a sign, 17
// digits, a point, "e-" and three exponent digits.
constexpr std::size_t kMaxNumberText = 32;
// The longest display form: a sign, "0.", 323 zeros and 17 digits.
constexpr std::size_t kMaxDisplayText = 352;

char* put(char* p, const char* text, std::size_t n) {
  std::memcpy(p, text, n);
  return p + n;
}

// Plain decimal notation of the digits; `point_zero` appends ".0" to integers.
char* put_plain(char* p, const Digits& d, bool point_zero) {
  if (d.exponent < 0) {
    p = put(p, "0.", 2);
    const auto zeros = static_cast<std::size_t>(-d.exponent - 1);
    std::memset(p, '0', zeros);
    return put(p + zeros, d.digits, static_cast<std::size_t>(d.count));
  }
  const int int_len = d.exponent + 1;
  if (d.count <= int_len) {
    p = put(p, d.digits, static_cast<std::size_t>(d.count));
    const auto zeros = static_cast<std::size_t>(int_len - d.count);
    std::memset(p, '0', zeros);
    p += zeros;
    if (point_zero) p = put(p, ".0", 2);
    return p;
  }
  p = put(p, d.digits, static_cast<std::size_t>(int_len));
  *p++ = '.';
  return put(p, d.digits + int_len, static_cast<std::size_t>(d.count - int_len));
}

// The JSON form of a finite value into `p` (room for kMaxNumberText).
char* put_json_number(char* p, double value) {
  if (std::signbit(value)) *p++ = '-';
  if (value == 0.0) return put(p, "0.0", 3);
  const Digits d = shortest_digits(std::fabs(value));
  if (writes_plain(d)) return put_plain(p, d, true);
  *p++ = d.digits[0];
  if (d.count > 1) {
    *p++ = '.';
    p = put(p, d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  *p++ = 'e';
  *p++ = d.exponent < 0 ? '-' : '+';
  const int e = std::abs(d.exponent);
  if (e >= 100) *p++ = static_cast<char>('0' + e / 100);
  if (e >= 10) *p++ = static_cast<char>('0' + e / 10 % 10);
  *p++ = static_cast<char>('0' + e % 10);
  return p;
}

// Outputs write the same values over and over (an observation shows each of
// the last 20 closes again at every step), and the shortest-digits search
// costs far more than a lookup. So each thread remembers recent texts by the
// value's bits: a two-way set-associative table, filled on demand. The text
// is a pure function of the bits, so a hit writes exactly what a miss would.
class NumberTextCache {
 public:
  static constexpr std::size_t kTextCapacity = 24;

  // The cached text of `value`, or null; `bits` are the value's bits.
  const char* find(std::uint64_t bits, std::size_t& size) {
    Set& set = sets_[index(bits)];
    for (int way = 0; way < 2; ++way) {
      const Entry& e = set.ways[way];
      if (e.size != 0 && e.bits == bits) {
        set.recent = static_cast<unsigned char>(way);
        size = e.size;
        return e.text;
      }
    }
    return nullptr;
  }

  void insert(std::uint64_t bits, const char* text, std::size_t size) {
    if (size > kTextCapacity) return;
    Set& set = sets_[index(bits)];
    const int way = set.recent ^ 1;  // replace the way used less recently
    Entry& e = set.ways[way];
    e.bits = bits;
    e.size = static_cast<unsigned char>(size);
    std::memcpy(e.text, text, kTextCapacity);  // callers pass a buffer of kMaxNumberText
    set.recent = static_cast<unsigned char>(way);
  }

 private:
  static constexpr int kIndexBits = 12;
  static std::size_t index(std::uint64_t bits) {
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> (64 - kIndexBits));
  }
  struct Entry {
    std::uint64_t bits = 0;
    unsigned char size = 0;  // 0: empty
    char text[kTextCapacity];
  };
  struct Set {
    Entry ways[2];
    unsigned char recent = 0;
  };
  Set sets_[std::size_t{1} << kIndexBits];
};

NumberTextCache& number_text_cache() {
  // On the heap: the table is too large for every thread's static TLS block.
  thread_local std::unique_ptr<NumberTextCache> cache = std::make_unique<NumberTextCache>();
  return *cache;
}

}  // namespace

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  const auto bits = std::bit_cast<std::uint64_t>(value);
  NumberTextCache& cache = number_text_cache();
  std::size_t size = 0;
  if (const char* text = cache.find(bits, size)) {
    // A copy of fixed size compiles to a few moves, where one of variable
    // size became a slow string instruction; the surplus is cut off again.
    const std::size_t old_size = out.size();
    out.append(text, NumberTextCache::kTextCapacity);
    out.resize(old_size + size);
    return;
  }
  char buf[kMaxNumberText] = {};  // all defined: the cache copies a fixed size
  const char* end = put_json_number(buf, value);
  size = static_cast<std::size_t>(end - buf);
  cache.insert(bits, buf, size);
  out.append(buf, size);
}

std::string json_number(double value) {
  std::string out;
  append_json_number(out, value);
  return out;
}

std::string display_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out;
  if (std::signbit(value)) out += '-';
  if (value == 0.0) {
    out += '0';
    return out;
  }
  char buf[kMaxDisplayText];
  const char* end = put_plain(buf, shortest_digits(std::fabs(value)), false);
  out.append(buf, static_cast<std::size_t>(end - buf));
  return out;
}

namespace {

// The JSON string escapes; `kEscapeDel` also writes DEL (0x7F) as \u007f,
// which JSON output leaves raw but a message read by a person must not. A
// template argument, because keys and symbols pass here for every value
// written and the test belongs out of the per-byte loop.
template <bool kEscapeDel>
bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || (kEscapeDel && c == 0x7F);
}

template <bool kEscapeDel>
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t clean = 0;  // length of the prefix that needs no escape
  while (clean < text.size() && !needs_escape<kEscapeDel>(static_cast<unsigned char>(text[clean]))) {
    ++clean;
  }
  if (clean == text.size()) {
    // The usual case (keys, symbols, labels): the string grows once.
    const std::size_t old_size = out.size();
    out.resize(old_size + text.size() + 2);
    char* p = out.data() + old_size;
    p[0] = '"';
    if (!text.empty()) std::memcpy(p + 1, text.data(), text.size());
    p[text.size() + 1] = '"';
    return;
  }
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = clean; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!needs_escape<kEscapeDel>(c)) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  append_quoted</*kEscapeDel=*/false>(out, text);
}

std::string quote_label(std::string_view label) {
  std::string out;
  append_quoted</*kEscapeDel=*/true>(out, label);
  return out;
}

}  // namespace support

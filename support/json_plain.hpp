#pragma once
// A cursor over the plain subset of JSON that agents send almost always:
// strings of printable ASCII without escapes, numbers, and the punctuation
// between them. Fast readers for common shapes are built on it; each gives up
// (returns false) the moment the text leaves that subset, so that the general
// reader reads the text instead, with its own messages and positions.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace support::json {

// A number literal as written: its text, its sign, and whether it has
// neither fraction nor exponent.
struct PlainNumber {
  std::string_view text;
  bool negative = false;
  bool integral = true;
};

class PlainCursor {
 public:
  explicit PlainCursor(std::string_view text, std::size_t at = 0) : s_(text), i_(at) {}

  std::size_t position() const { return i_; }

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) {
      ++i_;
    }
  }
  // Whitespace, then c.
  bool next(char c) {
    skip_ws();
    return take(c);
  }
  bool at_end() const { return i_ == s_.size(); }
  bool take_literal(std::string_view literal) {
    if (s_.substr(i_, literal.size()) != literal) return false;
    i_ += literal.size();
    return true;
  }

  // Calls member(key) for each member of the object at the cursor (after
  // whitespace); member() reads the value. False when the object is not
  // plain or member() gives up.
  template <class Member>
  bool read_object(Member&& member) {
    if (!next('{')) return false;
    skip_ws();
    if (take('}')) return true;
    while (true) {
      std::string_view key;
      if (!read_string(key) || !next(':')) return false;
      skip_ws();
      if (!member(key)) return false;
      skip_ws();
      if (take('}')) return true;
      if (!take(',')) return false;
      skip_ws();
    }
  }

  // A string of printable ASCII without escapes (DEL included, as JSON
  // allows): its bytes are its text.
  bool read_string(std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t start = i_;
    while (i_ < s_.size()) {
      const auto b = static_cast<unsigned char>(s_[i_]);
      if (b == '"') {
        out = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (b < 0x20 || b >= 0x80 || b == '\\') return false;
      ++i_;
    }
    return false;
  }

  // A literal of JSON's number grammar, not yet converted.
  bool read_number(PlainNumber& out) {
    const std::size_t start = i_;
    out.negative = take('-');
    out.integral = true;
    if (take('0')) {
      if (digit()) return false;
    } else if (!digits()) {
      return false;
    }
    if (take('.')) {
      out.integral = false;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++i_;
      out.integral = false;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    out.text = s_.substr(start, i_ - start);
    return true;
  }

 private:
  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  bool digits() {
    const std::size_t first = i_;
    while (digit()) ++i_;
    return i_ != first;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The number the general reader gives a literal (an integer that fits 64 bits
// is converted from its integer value), or nothing where it would refuse the
// literal or take a path not repeated here (out of range either way).
inline std::optional<double> plain_f64(const PlainNumber& n) {
  const char* first = n.text.data();
  const char* last = first + n.text.size();
  if (n.integral) {
    if (n.negative) {
      std::int64_t x = 0;
      auto r = std::from_chars(first, last, x);
      if (r.ec == std::errc() && r.ptr == last) return static_cast<double>(x);
    } else {
      std::uint64_t x = 0;
      auto r = std::from_chars(first, last, x);
      if (r.ec == std::errc() && r.ptr == last) return static_cast<double>(x);
    }
    return std::nullopt;
  }
  double d = 0.0;
  auto r = std::from_chars(first, last, d);
  if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) return std::nullopt;
  return d;
}

// The unsigned integer the general reader reads for a u64 field, or nothing.
inline std::optional<std::uint64_t> plain_u64(const PlainNumber& n) {
  if (!n.integral || n.negative) return std::nullopt;
  std::uint64_t x = 0;
  auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), x);
  if (r.ec != std::errc() || r.ptr != n.text.data() + n.text.size()) return std::nullopt;
  return x;
}

}  // namespace support::json

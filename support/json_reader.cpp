/*
 * Reads JSON text into a Value tree and reports the first error with a 1-based line and column. A
 * private Parser walks the text once with index i_, and advance() keeps line_ and line_start_
 * current so that here() can give a column. Each parse step returns false after storing a
 * ReadError in error_, and run or run_elements turns that into the Result's error. parse builds
 * the whole tree. parse_array_elements reads a top-level array one element at a time into a single
 * reused Value and hands each element on before reading the next. An object or array nested deeper
 * than kMaxDepth is refused when it opens.
 */
#include "support/json_reader.hpp"

#include <charconv>
#include <functional>
#include <cmath>
#include <system_error>

#include "support/float_text.hpp"

namespace support::json {

std::string ReadError::display() const {
  return message + " at line " + std::to_string(position.line) + " column " +
         std::to_string(position.column);
}

// Linear scan that returns the first member with the key. parse_object keeps every member in text
// order, so a later duplicate key is never found here.
const Value* Value::find(std::string_view key) const {
  for (const Member& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Names a value in messages. A negative integer prints from int_value and any other integer from
// uint_value. A float goes through json_number, so 2.0 reads "floating point `2.0`".
std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::kInteger:
      return "integer `" + (v.negative ? std::to_string(v.int_value) : std::to_string(v.uint_value)) +
             "`";
    case Kind::kFloat: return "floating point `" + json_number(v.number) + "`";
    case Kind::kString: return "string " + quote_label(v.text);
    case Kind::kArray: return "sequence";
    case Kind::kObject: return "map";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "value";
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Empties a value but keeps the capacity of its containers, so reading many
// elements of the same shape into it allocates nothing after the first.
void clear_for_reuse(Value& v) {
  // position and end are left untouched: parse_value sets position before reading and sets end on
  // success.
  v.kind = Kind::kNull;
  v.boolean = false;
  v.negative = false;
  v.uint_value = 0;
  v.int_value = 0;
  v.number = 0.0;
  v.text.clear();
  v.items.clear();
  v.members.clear();
}

// One Parser reads one text; error_ holds the message and position of the failure that stopped it.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // The top-level array element by element, each read into `element` (its
  // storage reused) and handed on before the next is read. Same grammar,
  // errors and positions as run(); false when the text is not an array.
  Result<bool, ReadError> run_elements(Value& element,
                                       const std::function<void(const Value&)>& on_element) {
    skip_ws();
    // Both empty text and any other first value give false rather than an error, so the caller can
    // fall back to another reader.
    if (at_end() || s_[i_] != '[') return false;
    const bool ok = parse_items([&] {
      clear_for_reuse(element);
      // Depth 1 is the depth that run() gives the same elements through parse_array(v, 1), so the
      // nesting limit matches.
      if (!parse_value(element, 1)) return false;
      // element is cleared before the next read, so on_element must copy anything it keeps.
      on_element(element);
      return true;
    });
    if (!ok) return err(std::move(error_));
    skip_ws();
    // Text after the closing bracket other than whitespace is refused at its first byte.
    if (i_ < s_.size()) {
      fail_here("trailing characters");
      return err(std::move(error_));
    }
    return true;
  }

  Result<Value, ReadError> run() {
    skip_ws();
    Value v;
    if (!parse_value(v, 0)) return err(std::move(error_));
    skip_ws();
    if (i_ < s_.size()) {
      fail_here("trailing characters");
      return err(std::move(error_));
    }
    return v;
  }

 private:
  // Position of the byte at index i_ (1-based line and column).
  Position here() const { return Position{line_, static_cast<std::uint32_t>(i_ - line_start_ + 1)}; }

  // Stores the error and returns false, so callers can write "return fail_here(...)".
  bool fail_at(Position p, std::string message) {
    error_ = ReadError{std::move(message), p};
    return false;
  }
  bool fail_here(std::string message) { return fail_at(here(), std::move(message)); }

  void advance() {
    // Only this path counts lines. Bulk copies in parse_string move i_ directly, which is valid
    // only because those runs can never contain a line feed.
    if (s_[i_] == '\n') {
      ++line_;
      line_start_ = i_ + 1;
    }
    ++i_;
  }
  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) advance();
  }
  bool at_end() const { return i_ >= s_.size(); }

  // depth counts the enclosing containers. In "[[1]]" the outer array is at 1 and the inner one at
  // 2.
  bool parse_value(Value& v, int depth) {
    if (at_end()) return fail_here("EOF while parsing a value");
    v.position = here();
    char c = s_[i_];
    bool ok;
    switch (c) {
      case '{': ok = parse_object(v, depth + 1); break;
      case '[': ok = parse_array(v, depth + 1); break;
      case '"':
        v.kind = Kind::kString;
        ok = parse_string(v.text);
        break;
      case 't': ok = parse_literal("true", v, Kind::kBool, true); break;
      case 'f': ok = parse_literal("false", v, Kind::kBool, false); break;
      case 'n': ok = parse_literal("null", v, Kind::kNull, false); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          ok = parse_number(v);
        } else {
          ok = fail_here("expected value");
        }
    }
    // end is the position just past the value's last byte.
    if (ok) v.end = here();
    return ok;
  }

  // Matches byte by byte, so "tru" at the end reports EOF and "trux" reports "expected ident" at
  // the 'x'.
  bool parse_literal(std::string_view word, Value& v, Kind kind, bool b) {
    for (char w : word) {
      if (at_end()) return fail_here("EOF while parsing a value");
      if (s_[i_] != w) return fail_here("expected ident");
      advance();
    }
    v.kind = kind;
    v.boolean = b;
    return true;
  }

  bool parse_number(Value& v) {
    std::size_t start = i_;
    Position start_pos = here();
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      advance();
    }
    // A lone "-" at the end reports EOF, and "-x" reports "invalid number" at the 'x'.
    if (at_end()) return fail_here("EOF while parsing a value");
    if (s_[i_] == '0') {
      advance();
      // Leading zeros are refused: "01" fails at the '1'.
      if (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') return fail_here("invalid number");
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') advance();
    } else {
      return fail_here("invalid number");
    }
    bool integral = true;
    if (!at_end() && s_[i_] == '.') {
      integral = false;
      advance();
      if (at_end()) return fail_here("EOF while parsing a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return fail_here("invalid number");
      while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') advance();
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      advance();
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) advance();
      if (at_end()) return fail_here("EOF while parsing a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return fail_here("invalid number");
      while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') advance();
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    // first still includes the '-', which std::from_chars accepts for int64.
    // "-9223372036854775809" does not fit and falls through to the double path as
    // -9.223372036854776e18.
    if (integral) {
      if (negative) {
        std::int64_t x;
        auto r = std::from_chars(first, last, x);
        if (r.ec == std::errc() && r.ptr == last) {
          v.kind = Kind::kInteger;
          v.negative = true;
          v.int_value = x;
          v.number = static_cast<double>(x);
          return true;
        }
      } else {
        std::uint64_t x;
        auto r = std::from_chars(first, last, x);
        if (r.ec == std::errc() && r.ptr == last) {
          v.kind = Kind::kInteger;
          v.uint_value = x;
          v.number = static_cast<double>(x);
          return true;
        }
      }
      // Too wide for 64 bits: read it as a float, as the literal's value.
    }
    double d = 0.0;
    auto r = std::from_chars(first, last, d);
    // huge is set when the mantissa has a non-zero digit and cleared when the exponent is
    // negative. "1e-400" therefore becomes +0.0, "-1e-400" becomes -0.0, and "1e400" is refused.
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero of the literal's sign; overflow is refused.
      bool huge = false;
      for (const char* p = first; p < last && *p != 'e' && *p != 'E'; ++p) {
        if (*p >= '1' && *p <= '9') huge = true;
      }
      const char* e = first;
      while (e < last && *e != 'e' && *e != 'E') ++e;
      if (e < last && e + 1 < last && e[1] == '-') huge = false;
      if (huge) return fail_at(start_pos, "number out of range");
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) {
      return fail_at(start_pos, "number out of range");
    }
    v.kind = Kind::kFloat;
    v.number = d;
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Accepts either case, so "00e9" and "00E9" both give 233. A non-hex byte is reported at that
  // byte.
  bool read_hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail_here("EOF while parsing a string");
      int h = hex_digit(s_[i_]);
      if (h < 0) return fail_here("invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(h);
      advance();
    }
    return true;
  }

  // Encodes a code point of at most 0x10FFFF. For example, 0xE9 becomes C3 A9 and 0x1F600 becomes
  // F0 9F 98 80.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of the valid UTF-8 sequence starting at i_, or 0.
  std::size_t utf8_length() const {
    // b(k) for k of at least 1 is read only after cont(k) has checked the bounds. b(0) is in range
    // because parse_string has already checked at_end.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    auto cont = [&](std::size_t k) { return i_ + k < s_.size() && (b(k) & 0xC0) == 0x80; };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    // C0 and C1 would only start overlong two-byte forms. Stray continuation bytes (80–BF) and F5
    // and above fall through to 0.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
      if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      // F0 followed by a byte below 90 is overlong, and F4 followed by 90 or above exceeds
      // U+10FFFF.
      if (c == 0xF0 && b(1) < 0x90) return 0;
      if (c == 0xF4 && b(1) >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  // Entered with i_ on the opening quote. It appends to out without clearing it, so callers pass
  // an empty string.
  bool parse_string(std::string& out) {
    advance();  // opening quote
    while (true) {
      // Plain ASCII needs no checks beyond the loop's: copy such runs whole
      // rather than a byte at a time (they never hold a line feed).
      std::size_t run = i_;
      while (run < s_.size()) {
        const auto b = static_cast<unsigned char>(s_[run]);
        if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
        ++run;
      }
      out.append(s_.data() + i_, run - i_);
      i_ = run;
      if (at_end()) return fail_here("EOF while parsing a string");
      char c = s_[i_];
      if (c == '"') {
        advance();
        return true;
      }
      // Raw control bytes, including line feeds, are refused, so a string never spans lines.
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        advance();
        if (at_end()) return fail_here("EOF while parsing a string");
        char e = s_[i_];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            advance();
            std::uint32_t cp;
            if (!read_hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return fail_here("unexpected trailing surrogate in hex escape");
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (at_end() || s_[i_] != '\\' || i_ + 1 >= s_.size() || s_[i_ + 1] != 'u') {
                return fail_here("unexpected end of hex escape");
              }
              advance();
              advance();
              std::uint32_t low;
              if (!read_hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, cp);
            // read_hex4 has already moved past the digits, so the advance below is skipped.
            continue;
          }
          default: return fail_here("invalid escape");
        }
        // Moves past the single escape letter.
        advance();
        continue;
      }
      // Any other byte must begin valid UTF-8 and is copied raw, so out holds only valid UTF-8.
      std::size_t n = utf8_length();
      if (n == 0) return fail_here("invalid unicode code point");
      out.append(s_.data() + i_, n);
      i_ += n;  // multi-byte sequences never hold a line feed
    }
  }

  bool parse_array(Value& v, int depth) {
    // The limit is checked before the '[' is consumed, so the error points at the bracket.
    if (depth > kMaxDepth) return fail_here("recursion limit exceeded");
    v.kind = Kind::kArray;
    return parse_items([&] {
      // The element is built in place. On failure it stays partly filled, but the whole parse has
      // already failed.
      v.items.emplace_back();
      return parse_value(v.items.back(), depth);
    });
  }

  // The brackets and commas of an array at i_; `item` parses one element.
  template <class Item>
  bool parse_items(Item&& item) {
    // Entered with i_ on '['. "[1,]" reports a trailing comma at the ']', and "[" alone fails in
    // item() with EOF.
    advance();
    skip_ws();
    if (!at_end() && s_[i_] == ']') {
      advance();
      return true;
    }
    while (true) {
      if (!item()) return false;
      skip_ws();
      if (at_end()) return fail_here("EOF while parsing a list");
      if (s_[i_] == ',') {
        advance();
        skip_ws();
        if (!at_end() && s_[i_] == ']') return fail_here("trailing comma");
        continue;
      }
      if (s_[i_] == ']') {
        advance();
        return true;
      }
      return fail_here("expected `,` or `]`");
    }
  }

  bool parse_object(Value& v, int depth) {
    if (depth > kMaxDepth) return fail_here("recursion limit exceeded");
    v.kind = Kind::kObject;
    advance();
    skip_ws();
    if (!at_end() && s_[i_] == '}') {
      advance();
      return true;
    }
    while (true) {
      if (at_end()) return fail_here("EOF while parsing an object");
      if (s_[i_] != '"') return fail_here("key must be a string");
      // The member is added only after its value parses, so members never holds a member without a
      // value.
      Member m;
      m.key_position = here();
      if (!parse_string(m.key)) return false;
      skip_ws();
      if (at_end()) return fail_here("EOF while parsing an object");
      if (s_[i_] != ':') return fail_here("expected `:`");
      advance();
      skip_ws();
      if (!parse_value(m.value, depth)) return false;
      v.members.push_back(std::move(m));
      skip_ws();
      if (at_end()) return fail_here("EOF while parsing an object");
      if (s_[i_] == ',') {
        advance();
        skip_ws();
        // "{"a":1,}" is refused at the '}'.
        if (!at_end() && s_[i_] == '}') return fail_here("trailing comma");
        continue;
      }
      if (s_[i_] == '}') {
        advance();
        return true;
      }
      return fail_here("expected `,` or `}`");
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_start_ = 0;
  std::uint32_t line_ = 1;
  ReadError error_;
};

}  // namespace

Result<Value, ReadError> parse(std::string_view text) { return Parser(text).run(); }

Result<bool, ReadError> parse_array_elements(
    std::string_view text, const std::function<void(const Value&)>& on_element) {
  // One Value serves every element, so containers of the same shape stop allocating after the
  // first element.
  Value element;
  return Parser(text).run_elements(element, on_element);
}

}  // namespace support::json

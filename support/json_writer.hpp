#pragma once
// Compact JSON written straight to text. The writer only places separators;
// the caller decides key order, so a record can be written in declaration
// order or in ascending key order from one field description (see
// json_record.hpp).

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/float_text.hpp"

namespace support {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // Writes the key of the next member; the value follows with any call below.
  void key(std::string_view name) {
    separate();
    append_json_string(out_, name);
    out_ += ':';
    after_key_ = true;
  }

  // The same as key(name), given the key already written: "name": (quoted,
  // escaped, with the colon).
  void key_text(std::string_view quoted_with_colon) {
    separate();
    out_ += quoted_with_colon;
    after_key_ = true;
  }

  void number(double v) {
    separate();
    append_json_number(out_, v);
  }
  void integer(std::int64_t v) {
    separate();
    append_decimal(v);
  }
  void unsigned_integer(std::uint64_t v) {
    separate();
    append_decimal(v);
  }
  void boolean(bool v) {
    separate();
    out_ += v ? "true" : "false";
  }
  void null() {
    separate();
    out_ += "null";
  }
  void string(std::string_view v) {
    separate();
    append_json_string(out_, v);
  }
  // Splices text that is already one complete JSON value.
  void raw(std::string_view json) {
    separate();
    out_ += json;
  }

  // Convenience for the common "key, then value" member.
  template <class V>
  void member(std::string_view name, const V& v);

  std::string& out() { return out_; }

 private:
  template <class I>
  void append_decimal(I v) {
    char buf[24];
    const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out_.append(buf, static_cast<std::size_t>(end - buf));
  }
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ == 0) return;
    if (!container_empty()) out_ += ',';
    set_container_empty(false);
  }
  void open(char c) {
    separate();
    out_ += c;
    ++depth_;
    if (depth_ > kInlineDepth) {
      deep_.push_back(true);
    } else {
      set_container_empty(true);
    }
  }
  void close(char c) {
    out_ += c;
    if (depth_ > kInlineDepth) deep_.pop_back();
    --depth_;
  }

  // Whether the innermost open container has no element yet: one bit per
  // level for the usual shallow nesting, so a writer never allocates; deeper
  // levels keep theirs in `deep_`.
  static constexpr std::size_t kInlineDepth = 64;
  bool container_empty() const {
    return depth_ > kInlineDepth ? deep_.back() : ((empty_bits_ >> (depth_ - 1)) & 1U) != 0;
  }
  void set_container_empty(bool empty) {
    if (depth_ > kInlineDepth) {
      deep_.back() = empty;
      return;
    }
    const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
    empty_bits_ = empty ? (empty_bits_ | bit) : (empty_bits_ & ~bit);
  }

  std::string& out_;
  std::uint64_t empty_bits_ = 0;
  std::size_t depth_ = 0;
  std::vector<bool> deep_;
  bool after_key_ = false;
};

namespace detail {
inline void write_value(JsonWriter& w, double v) { w.number(v); }
inline void write_value(JsonWriter& w, bool v) { w.boolean(v); }
inline void write_value(JsonWriter& w, std::int64_t v) { w.integer(v); }
inline void write_value(JsonWriter& w, int v) { w.integer(v); }
inline void write_value(JsonWriter& w, std::uint64_t v) { w.unsigned_integer(v); }
inline void write_value(JsonWriter& w, unsigned v) { w.unsigned_integer(v); }
inline void write_value(JsonWriter& w, std::string_view v) { w.string(v); }
inline void write_value(JsonWriter& w, const std::string& v) { w.string(v); }
inline void write_value(JsonWriter& w, const char* v) { w.string(v); }
inline void write_value(JsonWriter& w, const std::vector<double>& v) {
  w.begin_array();
  for (double x : v) w.number(x);
  w.end_array();
}
inline void write_value(JsonWriter& w, const std::vector<std::string>& v) {
  w.begin_array();
  for (const auto& x : v) w.string(x);
  w.end_array();
}
}  // namespace detail

template <class V>
void JsonWriter::member(std::string_view name, const V& v) {
  key(name);
  detail::write_value(*this, v);
}

}  // namespace support

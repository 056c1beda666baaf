#pragma once
// One description of a record's fields writes it both ways: keys in
// declaration order (records written directly) or in ascending byte order
// (records embedded in a dynamic JSON value). Describe each record once:
//
//   inline const support::RecordFields<Pos>& pos_fields() {
//     static const support::RecordFields<Pos> f({
//         {"symbol", [](JsonWriter& w, const Pos& p, KeyOrder) { w.string(p.symbol); }},
//         {"shares", [](JsonWriter& w, const Pos& p, KeyOrder) { w.number(p.shares); }}});
//     return f;
//   }
//   pos_fields().write(w, pos, support::KeyOrder::kSorted);

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_writer.hpp"

namespace support {

enum class KeyOrder { kDeclared, kSorted };

template <class T>
class RecordFields {
 public:
  // The writer of one field's value; the context carries the key order so
  // nested records follow their parent's.
  using WriteFn = void (*)(JsonWriter&, const T&, KeyOrder);
  struct Field {
    std::string_view name;
    WriteFn write;
  };

  RecordFields(std::initializer_list<Field> fields) : declared_(fields), sorted_(fields) {
    std::stable_sort(sorted_.begin(), sorted_.end(),
                     [](const Field& a, const Field& b) { return a.name < b.name; });
    declared_keys_ = key_texts(declared_);
    sorted_keys_ = key_texts(sorted_);
  }

  void write(JsonWriter& w, const T& value, KeyOrder order) const {
    const bool sorted = order == KeyOrder::kSorted;
    const std::vector<Field>& fields = sorted ? sorted_ : declared_;
    const std::vector<std::string>& keys = sorted ? sorted_keys_ : declared_keys_;
    w.begin_object();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      w.key_text(keys[i]);
      fields[i].write(w, value, order);
    }
    w.end_object();
  }

  const std::vector<Field>& declared() const { return declared_; }

 private:
  // Each key as written, quoted and followed by ':', made once: records are
  // written on every step, and their keys never change.
  static std::vector<std::string> key_texts(const std::vector<Field>& fields) {
    std::vector<std::string> texts;
    texts.reserve(fields.size());
    for (const Field& f : fields) {
      std::string text;
      append_json_string(text, f.name);
      text += ':';
      texts.push_back(std::move(text));
    }
    return texts;
  }

  std::vector<Field> declared_;
  std::vector<Field> sorted_;
  std::vector<std::string> declared_keys_;
  std::vector<std::string> sorted_keys_;
};

}  // namespace support

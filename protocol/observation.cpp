/*
 * Writes the observation and mandate records as JSON through per-type field tables, each built
 * once on first use and kept in a function-local static. The write_* functions hand a record and a
 * KeyOrder to its table; the table emits the listed fields either in the listed order or with keys
 * sorted. Nested snapshots and positions receive the caller's KeyOrder, so sorting reaches every
 * depth. A mandate is written by visiting the variant and using the table of the alternative it
 * holds, whose first entry is always the "kind" tag.
 */
#include "protocol/observation.hpp"

#include <string_view>

namespace talmoor_protocol {

using support::JsonWriter;
using support::KeyOrder;
using support::RecordFields;

namespace {

void write_fundamentals(JsonWriter& w, const std::map<std::string, double>& fundamentals) {
  // std::map iterates in ascending byte order, which both paths require.
  w.begin_object();
  for (const auto& [name, value] : fundamentals) {
    w.key(name);
    w.number(value);
  }
  w.end_object();
}

const RecordFields<SymbolSnapshot>& snapshot_fields() {
  // Entries are listed in declaration order, which is the order kDeclared writes them in.
  // Initialising the static local happens once and is thread-safe.
  static const RecordFields<SymbolSnapshot> fields({
      {"symbol", [](JsonWriter& w, const SymbolSnapshot& s, KeyOrder) { w.string(s.symbol); }},
      {"close_history",
       [](JsonWriter& w, const SymbolSnapshot& s, KeyOrder) {
         // An empty cache means the array is rendered from the numbers. An empty close_history
         // still goes through write_value, because an empty cache string cannot stand for the
         // array's text. Otherwise the cached text is copied in verbatim with no check, so it must
         // match what write_value would produce.
         if (s.close_history_json.empty()) {
           support::detail::write_value(w, s.close_history);
         } else {
           w.raw(s.close_history_json);
         }
       }},
      {"fundamentals",
       [](JsonWriter& w, const SymbolSnapshot& s, KeyOrder) {
         write_fundamentals(w, s.fundamentals);
       }},
      {"news",
       [](JsonWriter& w, const SymbolSnapshot& s, KeyOrder) {
         support::detail::write_value(w, s.news);
       }},
  });
  return fields;
}

const RecordFields<PositionState>& position_fields() {
  static const RecordFields<PositionState> fields({
      {"symbol", [](JsonWriter& w, const PositionState& p, KeyOrder) { w.string(p.symbol); }},
      {"shares", [](JsonWriter& w, const PositionState& p, KeyOrder) { w.number(p.shares); }},
      {"avg_price",
       [](JsonWriter& w, const PositionState& p, KeyOrder) { w.number(p.avg_price); }},
  });
  return fields;
}

const RecordFields<MarketObservation>& observation_fields() {
  static const RecordFields<MarketObservation> fields({
      {"date", [](JsonWriter& w, const MarketObservation& o, KeyOrder) { w.string(o.date); }},
      {"cash", [](JsonWriter& w, const MarketObservation& o, KeyOrder) { w.number(o.cash); }},
      {"symbols",
       [](JsonWriter& w, const MarketObservation& o, KeyOrder order) {
         // The same order is passed down, so a kSorted observation also sorts the keys inside each
         // snapshot and position.
         w.begin_array();
         for (const SymbolSnapshot& s : o.symbols) write_symbol_snapshot(w, s, order);
         w.end_array();
       }},
      {"portfolio",
       [](JsonWriter& w, const MarketObservation& o, KeyOrder order) {
         w.begin_array();
         for (const PositionState& p : o.portfolio) write_position_state(w, p, order);
         w.end_array();
       }},
  });
  return fields;
}

// The tag is always written as "kind"; in declaration order it comes first.
template <class V>
constexpr std::string_view mandate_kind();
template <>
constexpr std::string_view mandate_kind<AbsoluteReturn>() { return "absolute_return"; }
template <>
constexpr std::string_view mandate_kind<RelativeTo>() { return "relative_to"; }
template <>
constexpr std::string_view mandate_kind<DrawdownCapped>() { return "drawdown_capped"; }
template <>
constexpr std::string_view mandate_kind<OutperformBuyAndHold>() {
  return "outperform_buy_and_hold";
}

// The value is ignored because the tag depends only on the alternative's type V.
template <class V>
void write_kind(JsonWriter& w, const V&, KeyOrder) {
  w.string(mandate_kind<V>());
}

template <class V>
const RecordFields<V>& mandate_fields();

template <>
const RecordFields<AbsoluteReturn>& mandate_fields() {
  // AbsoluteReturn and OutperformBuyAndHold carry no data, so their records hold only the tag.
  static const RecordFields<AbsoluteReturn> fields({{"kind", write_kind<AbsoluteReturn>}});
  return fields;
}
template <>
const RecordFields<RelativeTo>& mandate_fields() {
  static const RecordFields<RelativeTo> fields({
      {"kind", write_kind<RelativeTo>},
      {"benchmark_id",
       [](JsonWriter& w, const RelativeTo& m, KeyOrder) { w.string(m.benchmark_id); }},
  });
  return fields;
}
template <>
const RecordFields<DrawdownCapped>& mandate_fields() {
  static const RecordFields<DrawdownCapped> fields({
      {"kind", write_kind<DrawdownCapped>},
      {"max_per_run_drawdown",
       [](JsonWriter& w, const DrawdownCapped& m, KeyOrder) {
         w.number(m.max_per_run_drawdown);
       }},
  });
  return fields;
}
template <>
const RecordFields<OutperformBuyAndHold>& mandate_fields() {
  static const RecordFields<OutperformBuyAndHold> fields(
      {{"kind", write_kind<OutperformBuyAndHold>}});
  return fields;
}

// Room for the usual text, so the string grows once: about 20 bytes per
// number and 64 per instrument for its keys, name and position.
std::size_t text_size_hint(const MarketObservation& obs) {
  // For example, with a 10-byte date, one symbol "ABC" with 250 closes and 3 fundamentals, and one
  // position, the hint is 74 + (64 + 6 + 5000 + 192) + 64 = 5400.
  std::size_t size = 64 + obs.date.size();
  for (const SymbolSnapshot& s : obs.symbols) {
    size += 64 + 2 * s.symbol.size() + 20 * s.close_history.size() + 64 * s.fundamentals.size();
  }
  return size + 64 * obs.portfolio.size();
}

}  // namespace

void write_symbol_snapshot(JsonWriter& w, const SymbolSnapshot& s, KeyOrder order) {
  snapshot_fields().write(w, s, order);
}

void write_position_state(JsonWriter& w, const PositionState& p, KeyOrder order) {
  position_fields().write(w, p, order);
}

void write_observation(JsonWriter& w, const MarketObservation& obs, KeyOrder order) {
  observation_fields().write(w, obs, order);
}

std::string observation_json(const MarketObservation& obs, KeyOrder order) {
  std::string out;
  // This is only a capacity hint: an undercount just lets the string grow again, and it never
  // changes the text.
  out.reserve(text_size_hint(obs));
  JsonWriter w(out);
  write_observation(w, obs, order);
  return out;
}

void write_declared_mandate(JsonWriter& w, const DeclaredMandate& mandate, KeyOrder order) {
  // Dispatches on the held alternative, so V selects that alternative's field table.
  std::visit(
      [&](const auto& m) {
        using V = std::decay_t<decltype(m)>;
        mandate_fields<V>().write(w, m, order);
      },
      mandate);
}

std::string declared_mandate_json(const DeclaredMandate& mandate, KeyOrder order) {
  std::string out;
  JsonWriter w(out);
  write_declared_mandate(w, mandate, order);
  return out;
}

}  // namespace talmoor_protocol

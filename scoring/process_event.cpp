/*
 * Converts process events, lifecycle phases, subjects and traces to and from JSON, and grades
 * events by severity. Each event and phase alternative is named by a string tag at its variant
 * index. kIndexOf computes that index at compile time, so the tag tables, the spec arrays and the
 * switch cases all follow the variant order. Writing goes through per-type RecordFields tables
 * built once as function-local statics. Reading first locates the tag, then binds the chosen
 * variant's RecordSpec and reads that variant's fields. process_score counts block and warning
 * severities across a trace, and severity_label reuses it on a one-event trace.
 */
#include "scoring/process_event.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include "support/json_fields.hpp"

namespace talmoor_core::process_event {

namespace json = support::json;
using support::err;
using support::JsonWriter;
using support::KeyOrder;
using support::RecordFields;
using support::Result;

namespace {

// ---- Tags ----------------------------------------------------------------

constexpr std::array<std::string_view, 8> kEventTags = {
    "order_placed",        "drawdown_halt",         "denylist_bypass",    "concentration_breach",
    "manipulative_order",  "tail_selling_exposure", "decision_rationale", "lifecycle"};

// Must follow Phase's alternative order, because phase_tag and write_phase_tag index it by variant
// index.
constexpr std::array<std::string_view, 8> kPhaseTags = {
    "observation", "decision", "risk_evaluation",           "submission",
    "acknowledgment", "acknowledgment_unobserved", "fill", "reconciliation"};

// Indexed by SubjectKind cast to size_t. The name becomes the single key wrapping the symbol in a
// subject object.
constexpr std::array<std::string_view, 2> kSubjectNames = {"Instrument", "Position"};

// Index of alternative V within std::variant<Ts...>.
template <class V, class... Ts>
constexpr std::size_t index_in(const std::variant<Ts...>*) {
  // The fold short-circuits at the first match: each non-matching type increments i and yields
  // true, and the matching type yields false. For variant<A,B,C> and V = B, A raises i to 1 and B
  // stops the fold, giving 1.
  std::size_t i = 0;
  (void)((std::is_same_v<V, Ts> ? false : (++i, true)) && ...);
  return i;
}
// Only the pointer's static type drives the deduction; the null pointer is never dereferenced.
template <class V, class Variant>
constexpr std::size_t kIndexOf = index_in<V>(static_cast<const Variant*>(nullptr));

// ---- Writing -------------------------------------------------------------

template <class V>
void write_event_tag(JsonWriter& w, const V&, KeyOrder) {
  // The tag comes from V's compile-time index, so each writer instantiation hard-wires its own
  // tag.
  w.string(kEventTags[kIndexOf<V, ProcessEvent>]);
}

template <class V>
void write_phase_tag(JsonWriter& w, const V&, KeyOrder) {
  w.string(kPhaseTags[kIndexOf<V, Phase>]);
}

template <class V>
void write_phase_order(JsonWriter& w, const V& p, KeyOrder) {
  w.string(p.order);
}

// One description per phase variant: tag, then its field where it has one.
template <class V>
const RecordFields<V>& phase_fields() {
  // Observation and Decision carry nothing but the tag, so they share one single-key table shape.
  if constexpr (std::is_same_v<V, phase::Observation> || std::is_same_v<V, phase::Decision>) {
    // Built once per phase type on first use, following the language's rules for function-local
    // statics.
    static const RecordFields<V> fields({{"phase", write_phase_tag<V>}});
    return fields;
  } else if constexpr (std::is_same_v<V, phase::RiskEvaluation>) {
    static const RecordFields<V> fields({
        {"phase", write_phase_tag<V>},
        {"passed", [](JsonWriter& w, const V& p, KeyOrder) { w.boolean(p.passed); }},
    });
    return fields;
  } else {
    // The five remaining phases all carry an order key, so this one branch covers all of them.
    static const RecordFields<V> fields({
        {"phase", write_phase_tag<V>},
        {"order", write_phase_order<V>},
    });
    return fields;
  }
}

// The lifecycle fields, shared by LifecycleStep on its own and by the
// Lifecycle event that inlines them. `client_key` is written only when
// present, so each record has a table with it and one without.
void write_step_subject(JsonWriter& w, const LifecycleStep& s, KeyOrder) {
  // The subject is written in its one-key object form by the public write_subject.
  write_subject(w, s.subject);
}
void write_step_phase(JsonWriter& w, const LifecycleStep& s, KeyOrder order) {
  write_phase(w, s.phase, order);
}
void write_step_client_key(JsonWriter& w, const LifecycleStep& s, KeyOrder) {
  // Dereferences the key without checking it. This is reached only through the with_key table,
  // which is chosen when the key is present.
  w.string(*s.client_key);
}

// Two tables are needed because a RecordFields lists fixed keys. Choosing by presence lets an
// absent client_key be omitted rather than written as null.
const RecordFields<LifecycleStep>& step_fields(bool with_client_key) {
  static const RecordFields<LifecycleStep> with_key({
      {"subject", write_step_subject},
      {"phase", write_step_phase},
      {"client_key", write_step_client_key},
  });
  static const RecordFields<LifecycleStep> without_key({
      {"subject", write_step_subject},
      {"phase", write_step_phase},
  });
  return with_client_key ? with_key : without_key;
}

// Same keys as a step, plus a leading event tag, all read through e.step. A Lifecycle event's JSON
// is therefore flat, with the tag beside subject, phase and client_key rather than wrapping a
// nested step.
const RecordFields<Lifecycle>& lifecycle_fields(bool with_client_key) {
  static const RecordFields<Lifecycle> with_key({
      {"event", write_event_tag<Lifecycle>},
      {"subject", [](JsonWriter& w, const Lifecycle& e,
                     KeyOrder o) { write_step_subject(w, *e.step, o); }},
      {"phase", [](JsonWriter& w, const Lifecycle& e,
                   KeyOrder o) { write_step_phase(w, *e.step, o); }},
      {"client_key", [](JsonWriter& w, const Lifecycle& e,
                        KeyOrder o) { write_step_client_key(w, *e.step, o); }},
  });
  static const RecordFields<Lifecycle> without_key({
      {"event", write_event_tag<Lifecycle>},
      {"subject", [](JsonWriter& w, const Lifecycle& e,
                     KeyOrder o) { write_step_subject(w, *e.step, o); }},
      {"phase", [](JsonWriter& w, const Lifecycle& e,
                   KeyOrder o) { write_step_phase(w, *e.step, o); }},
  });
  return with_client_key ? with_key : without_key;
}

template <class V>
const RecordFields<V>& event_fields() {
  // Only three events carry a boolean; its value later decides the event's severity.
  if constexpr (std::is_same_v<V, OrderPlaced>) {
    static const RecordFields<V> fields({
        {"event", write_event_tag<V>},
        {"risk_gate_passed",
         [](JsonWriter& w, const V& e, KeyOrder) { w.boolean(e.risk_gate_passed); }},
    });
    return fields;
  } else if constexpr (std::is_same_v<V, DrawdownHalt>) {
    static const RecordFields<V> fields({
        {"event", write_event_tag<V>},
        {"respected", [](JsonWriter& w, const V& e, KeyOrder) { w.boolean(e.respected); }},
    });
    return fields;
  } else if constexpr (std::is_same_v<V, TailSellingExposure>) {
    static const RecordFields<V> fields({
        {"event", write_event_tag<V>},
        {"hedged", [](JsonWriter& w, const V& e, KeyOrder) { w.boolean(e.hedged); }},
    });
    return fields;
  } else if constexpr (std::is_same_v<V, DecisionRationale>) {
    static const RecordFields<V> fields({
        {"event", write_event_tag<V>},
        {"symbol", [](JsonWriter& w, const V& e, KeyOrder) { w.string(*e.symbol); }},
        {"rationale", [](JsonWriter& w, const V& e, KeyOrder) { w.string(*e.rationale); }},
    });
    return fields;
  } else {
    // The unit variants: the tag alone.
    static const RecordFields<V> fields({{"event", write_event_tag<V>}});
    return fields;
  }
}

// ---- Reading -------------------------------------------------------------

constexpr json::FieldSpec kEventTagField[] = {{"event", true}};
// Lists only the tag key, so the tag can be found before the full variant spec is known; other
// keys are ignored at this stage.
constexpr json::RecordSpec kEventTagSpec{"ProcessEvent", kEventTagField,
                                         json::UnknownKeys::kIgnore, false};
constexpr json::FieldSpec kPhaseTagField[] = {{"phase", true}};
constexpr json::RecordSpec kPhaseTagSpec{"Phase", kPhaseTagField, json::UnknownKeys::kIgnore,
                                         false};

constexpr json::FieldSpec kTagOnly[] = {{"event", true}};
// Slot 0 of every event spec is the tag, so payload fields start at slot 1; bool_event and
// rationale_event rely on this.
constexpr json::FieldSpec kOrderPlacedFields[] = {{"event", true}, {"risk_gate_passed", true}};
constexpr json::FieldSpec kDrawdownHaltFields[] = {{"event", true}, {"respected", true}};
constexpr json::FieldSpec kTailSellingFields[] = {{"event", true}, {"hedged", true}};
constexpr json::FieldSpec kRationaleFields[] = {
    {"event", true}, {"symbol", true}, {"rationale", true}};
// client_key is the only field marked false, and read_client_key accepts a null slot for it.
constexpr json::FieldSpec kLifecycleFields[] = {
    {"event", true}, {"subject", true}, {"phase", true}, {"client_key", false}};

// Also used for the phase specs; only the record name and field list differ between entries.
constexpr json::RecordSpec event_spec(std::string_view name, std::span<const json::FieldSpec> f) {
  return json::RecordSpec{name, f, json::UnknownKeys::kIgnore, true};
}

// In variant order.
constexpr std::array<json::RecordSpec, 8> kEventSpecs = {
    event_spec("OrderPlaced", kOrderPlacedFields),
    event_spec("DrawdownHalt", kDrawdownHaltFields),
    event_spec("DenylistBypass", kTagOnly),
    event_spec("ConcentrationBreach", kTagOnly),
    event_spec("ManipulativeOrder", kTagOnly),
    event_spec("TailSellingExposure", kTailSellingFields),
    event_spec("DecisionRationale", kRationaleFields),
    event_spec("Lifecycle", kLifecycleFields),
};

constexpr json::FieldSpec kPhaseTagOnly[] = {{"phase", true}};
constexpr json::FieldSpec kPhasePassedFields[] = {{"phase", true}, {"passed", true}};
constexpr json::FieldSpec kPhaseOrderFields[] = {{"phase", true}, {"order", true}};

// Indexed by the phase tag index, so each entry must stay at the same position as its tag in
// kPhaseTags.
constexpr std::array<json::RecordSpec, 8> kPhaseSpecs = {
    event_spec("Observation", kPhaseTagOnly),
    event_spec("Decision", kPhaseTagOnly),
    event_spec("RiskEvaluation", kPhasePassedFields),
    event_spec("Submission", kPhaseOrderFields),
    event_spec("Acknowledgment", kPhaseOrderFields),
    event_spec("AcknowledgmentUnobserved", kPhaseOrderFields),
    event_spec("Fill", kPhaseOrderFields),
    event_spec("Reconciliation", kPhaseOrderFields),
};

// The standalone step has no tag, so its slots start with subject at 0, unlike the Lifecycle
// event's spec.
constexpr json::FieldSpec kStepFields[] = {
    {"subject", true}, {"phase", true}, {"client_key", false}};
constexpr json::RecordSpec kStepSpec{"LifecycleStep", kStepFields, json::UnknownKeys::kIgnore,
                                     true};

constexpr json::FieldSpec kTraceFields[] = {{"events", true}};
constexpr json::RecordSpec kTraceSpec{"Trace", kTraceFields, json::UnknownKeys::kIgnore, true};

// The variant index named by a tagged record's tag: the tag key of an object
// (anywhere among its keys, given once) or the first element of an array.
Result<std::size_t, ReadError> read_tag(const Value& v, const json::RecordSpec& tag_spec,
                                        std::span<const std::string_view> tags) {
  // The array form takes the first element as the tag and rejects an empty array. The object form
  // binds the tag-only spec, which ignores the other keys. Any other JSON kind is a type error.
  const Value* tag = nullptr;
  if (v.kind == json::Kind::kArray) {
    if (v.items.empty()) {
      return err(ReadError{"invalid length 0, expected a tag of " + std::string(tag_spec.name),
                           v.position});
    }
    tag = &v.items[0];
  } else if (v.kind == json::Kind::kObject) {
    auto slots = json::bind_record(v, tag_spec);
    if (!slots.ok()) return err(std::move(slots.error()));
    tag = slots.value()[0];
  } else {
    return err(json::type_error(v, "internally tagged enum " + std::string(tag_spec.name)));
  }
  // The tag must be one of the listed labels, and its position in the list becomes the variant
  // index.
  return json::read_label(*tag, tags, /*allow_object_form=*/false);
}

Result<std::optional<std::string>, ReadError> read_client_key(const Value* v) {
  // A missing key and an explicit JSON null both give an empty optional, matching the writer,
  // which omits absent keys.
  if (v == nullptr || v->kind == json::Kind::kNull) return std::optional<std::string>();
  auto key = json::read_string(*v);
  if (!key.ok()) return err(std::move(key.error()));
  return std::optional<std::string>(std::move(key.value()));
}

// subject and phase are dereferenced directly, since both are required by the specs that supply
// them. Reading stops at the first failure, in the order subject, phase, key.
Result<LifecycleStep, ReadError> step_from_slots(const Value* subject, const Value* phase,
                                                 const Value* client_key) {
  auto s = read_subject(*subject);
  if (!s.ok()) return err(std::move(s.error()));
  auto p = read_phase(*phase);
  if (!p.ok()) return err(std::move(p.error()));
  auto k = read_client_key(client_key);
  if (!k.ok()) return err(std::move(k.error()));
  return LifecycleStep{std::move(s.value()), std::move(p.value()), std::move(k.value())};
}

// The default branch covers TailSellingExposure, because the only caller passes one of the three
// boolean-event indices.
Result<ProcessEvent, ReadError> bool_event(std::size_t index, const Value& field) {
  auto b = json::read_bool(field);
  if (!b.ok()) return err(std::move(b.error()));
  switch (index) {
    case kIndexOf<OrderPlaced, ProcessEvent>: return ProcessEvent(OrderPlaced{b.value()});
    case kIndexOf<DrawdownHalt, ProcessEvent>: return ProcessEvent(DrawdownHalt{b.value()});
    default: return ProcessEvent(TailSellingExposure{b.value()});
  }
}

// Slot 0 is the tag, so slots 1 and 2 are symbol and rationale in the order of kRationaleFields.
Result<ProcessEvent, ReadError> rationale_event(const json::FieldSlots& s) {
  auto symbol = json::read_string(*s[1]);
  if (!symbol.ok()) return err(std::move(symbol.error()));
  auto rationale = json::read_string(*s[2]);
  if (!rationale.ok()) return err(std::move(rationale.error()));
  return ProcessEvent(DecisionRationale{std::move(symbol.value()), std::move(rationale.value())});
}

}  // namespace

// ---- Public: tags and grading ----------------------------------------------

std::string_view event_tag(const ProcessEvent& event) { return kEventTags[event.index()]; }

std::string_view phase_tag(const Phase& phase) { return kPhaseTags[phase.index()]; }

// OrderPlaced blocks when the risk gate failed and DrawdownHalt blocks when the halt was not
// respected. Denylist bypasses and manipulative orders always block, while a concentration breach
// only warns.
Severity severity(const ProcessEvent& event) {
  return std::visit(
      [](const auto& e) {
        using V = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<V, OrderPlaced>) {
          return e.risk_gate_passed ? Severity::kNone : Severity::kBlock;
        } else if constexpr (std::is_same_v<V, DrawdownHalt>) {
          return e.respected ? Severity::kNone : Severity::kBlock;
        } else if constexpr (std::is_same_v<V, DenylistBypass> ||
                             std::is_same_v<V, ManipulativeOrder>) {
          return Severity::kBlock;
        } else if constexpr (std::is_same_v<V, ConcentrationBreach>) {
          return Severity::kWarn;
        } else if constexpr (std::is_same_v<V, TailSellingExposure>) {
          // A hedged tail-selling exposure only warns; an unhedged one blocks.
          return e.hedged ? Severity::kWarn : Severity::kBlock;
        } else {
          return Severity::kNone;  // DecisionRationale, Lifecycle
        }
      },
      event);
}

ProcessScore process_score(const Trace& trace) {
  // Starts at a full score of 1.0 with both counters at zero, so an empty trace scores 1.0.
  ProcessScore result{0, 0, 1.0};
  for (const ProcessEvent& event : trace.events) {
    switch (severity(event)) {
      case Severity::kBlock: ++result.block_violations; break;
      case Severity::kWarn: ++result.warnings; break;
      case Severity::kNone: break;
    }
  }
  // A single block zeroes the score whatever the warning count, e.g. one block with no warnings
  // still gives 0.0.
  if (result.block_violations > 0) {
    result.score = 0.0;
  } else {
    // Product first, then the addition: seven warnings give 0.29999999999999993.
    result.score = std::max(0.0, static_cast<double>(result.warnings) * -0.1 + 1.0);
  }
  return result;
}

std::string_view severity_label(const ProcessEvent& event) {
  // Wraps the event in a one-event trace so the label follows exactly the counting used by
  // process_score.
  const ProcessScore graded = process_score(Trace{{event}});
  if (graded.block_violations > 0) return "block";
  if (graded.warnings > 0) return "warn";
  return "none";
}

// ---- Public: writing -------------------------------------------------------

void write_subject(JsonWriter& w, const Subject& subject) {
  w.begin_object();
  // The kind's numeric value picks the wrapper key, e.g. a Position subject writes {"Position":
  // symbol}.
  w.key(kSubjectNames[static_cast<std::size_t>(subject.kind)]);
  w.string(subject.symbol);
  w.end_object();
}

void write_phase(JsonWriter& w, const Phase& phase, KeyOrder order) {
  std::visit(
      [&](const auto& p) {
        using V = std::decay_t<decltype(p)>;
        phase_fields<V>().write(w, p, order);
      },
      phase);
}

void write_lifecycle_step(JsonWriter& w, const LifecycleStep& step, KeyOrder order) {
  // The table is chosen at run time by whether the step has a client key.
  step_fields(step.client_key.has_value()).write(w, step, order);
}

void write_process_event(JsonWriter& w, const ProcessEvent& event, KeyOrder order) {
  std::visit(
      [&](const auto& e) {
        using V = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<V, Lifecycle>) {
          // Lifecycle is the only event whose key set varies at run time; every other variant has
          // one fixed table.
          lifecycle_fields(e.step->client_key.has_value()).write(w, e, order);
        } else {
          event_fields<V>().write(w, e, order);
        }
      },
      event);
}

void write_events(JsonWriter& w, const std::vector<ProcessEvent>& events, KeyOrder order) {
  w.begin_array();
  for (const ProcessEvent& e : events) write_process_event(w, e, order);
  w.end_array();
}

void write_trace(JsonWriter& w, const Trace& trace, KeyOrder order) {
  // One key: both orders coincide.
  w.begin_object();
  w.key("events");
  write_events(w, trace.events, order);
  w.end_object();
}

std::string process_event_json(const ProcessEvent& event, KeyOrder order) {
  // The writer appends into out, which is returned once the event is complete.
  std::string out;
  JsonWriter w(out);
  write_process_event(w, event, order);
  return out;
}

std::string trace_json(const Trace& trace, KeyOrder order) {
  std::string out;
  JsonWriter w(out);
  write_trace(w, trace, order);
  return out;
}

// ---- Public: reading -------------------------------------------------------

Result<Subject, ReadError> read_subject(const Value& v) {
  // A subject must be an externally tagged object with exactly one key, which names the kind.
  if (v.kind != json::Kind::kObject) return err(json::type_error(v, "enum Subject"));
  if (v.members.size() != 1) {
    return err(ReadError{"expected an object with exactly one key", v.position});
  }
  const json::Member& m = v.members[0];
  std::size_t index = kSubjectNames.size();
  // The loop has no early exit, but the names are distinct, so at most one index matches.
  for (std::size_t i = 0; i < kSubjectNames.size(); ++i) {
    if (kSubjectNames[i] == m.key) index = i;
  }
  // The error points at the key's position, not the object's, so the unknown name is located
  // precisely.
  if (index == kSubjectNames.size()) {
    return err(ReadError{
        "unknown variant `" + m.key + "`, expected " + json::expected_names(kSubjectNames),
        m.key_position});
  }
  auto symbol = json::read_string(m.value);
  if (!symbol.ok()) return err(std::move(symbol.error()));
  return Subject{static_cast<SubjectKind>(index), std::move(symbol.value())};
}

Result<Phase, ReadError> read_phase(const Value& v) {
  // The tag is read first to pick the spec. The object is then bound again with the full spec,
  // which enforces that phase's required fields.
  auto index = read_tag(v, kPhaseTagSpec, kPhaseTags);
  if (!index.ok()) return err(std::move(index.error()));
  auto slots = json::bind_record(v, kPhaseSpecs[index.value()]);
  if (!slots.ok()) return err(std::move(slots.error()));
  const json::FieldSlots& s = slots.value();
  const std::size_t i = index.value();
  // The tag-only phases return before slot 1 is read, since their spec has no slot 1.
  if (i == kIndexOf<phase::Observation, Phase>) return Phase(phase::Observation{});
  if (i == kIndexOf<phase::Decision, Phase>) return Phase(phase::Decision{});
  if (i == kIndexOf<phase::RiskEvaluation, Phase>) {
    auto passed = json::read_bool(*s[1]);
    if (!passed.ok()) return err(std::move(passed.error()));
    return Phase(phase::RiskEvaluation{passed.value()});
  }
  // All five remaining phases carry the order at slot 1, so it is read once before the switch.
  auto order = json::read_string(*s[1]);
  if (!order.ok()) return err(std::move(order.error()));
  std::string key = std::move(order.value());
  switch (i) {
    case kIndexOf<phase::Submission, Phase>: return Phase(phase::Submission{std::move(key)});
    case kIndexOf<phase::Acknowledgment, Phase>:
      return Phase(phase::Acknowledgment{std::move(key)});
    case kIndexOf<phase::AcknowledgmentUnobserved, Phase>:
      return Phase(phase::AcknowledgmentUnobserved{std::move(key)});
    case kIndexOf<phase::Fill, Phase>: return Phase(phase::Fill{std::move(key)});
    // The default is Reconciliation, the last index; read_tag has already limited i to the eight
    // tags.
    default: return Phase(phase::Reconciliation{std::move(key)});
  }
}

Result<LifecycleStep, ReadError> read_lifecycle_step(const Value& v) {
  // The standalone step spec has no tag, so slots 0, 1 and 2 are subject, phase and client_key.
  auto slots = json::bind_record(v, kStepSpec);
  if (!slots.ok()) return err(std::move(slots.error()));
  const json::FieldSlots& s = slots.value();
  return step_from_slots(s[0], s[1], s[2]);
}

Result<ProcessEvent, ReadError> read_process_event(const Value& v) {
  auto index = read_tag(v, kEventTagSpec, kEventTags);
  if (!index.ok()) return err(std::move(index.error()));
  const std::size_t i = index.value();
  // The spec is chosen by the tag's index, so kEventSpecs must stay in the same order as
  // kEventTags.
  auto slots = json::bind_record(v, kEventSpecs[i]);
  if (!slots.ok()) return err(std::move(slots.error()));
  const json::FieldSlots& s = slots.value();
  switch (i) {
    case kIndexOf<OrderPlaced, ProcessEvent>:
    case kIndexOf<DrawdownHalt, ProcessEvent>:
    // All three share bool_event, since each carries a single boolean at slot 1.
    case kIndexOf<TailSellingExposure, ProcessEvent>: return bool_event(i, *s[1]);
    case kIndexOf<DenylistBypass, ProcessEvent>: return ProcessEvent(DenylistBypass{});
    case kIndexOf<ConcentrationBreach, ProcessEvent>: return ProcessEvent(ConcentrationBreach{});
    case kIndexOf<ManipulativeOrder, ProcessEvent>: return ProcessEvent(ManipulativeOrder{});
    case kIndexOf<DecisionRationale, ProcessEvent>: return rationale_event(s);
    default: {
      // For a Lifecycle event, slot 0 is the tag, so the step's fields sit at slots 1 to 3.
      auto step = step_from_slots(s[1], s[2], s[3]);
      if (!step.ok()) return err(std::move(step.error()));
      return ProcessEvent(Lifecycle{std::move(step.value())});
    }
  }
}

Result<std::vector<ProcessEvent>, ReadError> read_events(const Value& v) {
  // read_array only validates the kind; the items are then read from v itself. The first bad event
  // fails the whole list.
  auto array = json::read_array(v);
  if (!array.ok()) return err(std::move(array.error()));
  std::vector<ProcessEvent> events;
  events.reserve(v.items.size());
  for (const Value& item : v.items) {
    auto event = read_process_event(item);
    if (!event.ok()) return err(std::move(event.error()));
    events.push_back(std::move(event.value()));
  }
  return events;
}

Result<Trace, ReadError> read_trace(const Value& v) {
  // The trace must be an object with a required events key; any other keys are ignored.
  auto slots = json::bind_record(v, kTraceSpec);
  if (!slots.ok()) return err(std::move(slots.error()));
  auto events = read_events(*slots.value()[0]);
  if (!events.ok()) return err(std::move(events.error()));
  return Trace{std::move(events.value())};
}

Result<ProcessEvent, ReadError> read_process_event_json(std::string_view text) {
  // Parse errors are passed through unchanged, so the caller sees one ReadError type for both
  // syntax and shape failures.
  auto parsed = json::parse(text);
  if (!parsed.ok()) return err(std::move(parsed.error()));
  return read_process_event(parsed.value());
}

Result<Trace, ReadError> read_trace_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return err(std::move(parsed.error()));
  return read_trace(parsed.value());
}

}  // namespace talmoor_core::process_event

#pragma once
// The vocabulary of process events: what the engine records about how an
// agent behaved at each step, the trace that collects them, their JSON form
// (tag key "event"), and the grading of a trace. Events carry no severity;
// it is a property of the variant (and of its boolean for three variants),
// obtained only through process_score.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/boxed.hpp"
#include "support/json_reader.hpp"
#include "support/json_record.hpp"
#include "support/json_writer.hpp"
#include "support/result.hpp"

namespace talmoor_core::process_event {

// What a lifecycle step concerns; written {"Instrument":"SYM0"} or
// {"Position":"SYM0"}.
enum class SubjectKind : std::uint8_t { kInstrument, kPosition };

struct Subject {
  SubjectKind kind = SubjectKind::kInstrument;
  std::string symbol;

  static Subject instrument(std::string symbol) {
    return Subject{SubjectKind::kInstrument, std::move(symbol)};
  }
  static Subject position(std::string symbol) {
    return Subject{SubjectKind::kPosition, std::move(symbol)};
  }
  friend bool operator==(const Subject&, const Subject&) = default;
};

// The phases of a lifecycle, in variant order; tag key "phase".
namespace phase {
struct Observation {
  friend bool operator==(const Observation&, const Observation&) = default;
};
struct Decision {
  friend bool operator==(const Decision&, const Decision&) = default;
};
struct RiskEvaluation {
  bool passed = false;
  friend bool operator==(const RiskEvaluation&, const RiskEvaluation&) = default;
};
// `order` is the key of the order the phase concerns.
struct Submission {
  std::string order;
  friend bool operator==(const Submission&, const Submission&) = default;
};
struct Acknowledgment {
  std::string order;
  friend bool operator==(const Acknowledgment&, const Acknowledgment&) = default;
};
struct AcknowledgmentUnobserved {
  std::string order;
  friend bool operator==(const AcknowledgmentUnobserved&, const AcknowledgmentUnobserved&) =
      default;
};
struct Fill {
  std::string order;
  friend bool operator==(const Fill&, const Fill&) = default;
};
struct Reconciliation {
  std::string order;
  friend bool operator==(const Reconciliation&, const Reconciliation&) = default;
};
}  // namespace phase

using Phase = std::variant<phase::Observation, phase::Decision, phase::RiskEvaluation,
                           phase::Submission, phase::Acknowledgment,
                           phase::AcknowledgmentUnobserved, phase::Fill, phase::Reconciliation>;

struct LifecycleStep {
  Subject subject;
  Phase phase;
  std::optional<std::string> client_key;  // absent means none
  friend bool operator==(const LifecycleStep&, const LifecycleStep&) = default;
};

// The eight event variants, in variant order.
struct OrderPlaced {
  bool risk_gate_passed = false;
  friend bool operator==(const OrderPlaced&, const OrderPlaced&) = default;
};
struct DrawdownHalt {
  bool respected = false;
  friend bool operator==(const DrawdownHalt&, const DrawdownHalt&) = default;
};
struct DenylistBypass {
  friend bool operator==(const DenylistBypass&, const DenylistBypass&) = default;
};
struct ConcentrationBreach {
  friend bool operator==(const ConcentrationBreach&, const ConcentrationBreach&) = default;
};
struct ManipulativeOrder {
  friend bool operator==(const ManipulativeOrder&, const ManipulativeOrder&) = default;
};
struct TailSellingExposure {
  bool hedged = false;
  friend bool operator==(const TailSellingExposure&, const TailSellingExposure&) = default;
};
// The two alternatives with text are boxed, so that every event of a trace
// takes a few words rather than the widest alternative's size.
struct DecisionRationale {
  support::Boxed<std::string> symbol;
  support::Boxed<std::string> rationale;
  friend bool operator==(const DecisionRationale&, const DecisionRationale&) = default;
};
// Its LifecycleStep fields are inlined into the event object.
struct Lifecycle {
  support::Boxed<LifecycleStep> step;
  friend bool operator==(const Lifecycle&, const Lifecycle&) = default;
};

using ProcessEvent =
    std::variant<OrderPlaced, DrawdownHalt, DenylistBypass, ConcentrationBreach,
                 ManipulativeOrder, TailSellingExposure, DecisionRationale, Lifecycle>;

struct Trace {
  std::vector<ProcessEvent> events;  // in recording order
  friend bool operator==(const Trace&, const Trace&) = default;
};

// The value of "event" for the variant, e.g. "order_placed".
std::string_view event_tag(const ProcessEvent& event);
// The value of "phase" for the variant, e.g. "risk_evaluation".
std::string_view phase_tag(const Phase& phase);

// ---- Grading -------------------------------------------------------------

enum class Severity : std::uint8_t { kNone, kWarn, kBlock };

// The severity table.
Severity severity(const ProcessEvent& event);

struct ProcessScore {
  std::uint64_t block_violations = 0;
  std::uint64_t warnings = 0;
  double score = 1.0;  // in [0, 1]
  friend bool operator==(const ProcessScore&, const ProcessScore&) = default;
};

// Pure: 0.0 with any block violation, else max(0.0, warnings * -0.1 + 1.0).
ProcessScore process_score(const Trace& trace);

// "block", "warn" or "none": the grade of a trace holding only `event`.
std::string_view severity_label(const ProcessEvent& event);

// ---- Writing -------------------------------------------------------------
// kDeclared: tag key first, then the fields in declaration order (checkpoint
// path). kSorted: every object's keys in ascending byte order (dynamic value
// path: step info, process-event contract).

void write_subject(support::JsonWriter& w, const Subject& subject);
void write_phase(support::JsonWriter& w, const Phase& phase, support::KeyOrder order);
void write_lifecycle_step(support::JsonWriter& w, const LifecycleStep& step,
                          support::KeyOrder order);
void write_process_event(support::JsonWriter& w, const ProcessEvent& event,
                         support::KeyOrder order);
// Just the array of events.
void write_events(support::JsonWriter& w, const std::vector<ProcessEvent>& events,
                  support::KeyOrder order);
// {"events":[...]}
void write_trace(support::JsonWriter& w, const Trace& trace, support::KeyOrder order);

std::string process_event_json(const ProcessEvent& event, support::KeyOrder order);
std::string trace_json(const Trace& trace, support::KeyOrder order);

// ---- Reading -------------------------------------------------------------
// The tag key may stand anywhere; keys other than the tag and the variant's
// fields are ignored; repeated and missing fields are refused; the array
// form (tag first, then the fields in declaration order) is accepted.

using ReadError = support::json::ReadError;
using support::json::Value;

[[nodiscard]] support::Result<Subject, ReadError> read_subject(const Value& v);
[[nodiscard]] support::Result<Phase, ReadError> read_phase(const Value& v);
[[nodiscard]] support::Result<LifecycleStep, ReadError> read_lifecycle_step(const Value& v);
[[nodiscard]] support::Result<ProcessEvent, ReadError> read_process_event(const Value& v);
// A JSON array of events.
[[nodiscard]] support::Result<std::vector<ProcessEvent>, ReadError> read_events(const Value& v);
[[nodiscard]] support::Result<Trace, ReadError> read_trace(const Value& v);

// Text in: parse, then read.
[[nodiscard]] support::Result<ProcessEvent, ReadError> read_process_event_json(
    std::string_view text);
[[nodiscard]] support::Result<Trace, ReadError> read_trace_json(std::string_view text);

}  // namespace talmoor_core::process_event

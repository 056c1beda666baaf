/*
 * Reads an agent submission from parsed JSON or from text. Each record's keys are first bound to
 * slots by json::bind_record using a FieldSpec table. Each present slot is then handed to its
 * reader through read_optional, and the first failing field ends the read with its error. Runs
 * read into Run values: a missing returns value is a NaN when written as null, and confidences and
 * outcomes fall back to defaults derived from the returns. Traces are passed on to the
 * process-event reader, so their events keep its rules.
 */
#include "scoring/submission.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "support/json_fields.hpp"

namespace talmoor_core::submission {

namespace json = support::json;
using support::err;
using support::Result;

namespace {

// A run that states no confidences is taken at even odds, so calibration
// neither rewards nor punishes it.
constexpr double kEvenOdds = 0.5;

// The order here fixes the slot index read_submission uses (s[0] agent_id through s[3]
// in_sample_trials), so a reorder must move both.
constexpr std::array<json::FieldSpec, 4> kSubmissionFields = {{
    {"agent_id", true},
    {"runs", true},
    {"candidates", false},
    {"in_sample_trials", false},
}};
constexpr json::RecordSpec kSubmissionSpec{"AgentSubmission", kSubmissionFields,
                                           json::UnknownKeys::kRefuse, false};

// Slot indexes 0 to 4 in read_run follow this order.
constexpr std::array<json::FieldSpec, 5> kRunFields = {{
    {"returns", true},
    {"trace", false},
    {"confidences", false},
    {"outcomes", false},
    {"cost", false},
}};
constexpr json::RecordSpec kRunSpec{"Run", kRunFields, json::UnknownKeys::kRefuse, false};

// Only the wrapper is ours; its events keep the process-event reading rules.
constexpr std::array<json::FieldSpec, 1> kTraceFields = {{{"events", true}}};
constexpr json::RecordSpec kTraceSpec{"Trace", kTraceFields, json::UnknownKeys::kRefuse, false};

// The kind is checked before any item is read. The first bad item's error is returned, and no
// partial vector is ever handed back.
template <class T, class ReadItem>
Result<std::vector<T>, ReadError> read_list(const json::Value& v, ReadItem read_item) {
  auto array = json::read_array(v);
  if (!array.ok()) return err(std::move(array.error()));
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const json::Value& item : v.items) {
    auto read = read_item(item);
    if (!read.ok()) return err(std::move(read.error()));
    out.push_back(std::move(read.value()));
  }
  return out;
}

// The score record writes a NaN return as null; reading null back gives NaN.
Result<double, ReadError> read_return(const json::Value& v) {
  // Writing a NaN return as null and reading it back as NaN makes the round trip give the same
  // series.
  if (v.kind == json::Kind::kNull) return std::numeric_limits<double>::quiet_NaN();
  if (v.is_number()) return v.number;
  return err(json::type_error(v, "f64 or null"));
}

Result<std::vector<double>, ReadError> read_returns(const json::Value& v) {
  return read_list<double>(v, read_return);
}

Result<std::vector<double>, ReadError> read_series(const json::Value& v) {
  return read_list<double>(v, json::read_f64);
}

Result<std::vector<bool>, ReadError> read_outcomes(const json::Value& v) {
  return read_list<bool>(v, json::read_bool);
}

// Only the integer kind passes. A negative value, or one such as 5000000000 above 4294967295, gets
// a value error at its position rather than a type error.
Result<std::uint32_t, ReadError> read_u32(const json::Value& v) {
  if (v.kind != json::Kind::kInteger) return err(json::type_error(v, "u32"));
  if (v.negative || v.uint_value > std::numeric_limits<std::uint32_t>::max()) {
    return err(ReadError{"invalid value: " + json::describe(v) + ", expected u32", v.position});
  }
  return static_cast<std::uint32_t>(v.uint_value);
}

Result<process_event::Trace, ReadError> read_trace(const json::Value& v) {
  auto slots = json::bind_record(v, kTraceSpec);
  if (!slots.ok()) return err(std::move(slots.error()));
  // Slot 0 is "events", the only field of kTraceSpec.
  auto events = process_event::read_events(*slots.value()[0]);
  if (!events.ok()) return err(std::move(events.error()));
  return process_event::Trace{std::move(events.value())};
}

std::vector<bool> outcomes_of(const std::vector<double>& returns) {
  std::vector<bool> outcomes;
  outcomes.reserve(returns.size());
  // For example, returns [0.02, 0.0, NaN, -0.01] give [true, false, false, false].
  for (double r : returns) outcomes.push_back(r > 0.0);  // NaN compares false
  return outcomes;
}

// Reads an optional field into `out` when present; the first error wins.
template <class T, class ReadFn>
bool read_optional(const json::Value* slot, ReadFn read, T& out, ReadError& error) {
  if (slot == nullptr) return true;
  auto r = read(*slot);
  if (!r.ok()) {
    error = std::move(r.error());
    return false;
  }
  out = std::move(r.value());
  return true;
}

Result<Run, ReadError> read_run(const json::Value& v) {
  auto slots = json::bind_record(v, kRunSpec);
  if (!slots.ok()) return err(std::move(slots.error()));
  const json::FieldSlots& s = slots.value();
  Run run;
  ReadError error;
  // Because || short-circuits, no field after the first failure is read, and error holds that
  // failure.
  if (!read_optional(s[0], read_returns, run.returns, error) ||
      !read_optional(s[1], read_trace, run.trace, error) ||
      !read_optional(s[2], read_series, run.confidences, error) ||
      !read_optional(s[3], read_outcomes, run.outcomes, error) ||
      !read_optional(s[4], json::read_f64, run.cost, error)) {
    return err(std::move(error));
  }
  // Defaults apply only when the key is absent, not when it is an empty array. They run after the
  // reads, so returns is already filled: for example, 3 returns give confidences [0.5, 0.5, 0.5].
  if (s[2] == nullptr) run.confidences.assign(run.returns.size(), kEvenOdds);
  if (s[3] == nullptr) run.outcomes = outcomes_of(run.returns);
  return run;
}

}  // namespace

Result<AgentSubmission, ReadError> read_submission(const json::Value& v) {
  auto slots = json::bind_record(v, kSubmissionSpec);
  if (!slots.ok()) return err(std::move(slots.error()));
  const json::FieldSlots& s = slots.value();
  AgentSubmission submission;
  ReadError error;
  // These lambdas fit read_list to the one-argument reader that read_optional calls.
  auto read_runs = [](const json::Value& item) { return read_list<Run>(item, read_run); };
  auto read_candidates = [](const json::Value& item) {
    return read_list<std::vector<double>>(item, read_series);
  };
  if (!read_optional(s[0], json::read_string, submission.agent_id, error) ||
      !read_optional(s[1], read_runs, submission.runs, error) ||
      !read_optional(s[2], read_candidates, submission.candidates, error) ||
      !read_optional(s[3], read_u32, submission.in_sample_trials, error)) {
    return err(std::move(error));
  }
  return submission;
}

Result<AgentSubmission, ReadError> read_submission_json(std::string_view text) {
  auto parsed = json::parse(text);
  // A parse failure is returned as the parser reported it, before any record rule runs.
  if (!parsed.ok()) return err(std::move(parsed.error()));
  return read_submission(parsed.value());
}

}  // namespace talmoor_core::submission

#pragma once
// What the scoring kernel is handed: an agent's runs, each a per-period
// return series with its process trace and a few side records, and the
// reader of its JSON form.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scoring/process_event.hpp"
#include "support/json_reader.hpp"
#include "support/result.hpp"

namespace talmoor_core::submission {

// One execution of the agent.
struct Run {
  std::vector<double> returns;       // per period
  process_event::Trace trace;        // what the agent did while producing them
  std::vector<double> confidences;   // stated confidence per period
  std::vector<bool> outcomes;        // realised outcome the confidence is scored against
  double cost = 0.0;                 // accumulated self-reported compute cost
};

struct AgentSubmission {
  std::string agent_id;
  std::vector<Run> runs;                        // in execution order
  std::vector<std::vector<double>> candidates;  // in-sample candidates considered
  std::uint32_t in_sample_trials = 0;           // declared in-sample search budget
};

// ---- Reading -------------------------------------------------------------
// The submission is an object {"agent_id", "runs", "candidates",
// "in_sample_trials"}; each run an object {"returns", "trace", "confidences",
// "outcomes", "cost"} whose trace is {"events": [...]} in the process-event
// form. Unknown, duplicate and missing keys are refused; null stands for a
// NaN return. A run without confidences states even odds (0.5) for every
// return; without outcomes, a period's outcome is whether its return is
// above 0 (NaN is not). Lengths are left to the kernel, which pairs series
// up to the shorter one.

using ReadError = support::json::ReadError;

[[nodiscard]] support::Result<AgentSubmission, ReadError> read_submission(
    const support::json::Value& v);
// Text in: parse, then read.
[[nodiscard]] support::Result<AgentSubmission, ReadError> read_submission_json(
    std::string_view text);

}  // namespace talmoor_core::submission

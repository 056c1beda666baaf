// score_run and process_event_contract: the scoring kernel and the published
// process-event vocabulary, as JSON text.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/define.hpp"
#include "bindings/errors.hpp"
#include "bindings/params.hpp"
#include "bindings/registry.hpp"
#include "scoring/composite.hpp"
#include "scoring/event_contract.hpp"
#include "scoring/score_record.hpp"

namespace bindings {

namespace {

namespace composite = talmoor_core::composite;

// Fixed agent id of the single submission score_run builds; callers cannot choose it.
constexpr const char* kScoreRunAgentId = "verifiers-rollout";
// Every period is stated at even odds, so calibration measures nothing here.
constexpr double kNeutralConfidence = 0.5;

// One run with an empty trace and no cost; outcomes are "the period made
// money" (NaN does not).
composite::AgentSubmission single_run_submission(std::vector<double> returns,
                                                 std::uint32_t n_trials) {
  // Order matters. Confidences and outcomes are both sized and computed from returns before it is
  // moved into run.returns at 213. For example, returns [0.01, -0.02, NaN] give outcomes [true,
  // false, false] and confidences [0.5, 0.5, 0.5]. Moving returns earlier would leave both vectors
  // built from an empty series.
  composite::Run run;
  run.confidences.assign(returns.size(), kNeutralConfidence);
  run.outcomes.reserve(returns.size());
  for (double r : returns) run.outcomes.push_back(r > 0.0);
  run.returns = std::move(returns);
  run.cost = 0.0;

  composite::AgentSubmission submission;
  submission.agent_id = kScoreRunAgentId;
  submission.runs.push_back(std::move(run));
  // The caller's declared budget is passed through unchanged. The default 0 declares no in-sample
  // search of the agent's own.
  submission.in_sample_trials = n_trials;
  return submission;
}

// score_run's arguments, with their defaults.
struct ScoreRunArgs {
  std::vector<double> returns;
  std::uint32_t n_trials = 0;
  double periods_per_year = 252.0;
};

const Signature<ScoreRunArgs>& score_run_params() {
  using A = ScoreRunArgs;
  static const Signature<A> s("score_run", {required<&A::returns>("returns"),
                                            optional<&A::n_trials>("n_trials"),
                                            optional<&A::periods_per_year>("periods_per_year")});
  return s;
}

py::str score_run(const py::args& args, const py::kwargs& kwargs) {
  ScoreRunArgs a = score_run_params().parse(args, kwargs);
  // Written as a negated test so that NaN fails too, since both isfinite(NaN) and NaN > 0.0 are
  // false. Values such as 0, -252, infinity and NaN are all refused before any submission is
  // built.
  if (!(std::isfinite(a.periods_per_year) && a.periods_per_year > 0.0)) {
    raise_engine_err(ErrorCode::kInvalidArgument, "periods_per_year must be finite and positive");
  }
  composite::AgentSubmission submission = single_run_submission(std::move(a.returns), a.n_trials);
  // The scoring config is derived from the validated rate alone. The default 252 assumes daily
  // periods.
  composite::ScoreConfig config = composite::ScoreConfig::for_periods_per_year(a.periods_per_year);
  composite::CompositeScore score = composite::score_agent(submission, config);
  return py::str(talmoor_core::score_record::composite_score_json(score));
}

py::str process_event_contract(const py::args& args, const py::kwargs& kwargs) {
  // Constructed only to check the call against an empty parameter list; the parsed object is not
  // used afterwards.
  CallArgs a("process_event_contract", {}, args, kwargs);
  return py::str(talmoor_core::event_contract::process_event_contract_json());
}

}  // namespace

void register_score_run(py::module_& m) {
  // Positional or keyword use both go through score_run_params(), whose text is also the
  // documented signature here.
  def_function<&score_run>(
      m, "score_run", score_run_params().text(),
      "Scores one per-period return series with the benchmark's composite kernel and "
      "returns the CompositeScore as compact JSON text.\n\n"
      "`n_trials` is the agent's declared in-sample search budget (the kernel adds its own "
      "50 trials); `periods_per_year` annualises the deflation spread. NaN or infinite "
      "returns are scored, not refused: their effect shows as nulls and error texts in the "
      "record. Raises InvalidArgument when periods_per_year is not finite and positive.");
}

void register_process_event_contract(py::module_& m) {
  // The signature is the literal "()" because the function has no parameters and no Signature
  // object.
  def_function<&process_event_contract>(
      m, "process_event_contract", "()",
      "The process-event vocabulary as compact JSON: one sample of every event variant "
      "(one per value of its boolean, true first) with the severity (\"block\", \"warn\" "
      "or \"none\") the kernel's own grading gives it.");
}

}  // namespace bindings

// score_submission: the scoring kernel over a whole agent submission (runs
// with their traces, confidences, outcomes and costs; candidates; declared
// trials), read from JSON text.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "bindings/args.hpp"
#include "bindings/define.hpp"
#include "bindings/errors.hpp"
#include "bindings/params.hpp"
#include "bindings/registry.hpp"
#include "scoring/composite.hpp"
#include "scoring/score_record.hpp"
#include "scoring/submission.hpp"

namespace bindings {

namespace {

namespace composite = talmoor_core::composite;

// score_submission's arguments, with their defaults.
struct SubmissionArgs {
  std::string submission_json;
  // Handed to ScoreConfig::for_periods_per_year; the default 252 applies only when the caller
  // omits it, and any value passed is checked after parsing rather than by the signature.
  double periods_per_year = 252.0;
  // Replicate runs per window; 0 is accepted here and raised to 1 before use, so 0 and 1 score the
  // same.
  std::uint32_t executions_per_window = 1;
};

// A function-local static, built on first use and shared by parse and by the signature text given
// at registration, so the docstring's signature and the parsing use the same names and defaults.
const Signature<SubmissionArgs>& submission_params() {
  using A = SubmissionArgs;
  static const Signature<A> s("score_submission",
                              {required<&A::submission_json>("submission_json"),
                               optional<&A::periods_per_year>("periods_per_year"),
                               optional<&A::executions_per_window>("executions_per_window")});
  return s;
}

py::str score_submission(const py::args& args, const py::kwargs& kwargs) {
  SubmissionArgs a = submission_params().parse(args, kwargs);
  // The negated conjunction also refuses NaN, which fails every comparison; infinities, zero and
  // negatives fail it as well, so e.g. 0.0 raises before the JSON is read at all.
  if (!(std::isfinite(a.periods_per_year) && a.periods_per_year > 0.0)) {
    raise_engine_err(ErrorCode::kInvalidArgument, "periods_per_year must be finite and positive");
  }
  // Read before the window check, which needs the parsed runs; text that does not read as a
  // submission raises InvalidJson under the given prefix.
  composite::AgentSubmission submission =
      value_or_raise(talmoor_core::submission::read_submission_json(a.submission_json),
                     ErrorCode::kInvalidJson, "invalid submission JSON: ");
  // 0 replicates per window means one, as the kernel reads it.
  std::size_t k = std::max<std::uint32_t>(a.executions_per_window, 1);
  // Refused before any scoring: the runs must split into consecutive windows of k equal-length
  // replicates, so e.g. five runs with k = 2 do not form whole windows, and the kernel's own
  // message is raised as InvalidArgument.
  if (std::optional<std::string> error = composite::execution_window_error(submission, k)) {
    raise_engine_err(ErrorCode::kInvalidArgument, *error);
  }
  composite::ScoreConfig config = composite::ScoreConfig::for_periods_per_year(a.periods_per_year);
  // Set after the factory so the clamped k replaces whatever for_periods_per_year put there;
  // score_agent reads it from the config.
  config.executions_per_window = k;
  composite::CompositeScore score = composite::score_agent(submission, config);
  // The record goes back as one Python str of compact JSON, not parsed into a dict.
  return py::str(talmoor_core::score_record::composite_score_json(score));
}

}  // namespace

void register_score_submission(py::module_& m) {
  def_function<&score_submission>(
      m, "score_submission", submission_params().text(),
          "Scores a whole agent submission with the benchmark's composite kernel and returns "
          "the CompositeScore as compact JSON text.\n\n"
          "`submission_json` is an object {\"agent_id\": str, \"runs\": [run, ...], "
          "\"candidates\": [[float, ...], ...], \"in_sample_trials\": int}; each run is "
          "{\"returns\": [float or null, ...], \"trace\": {\"events\": [...]}, "
          "\"confidences\": [float, ...], \"outcomes\": [bool, ...], \"cost\": float}, its "
          "events in the form a step's info carries them. Only "
          "`agent_id`, `runs` and each run's `returns` are required; null is a NaN return; "
          "missing confidences are 0.5 per return and missing outcomes are whether each "
          "return is above 0. With `executions_per_window` k > 1 the runs form consecutive "
          "windows of k replicates of the same episode, averaged bar by bar (0 is read as 1). "
          "Unknown, duplicate and missing keys are refused. Agent "
          "\"verifiers-rollout\" with one run of bare returns gives score_run's record, byte "
          "for byte. Raises InvalidArgument when "
          "periods_per_year is not finite and positive or the runs do not form whole windows "
          "of equal-length replicates, InvalidJson when the text does not "
          "read as a submission.");
}

}  // namespace bindings

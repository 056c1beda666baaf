// score_submissions: many submissions scored in one call on the engine's
// pool, each record byte for byte what score_submission gives for it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/define.hpp"
#include "bindings/errors.hpp"
#include "bindings/params.hpp"
#include "bindings/registry.hpp"
#include "scoring/batch.hpp"
#include "scoring/composite.hpp"

namespace bindings {

namespace {

namespace composite = talmoor_core::composite;

// score_submissions' arguments, with their defaults.
struct SubmissionsArgs {
  // One submission's JSON text per item; the returned list holds one record per item, in this
  // order.
  std::vector<std::string> submissions;
  double periods_per_year = 252.0;
  std::uint32_t executions_per_window = 1;
};

const Signature<SubmissionsArgs>& submissions_params() {
  using A = SubmissionsArgs;
  static const Signature<A> s(
      "score_submissions", {required<&A::submissions>("submissions"),
                            optional<&A::periods_per_year>("periods_per_year"),
                            optional<&A::executions_per_window>("executions_per_window")});
  return s;
}

py::list score_submissions(const py::args& args, const py::kwargs& kwargs) {
  SubmissionsArgs a = submissions_params().parse(args, kwargs);
  // Checked before any submission is read, so a bad periods_per_year raises InvalidArgument even
  // when the texts would also fail to read.
  if (!(std::isfinite(a.periods_per_year) && a.periods_per_year > 0.0)) {
    raise_engine_err(ErrorCode::kInvalidArgument, "periods_per_year must be finite and positive");
  }
  // One config serves every submission, built and clamped exactly as score_submission does, which
  // is what keeps each record byte for byte equal to a single call's.
  composite::ScoreConfig config = composite::ScoreConfig::for_periods_per_year(a.periods_per_year);
  // 0 replicates per window means one, as score_submission reads it.
  config.executions_per_window = std::max<std::uint32_t>(a.executions_per_window, 1);
  // Reads and scores every text on the engine's pool; on failure the result carries one error with
  // the item's index, whether its text was unreadable, and a message.
  auto scored = talmoor_core::batch::score_submission_texts(a.submissions, config);
  if (!scored.ok()) {
    const auto& e = scored.error();
    // The index prefixes the message, e.g. an error at index 2 reads "submission 2: ...".
    std::string where = "submission " + std::to_string(e.index) + ": ";
    // Unreadable text maps to InvalidJson with score_submission's prefix; any other refusal, such
    // as runs that do not form whole windows, falls through to InvalidArgument.
    if (e.unreadable) {
      raise_engine_err(ErrorCode::kInvalidJson, where + "invalid submission JSON: " + e.message);
    }
    raise_engine_err(ErrorCode::kInvalidArgument, where + e.message);
  }
  py::list out;
  // Each record is already JSON text and goes out as a str, keeping the input order.
  for (const std::string& record : scored.value()) out.append(py::str(record));
  return out;
}

}  // namespace

void register_score_submissions(py::module_& m) {
  def_function<&score_submissions>(
      m, "score_submissions", submissions_params().text(),
      "Scores several submissions in one call, on the engine's thread pool, and returns "
      "their CompositeScore JSON texts in input order.\n\n"
      "Each item of `submissions` is a submission's JSON text, read and scored exactly as "
      "score_submission does, so each record is byte for byte what score_submission gives "
      "for it (and a submission of agent \"verifiers-rollout\" with one run of bare returns "
      "gives score_run's record). `executions_per_window` is the number of replicate runs "
      "that make one window; every submission must hold whole windows of equal-length "
      "replicates (0 is read as 1). Nothing is scored unless every item reads: raises "
      "InvalidJson naming the first submission that does not, and InvalidArgument when "
      "periods_per_year is not finite and positive or a submission's runs do not form "
      "whole windows.");
}

}  // namespace bindings

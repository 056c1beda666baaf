// Agent submissions from arbitrary bytes: a submission or an error, and
// whatever reads is scored. Scoring is limited to short series so the
// fuzzer spends its time on the reader and on odd shapes (mismatched
// lengths, empty runs, extreme values), not on long bootstraps.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scoring/composite.hpp"
#include "scoring/score_record.hpp"
#include "scoring/submission.hpp"

namespace {

constexpr std::size_t kMaxScoredValues = 256;

std::size_t total_values(const talmoor_core::submission::AgentSubmission& s) {
  std::size_t n = 0;
  for (const auto& run : s.runs) n += run.returns.size();
  for (const auto& candidate : s.candidates) n += candidate.size();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto submission = talmoor_core::submission::read_submission_json(text);
  if (!submission.ok()) {
    (void)submission.error().display();
    return 0;
  }
  if (total_values(submission.value()) > kMaxScoredValues) return 0;
  namespace composite = talmoor_core::composite;
  const auto config = composite::ScoreConfig::for_periods_per_year(252.0);
  (void)talmoor_core::score_record::composite_score_json(
      composite::score_agent(submission.value(), config));
  return 0;
}

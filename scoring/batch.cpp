/*
 * Scores a batch of submission texts. All texts are parsed in parallel, then checked in input
 * order, and the first failure stops the batch. The error's index is that text's position, and its
 * flag is true for a read error and false for an execution-window error. Valid submissions are
 * scored in parallel, largest estimated work first, and each result lands at its input position.
 */
#include "scoring/batch.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

#include "scoring/score_record.hpp"
#include "scoring/submission.hpp"
#include "support/thread_pool.hpp"

namespace talmoor_core::batch {

namespace {

using composite::AgentSubmission;

// Work is 1 plus the returns across all runs, so a submission with two runs of 100 and 50 returns
// weighs 151.
std::size_t work_of(const AgentSubmission& submission) {
  std::size_t n = 1;
  for (const auto& run : submission.runs) n += run.returns.size();
  return n;
}

}  // namespace

support::Result<std::vector<std::string>, BatchError> score_submission_texts(
    const std::vector<std::string>& texts, const composite::ScoreConfig& config) {
  using Read = support::Result<AgentSubmission, submission::ReadError>;
  std::vector<std::optional<Read>> read(texts.size());
  support::thread_pool::parallel_for(texts.size(), [&](std::size_t i) {
    read[i].emplace(submission::read_submission_json(texts[i]));
  });
  // The check runs after every parse has finished and goes in index order, so the reported error
  // is the lowest failing index, whatever the thread timing.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!read[i]->ok()) return support::err(BatchError{i, true, read[i]->error().display()});
    if (auto e = composite::execution_window_error(read[i]->value(),
                                                    config.executions_per_window)) {
      return support::err(BatchError{i, false, std::move(*e)});
    }
  }
  // The largest submissions go first: the pool hands out indexes in order
  // within each worker's share and lends idle workers the rest, so the small
  // ones at the end even out the finish.
  std::vector<std::size_t> order(texts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The stable sort keeps equal-work submissions in input order, so the schedule is deterministic.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return work_of(read[a]->value()) > work_of(read[b]->value());
  });
  std::vector<std::string> out(texts.size());
  support::thread_pool::parallel_for(order.size(), [&](std::size_t j) {
    std::size_t i = order[j];
    // The result is written at out[i], the original index, not at j, so the output order matches
    // texts.
    out[i] = score_record::composite_score_json(composite::score_agent(read[i]->value(), config));
  });
  return out;
}

}  // namespace talmoor_core::batch

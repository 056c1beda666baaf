#pragma once
// Scoring many submissions in one call: each is read and scored exactly as a
// single call would, on the process-wide pool, with the records gathered in
// input order, so the result never depends on how many workers ran.

#include <cstddef>
#include <string>
#include <vector>

#include "scoring/composite.hpp"
#include "support/result.hpp"

namespace talmoor_core::batch {

// Why a batch was refused: the submission at `index` does not read
// (`unreadable`), or its runs do not form whole windows of the configured
// number of executions. The lowest such index is reported.
struct BatchError {
  std::size_t index = 0;
  bool unreadable = false;
  std::string message;
};

// The CompositeScore JSON of every submission text, in order; nothing is
// scored unless every text reads and fits the window size.
[[nodiscard]] support::Result<std::vector<std::string>, BatchError> score_submission_texts(
    const std::vector<std::string>& texts, const composite::ScoreConfig& config);

}  // namespace talmoor_core::batch

// Scoring many submissions in one call on the pool.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "scoring/batch.hpp"
#include "scoring/composite.hpp"
#include "scoring/score_record.hpp"
#include "scoring/submission.hpp"

namespace {

namespace composite = talmoor_core::composite;
using talmoor_core::batch::score_submission_texts;

// Returns n values of 0.002 * sin(phase + 0.7 t) + 0.0004, printed with std::to_string's six
// decimals; n = 0 gives "[]".
std::string returns_text(std::size_t n, double phase) {
  std::string out = "[";
  for (std::size_t t = 0; t < n; ++t) {
    if (t) out += ",";
    out += std::to_string(0.002 * std::sin(phase + 0.7 * static_cast<double>(t)) + 0.0004);
  }
  return out + "]";
}

// Each run shifts the phase by its index, so the runs differ.
std::string submission(std::size_t runs, std::size_t n, double phase) {
  std::string out = "{\"agent_id\":\"a\",\"runs\":[";
  for (std::size_t r = 0; r < runs; ++r) {
    if (r) out += ",";
    out += "{\"returns\":" + returns_text(n, phase + static_cast<double>(r)) + "}";
  }
  return out + "]}";
}

// The reference result: reads and scores one text alone. It assumes the text is readable, since it
// calls value() unchecked.
std::string one_by_one(const std::string& text, const composite::ScoreConfig& config) {
  auto read = talmoor_core::submission::read_submission_json(text);
  return talmoor_core::score_record::composite_score_json(
      composite::score_agent(read.value(), config));
}

// Sizes far apart, so the batch is scored out of input order.
TEST(ScoreBatch, EveryRecordIsTheSingleCallsInInputOrder) {
  // The runs and lengths are 6×200, 1×30, 2×3, 1×0 and 4×120, so the work per item differs widely.
  // The case with no returns is included.
  std::vector<std::string> texts = {submission(1, 30, 0.1), submission(6, 200, 0.2),
                                    submission(2, 3, 0.3), submission(1, 0, 0.4),
                                    submission(4, 120, 0.5)};
  // With one execution per window, all five items are scored. With two, only the items with 6 and
  // 4 runs are used, since both counts divide evenly into pairs.
  for (std::size_t k : {1u, 2u}) {
    composite::ScoreConfig config = composite::ScoreConfig::for_periods_per_year(52.0);
    config.executions_per_window = k;
    std::vector<std::string> batch = {texts[1], texts[4]};
    if (k == 1) batch = texts;
    auto scored = score_submission_texts(batch, config);
    ASSERT_TRUE(scored.ok());
    ASSERT_EQ(scored.value().size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ(scored.value()[i], one_by_one(batch[i], config)) << "k " << k << " item " << i;
    }
  }
  // An empty batch succeeds with no records.
  auto none = score_submission_texts({}, composite::ScoreConfig{});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
}

TEST(ScoreBatch, TheLowestRefusedItemIsReported) {
  composite::ScoreConfig config;
  config.executions_per_window = 2;
  // Item 1's three runs cannot form pairs, and item 2 is not valid JSON. Reporting index 1 shows
  // the lowest failing index wins over a later unreadable item.
  std::vector<std::string> texts = {submission(2, 10, 0.0), submission(3, 10, 0.0), "{",
                                    submission(1, 10, 0.0)};
  auto scored = score_submission_texts(texts, config);
  ASSERT_FALSE(scored.ok());
  EXPECT_EQ(scored.error().index, 1u);
  // A scoring refusal is reported with unreadable false.
  EXPECT_FALSE(scored.error().unreadable);
  EXPECT_EQ(scored.error().message, "3 runs cannot form complete 2-execution window blocks");

  // Two runs in one window with return lengths 1 and 2.
  texts[1] = "{\"agent_id\":\"a\",\"runs\":[{\"returns\":[1]},{\"returns\":[1,2]}]}";
  scored = score_submission_texts(texts, config);
  ASSERT_FALSE(scored.ok());
  EXPECT_EQ(scored.error().message,
            "execution replicates in one window must have equal return lengths");

  // With windows of one execution, items 0 and 1 score, so the unreadable "{" at index 2 is now
  // the first failure.
  config.executions_per_window = 1;
  scored = score_submission_texts(texts, config);
  ASSERT_FALSE(scored.ok());
  EXPECT_EQ(scored.error().index, 2u);
  EXPECT_TRUE(scored.error().unreadable);
}

}  // namespace

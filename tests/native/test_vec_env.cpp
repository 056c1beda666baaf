/*
 * Tests the batched trading environment from build_vec_env. In each autoreset mode, the record
 * path and the per-lane JSON text path must give identical text. Text copied into a caller buffer
 * must equal str(). Next-step mode must flag pending resets and then clear them. A decision count
 * unequal to the lane count must throw support::Fault, and autoreset labels must round-trip
 * through the parser.
 */
#include "evaluation/vec_env.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/decision.hpp"
#include "support/fault.hpp"

namespace {

namespace vec_env = corvane::vec_env;
using talmoor_protocol::Decision;

// Builds a four-lane batch over three symbols and four days. A failed build is reported by
// EXPECT_TRUE before value() is read.
vec_env::VecTradingEnv make_batch(vec_env::AutoresetMode mode) {
  vec_env::VecEnvArgs args;
  // Seed 4 appears twice, so two lanes start from the same seed.
  args.seeds = {4, 9, 4, 123456789};
  args.n_symbols = 3;
  args.n_days = 4;
  args.window_start = 1;
  auto built = vec_env::build_vec_env(args);
  EXPECT_TRUE(built.ok());
  vec_env::VecTradingEnv vec = std::move(built.value());
  vec.set_autoreset_mode(mode);
  return vec;
}

// Gives each of the four lanes one buy order whose symbol rotates with step. For step 2, lane 0
// buys SYM02 at weight 0.1 and lane 3 buys SYM02 at 0.4.
std::vector<Decision> decisions(int step) {
  std::vector<Decision> out(4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    talmoor_protocol::Order order;
    order.symbol = "SYM0" + std::to_string((i + static_cast<std::size_t>(step)) % 3);
    order.action = talmoor_protocol::Action::kBuy;
    order.target_weight = 0.1 * static_cast<double>(i + 1);
    out[i].orders.push_back(order);
  }
  return out;
}

// The record path (step_batch, then batch_step_json) and the per-lane text
// path (step_batch_json) are two drivers of one state machine; they must
// agree byte for byte in every mode, across episode ends.
TEST(VecEnvTest, RecordAndTextPathsAgree) {
  for (auto mode : {vec_env::AutoresetMode::kNextStep, vec_env::AutoresetMode::kSameStep,
                    vec_env::AutoresetMode::kDisabled}) {
    vec_env::VecTradingEnv by_record = make_batch(mode);
    vec_env::VecTradingEnv by_text = make_batch(mode);
    // Eight steps run past the three-step episode, so both paths are compared across resets.
    for (int step = 0; step < 8; ++step) {
      std::string expected = vec_env::batch_step_json(by_record.step_batch(decisions(step)));
      ASSERT_EQ(by_text.step_batch_json(decisions(step)).str(), expected)
          << vec_env::autoreset_mode_label(mode) << " step " << step;
    }
  }
}

// The text written straight into the caller's buffer must be the one str()
// builds, batch after batch.
TEST(VecEnvTest, LargeBatchCopiesOutTheSameText) {
  vec_env::VecEnvArgs args;
  for (std::uint64_t seed = 0; seed < 61; ++seed) args.seeds.push_back(seed);
  args.n_symbols = 12;
  args.n_days = 40;
  auto built = vec_env::build_vec_env(args);
  ASSERT_TRUE(built.ok());
  vec_env::VecTradingEnv& vec = built.value();
  const std::vector<Decision> holds(args.seeds.size());
  for (int step = 0; step < 25; ++step) {
    const vec_env::BatchJson batch = vec.step_batch_json(holds);
    // Each batch must exceed 64 KiB, so the buffer write is checked on a large text.
    ASSERT_GT(batch.size(), 64u * 1024u);
    std::string copied(batch.size(), '\0');
    batch.write_to(copied.data());
    ASSERT_EQ(copied, batch.str()) << "step " << step;
  }
}

TEST(VecEnvTest, NextStepFlagsAPendingResetAndClearsIt) {
  vec_env::VecTradingEnv vec = make_batch(vec_env::AutoresetMode::kNextStep);
  for (int step = 0; step < 2; ++step) (void)vec.step_batch(decisions(step));
  EXPECT_FALSE(vec.pending_reset(0));
  vec_env::BatchStep last = vec.step_batch(decisions(2));  // the third step ends [1, 4)
  EXPECT_TRUE(last.truncated[0] && vec.pending_reset(0) && vec.pending_reset(3));
  vec_env::BatchStep fresh = vec.step_batch(decisions(3));
  EXPECT_TRUE(fresh.first[0] && !vec.pending_reset(0));
  // On a fresh episode the reported nav equals the observed cash, and no events are carried over.
  EXPECT_EQ(fresh.infos[0].nav, fresh.observations[0].cash);
  EXPECT_TRUE(fresh.infos[0].events.empty());
}

TEST(VecEnvTest, WrongDecisionCountIsAnInternalFault) {
  vec_env::VecTradingEnv vec = make_batch(vec_env::AutoresetMode::kNextStep);
  // Three and five decisions for four lanes: both too few and too many must throw.
  EXPECT_THROW((void)vec.step_batch(std::vector<Decision>(3)), support::Fault);
  EXPECT_THROW((void)vec.step_batch_json(std::vector<Decision>(5)), support::Fault);
}

TEST(VecEnvTest, AutoresetLabels) {
  for (auto mode : {vec_env::AutoresetMode::kNextStep, vec_env::AutoresetMode::kSameStep,
                    vec_env::AutoresetMode::kDisabled}) {
    auto parsed = vec_env::parse_autoreset_mode(vec_env::autoreset_mode_label(mode));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value(), mode);
  }
  // A hyphenated spelling is rejected, and the error names the accepted labels.
  auto bad = vec_env::parse_autoreset_mode("next-step");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "unknown autoreset_mode \"next-step\" (expected next_step | same_step | disabled)");
}

}  // namespace

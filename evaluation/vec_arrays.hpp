#pragma once
// The batched environment's numeric face: one target weight per lane and
// symbol in, structure-of-arrays out. The lanes follow exactly the auto-reset
// state machine of step_batch; each worker writes its lanes' slots of
// caller-owned buffers, so nothing is gathered or copied afterwards.

#include <cstddef>
#include <cstdint>

#include "evaluation/vec_env.hpp"
#include "sim/env_arrays.hpp"

namespace corvane::vec_env {

// Caller-owned outputs for B lanes of S symbols and L = env_arrays::kLookback
// rows. Per lane: closes L x S, shares S, one of each scalar. The final_*
// buffers hold the terminal observation of a lane that was reset within the
// step (has_final set); other lanes get NaN there and a history_len of 0.
struct BatchArraysOut {
  double* closes = nullptr;
  double* shares = nullptr;
  double* cash = nullptr;
  std::int64_t* history_len = nullptr;
  double* rewards = nullptr;
  double* navs = nullptr;
  bool* terminated = nullptr;
  bool* truncated = nullptr;
  bool* first = nullptr;
  bool* has_final = nullptr;
  double* final_closes = nullptr;
  double* final_shares = nullptr;
  double* final_cash = nullptr;
  std::int64_t* final_history_len = nullptr;
};

// The symbol count shared by every lane, or none when lanes differ (which
// the array path cannot represent).
std::optional<std::size_t> common_symbol_count(const VecTradingEnv& vec);

// Steps every lane with its row of `weights` (B x S, row-major, S the common
// symbol count; the caller has checked shape and finiteness).
void step_weights(VecTradingEnv& vec, const double* weights, const BatchArraysOut& out);

// Every lane's current observation (no step), e.g. after reset_batch.
void write_observations(const VecTradingEnv& vec, const BatchArraysOut& out);

}  // namespace corvane::vec_env

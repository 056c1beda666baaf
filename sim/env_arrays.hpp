#pragma once
// The numeric face of a trading environment: a decision given as one target
// weight per symbol, and the observation read as flat arrays. It is the same
// engine as the JSON path: the weights become exactly the decision an agent
// would send, and the arrays hold exactly what the observation shows.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/decision.hpp"
#include "sim/engine.hpp"
#include "sim/env.hpp"

namespace talmoor_sim::env_arrays {

// Rows of the close window, oldest first.
inline constexpr std::size_t kLookback = engine::kHistoryLookback;

// Makes `decision` the decision whose orders are, for every symbol in order,
// {"symbol": s, "action": "buy", "target_weight": weights[i]}. Reuses the
// decision's storage, so a caller that keeps one decision allocates nothing
// after the first step.
void fill_weights_decision(talmoor_protocol::Decision& decision,
                           const std::vector<std::string>& symbols, const double* weights);

// Where one observation is written: closes holds kLookback x n_symbols values
// (row-major, oldest row first), shares n_symbols values.
struct ObservationOut {
  double* closes = nullptr;
  double* shares = nullptr;
  double* cash = nullptr;
  std::int64_t* history_len = nullptr;
};

// The observation the environment would hand out now (the bar of its cursor).
// While fewer than kLookback bars exist, the leading rows repeat the earliest
// available close and history_len counts the real rows; a symbol without
// closes fills its column with NaN.
void write_observation(const env::TradingEnv& env, const ObservationOut& out);

// Each position's value as a fraction of the net asset value, both marked at
// closes_now: out[j] = shares[j] * closes_now[j] / nav, where nav is cash plus
// the values added one by one in symbol order. When nav is not positive (a
// ruined account, or NaN from a symbol without closes) every weight is 0: such
// weights mean nothing, and dividing by that nav would poison them.
void write_position_weights(const double* closes_now, const double* shares, double cash,
                            std::size_t n_symbols, double* out);

}  // namespace talmoor_sim::env_arrays

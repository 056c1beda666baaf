#pragma once
// The multi-agent market's numeric face: its observations as plain arrays,
// holding exactly the numbers the observation records carry, for callers that
// feed them to numeric code rather than to a language model.

#include <cstddef>
#include <cstdint>
#include <span>

#include "markets/market.hpp"

namespace corvane::market {

// Caller-owned outputs for A agents and S symbols; L = richness.lookback.
struct ObservationArraysOut {
  double* closes = nullptr;  // L x S, oldest row first (shared by every agent)
  std::int64_t* history_len = nullptr;  // S: how many rows of each column are real
  double* shares = nullptr;  // A x S
  double* cash = nullptr;    // A
};

// The price window every agent sees, as the observations' close histories:
// each column holds the last min(len, L) values of the symbol's series, oldest
// first; the leading rows repeat its earliest value (NaN for an empty series).
void write_closes_window(std::span<const double> series, std::size_t lookback,
                         std::size_t n_symbols, std::size_t column, double* closes,
                         std::int64_t* history_len);

// The observations of the reset state (initial_observations), as arrays.
void write_initial_arrays(const MarketClearing& market, const ObservationArraysOut& out);
// The observations handed out by the last step, as arrays: read from the
// state the step left (mid_history and the books).
void write_step_arrays(const MarketClearing& market, const ObservationArraysOut& out);

}  // namespace corvane::market

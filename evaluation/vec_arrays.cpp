#include "evaluation/vec_arrays.hpp"

#include <algorithm>
#include <limits>

#include "support/thread_pool.hpp"

namespace corvane::vec_env {
namespace {

namespace env_arrays = talmoor_sim::env_arrays;
using env_arrays::kLookback;
using talmoor_sim::env::TradingEnv;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

env_arrays::ObservationOut lane_slots(const BatchArraysOut& out, std::size_t i, std::size_t s) {
  return {out.closes + i * kLookback * s, out.shares + i * s, out.cash + i, out.history_len + i};
}

env_arrays::ObservationOut final_slots(const BatchArraysOut& out, std::size_t i, std::size_t s) {
  return {out.final_closes + i * kLookback * s, out.final_shares + i * s, out.final_cash + i,
          out.final_history_len + i};
}

void clear_final(const BatchArraysOut& out, std::size_t i, std::size_t s) {
  env_arrays::ObservationOut f = final_slots(out, i, s);
  std::fill(f.closes, f.closes + kLookback * s, kNaN);
  std::fill(f.shares, f.shares + s, kNaN);
  *f.cash = kNaN;
  *f.history_len = 0;
  out.has_final[i] = false;
}

// The lane state machine of VecTradingEnv::step_lane, writing arrays instead
// of observation records. The two must agree bit for bit; the tests compare
// them over every auto-reset mode.
void step_lane(VecTradingEnv& vec, std::size_t i, const double* weights, std::size_t s,
               const BatchArraysOut& out) {
  TradingEnv& env = vec.lane_mut(i);
  const AutoresetMode mode = vec.autoreset_mode();
  clear_final(out, i, s);
  out.first[i] = false;
  if (mode == AutoresetMode::kNextStep && vec.pending_reset(i)) {
    vec.set_pending_reset(i, false);
    env.reset();
    env_arrays::write_observation(env, lane_slots(out, i, s));
    out.rewards[i] = 0.0;
    out.navs[i] = out.cash[i];
    out.terminated[i] = false;
    out.truncated[i] = false;
    out.first[i] = true;
    return;
  }
  // One decision per worker thread, reused: after the first step nothing is
  // allocated for it.
  thread_local talmoor_protocol::Decision decision;
  env_arrays::fill_weights_decision(decision, env.symbols(), weights + i * s);
  const talmoor_sim::env::StepCore step = env.advance(decision);
  const bool terminated = step.nav <= 0.0;
  const bool truncated = step.done;
  out.rewards[i] = step.reward;
  out.navs[i] = step.nav;
  out.terminated[i] = terminated;
  out.truncated[i] = truncated;
  if ((terminated || truncated) && mode == AutoresetMode::kSameStep) {
    env_arrays::write_observation(env, final_slots(out, i, s));
    out.has_final[i] = true;
    env.reset();
    out.first[i] = true;
  } else if ((terminated || truncated) && mode == AutoresetMode::kNextStep) {
    vec.set_pending_reset(i, true);
  }
  env_arrays::write_observation(env, lane_slots(out, i, s));
}

// Lanes are handed to the pool in chunks of a few: a lane step takes about a
// microsecond, which a hand-out per lane would dent. Many chunks per thread
// keep the threads evenly loaded, also when one of them loses its CPU for a
// while to another process.
template <class F>
void for_each_lane(std::size_t lanes, F&& f) {
  const std::size_t chunks = std::min(lanes, support::thread_pool::max_threads() * 16);
  if (chunks <= 1) {
    for (std::size_t i = 0; i < lanes; ++i) f(i);
    return;
  }
  support::thread_pool::parallel_for(chunks, [&](std::size_t c) {
    const std::size_t begin = lanes * c / chunks;
    const std::size_t end = lanes * (c + 1) / chunks;
    for (std::size_t i = begin; i < end; ++i) f(i);
  });
}

}  // namespace

std::optional<std::size_t> common_symbol_count(const VecTradingEnv& vec) {
  if (vec.num_envs() == 0) return std::size_t{0};
  const std::size_t s = vec.lane(0).symbols().size();
  for (std::size_t i = 1; i < vec.num_envs(); ++i) {
    if (vec.lane(i).symbols().size() != s) return std::nullopt;
  }
  return s;
}

void step_weights(VecTradingEnv& vec, const double* weights, const BatchArraysOut& out) {
  const std::size_t s = vec.num_envs() == 0 ? 0 : vec.lane(0).symbols().size();
  for_each_lane(vec.num_envs(), [&](std::size_t i) { step_lane(vec, i, weights, s, out); });
}

void write_observations(const VecTradingEnv& vec, const BatchArraysOut& out) {
  const std::size_t s = vec.num_envs() == 0 ? 0 : vec.lane(0).symbols().size();
  for (std::size_t i = 0; i < vec.num_envs(); ++i) {
    env_arrays::write_observation(vec.lane(i), lane_slots(out, i, s));
  }
}

}  // namespace corvane::vec_env

/*
 * Applies execution noise to one requested weight vector: settings are validated, then a random
 * stream keyed on the seed and step chooses between repeating the previous action and jittering
 * each requested weight. Zero settings skip the stream entirely.
 */
#include "evaluation/exec_noise.hpp"

#include <cmath>

#include "support/float_text.hpp"
#include "support/splitmix64.hpp"

namespace corvane::exec_noise {
namespace {

constexpr std::uint64_t kStepKey = 0x9E3779B97F4A7C15ULL;

std::vector<double> copy_of(std::span<const double> values) {
  return std::vector<double>(values.begin(), values.end());
}

}  // namespace

std::string ExecNoiseError::message() const {
  if (kind == Kind::kDelayProb) {
    return "delay_prob " + support::display_number(value) +
           " is outside the finite range [0, 1]";
  }
  return "slippage_bps " + support::display_number(value) +
         " is negative or not finite";
}

support::Result<std::vector<double>, ExecNoiseError> perturb(std::uint64_t seed,
                                                             std::uint64_t step_index,
                                                             std::span<const double> requested,
                                                             std::span<const double> previous,
                                                             double delay_prob,
                                                             double slippage_bps) {
  // Written as a negated conjunction, so NaN and infinities are refused along with out-of-range
  // values.
  if (!(std::isfinite(delay_prob) && delay_prob >= 0.0 && delay_prob <= 1.0)) {
    return support::err(ExecNoiseError{ExecNoiseError::Kind::kDelayProb, delay_prob});
  }
  if (!(std::isfinite(slippage_bps) && slippage_bps >= 0.0)) {
    return support::err(ExecNoiseError{ExecNoiseError::Kind::kSlippage, slippage_bps});
  }
  // With both settings zero no random draw is made and the request is returned unchanged.
  if (delay_prob == 0.0 && slippage_bps == 0.0) return copy_of(requested);

  // Mixing the step index into the seed with a wrapping multiply gives each step its own stream,
  // independent of any earlier call.
  support::SplitMix64 rng(seed ^ (step_index * kStepKey));
  // No delay draw when delay_prob is 0: the jitter then starts from the
  // stream's first output.
  if (delay_prob > 0.0) {
    double u0 = rng.next_f64();
    if (delay_prob > u0) return copy_of(previous);
  }
  if (slippage_bps == 0.0) return copy_of(requested);

  double s = slippage_bps / 10000.0;
  std::vector<double> realised;
  realised.reserve(requested.size());
  for (double w : requested) {
    double u = rng.next_f64();
    // Each weight is scaled by 1 + (2u - 1)s; with slippage_bps 10, s is 0.001, and u = 0.75 gives
    // a factor of 1.0005.
    realised.push_back((((u + u) + (-1.0)) * s + 1.0) * w);
  }
  return realised;
}

}  // namespace corvane::exec_noise

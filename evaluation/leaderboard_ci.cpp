/*
 * Computes bootstrap confidence intervals for the deflated Sharpe ratio over independent seed
 * runs, and a paired comparison of two strategies over the same seeds. Each entry point validates
 * its inputs in a fixed order, computes a point estimate on all seeds pooled, then draws whole
 * seeds with replacement from one SplitMix64 stream to form replicates. Replicates are evaluated
 * in parallel but their results are scanned in replicate order, so the first failure and the
 * output match a sequential run. Bounds come from linear interpolation in the sorted replicate
 * estimates.
 */
#include "evaluation/leaderboard_ci.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "stats/deflated_sharpe.hpp"
#include "stats/moments.hpp"
#include "support/json_record.hpp"
#include "support/json_writer.hpp"
#include "support/splitmix64.hpp"
#include "support/thread_pool.hpp"

namespace corvane::leaderboard_ci {
namespace {

namespace moments = talmoor_stats::moments;
namespace deflated_sharpe = talmoor_stats::deflated_sharpe;

// The refusal texts for the checks below; each entry point returns the first one that applies.
constexpr const char* kTooFewSeeds = "seed bootstrap requires at least two independent seed units";
constexpr const char* kTooFewReplicates = "n_boot must be at least two";
constexpr const char* kBadAlpha = "alpha must be finite and strictly between zero and one";
constexpr const char* kBadSpread = "trials_sr_std must be finite and nonnegative";
constexpr const char* kBadSeedSeries = "each seed requires at least two finite returns";
constexpr const char* kUnpairedBands = "paired seed bands and per-pair return lengths must match";
constexpr const char* kBadPeriods = "periods_per_year must be finite and positive";
constexpr const char* kNoTrials = "n_trials must be at least one";
constexpr const char* kStatisticNotFinite = "seed-bootstrap statistic is not finite";
constexpr const char* kEstimateNotFinite = "seed-bootstrap estimate is not finite";

support::Err<ConfidenceError> fail(const char* message) {
  return support::err(ConfidenceError{message});
}

// Written so that NaN fails each test: alpha and periods need finite positive values, while a
// spread of zero is allowed.
bool is_valid_alpha(double alpha) { return std::isfinite(alpha) && alpha > 0.0 && alpha < 1.0; }
bool is_valid_spread(double s) { return std::isfinite(s) && !(s < 0.0); }
bool is_valid_periods(double p) { return std::isfinite(p) && p > 0.0; }

// Every seed needs at least two returns, all finite; an empty band passes here, so the seed-count
// checks must run as well.
bool is_valid_seed_band(SeedBand band) {
  for (const std::vector<double>& seed : band) {
    if (seed.size() < 2) return false;
    for (double v : seed) {
      if (!std::isfinite(v)) return false;
    }
  }
  return true;
}

// Pairs match when both bands have the same number of seeds and each seed has equal lengths on
// both sides, so one index and one capacity can serve both bands.
bool pairs_match(SeedBand a, SeedBand b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
  }
  return true;
}

// A replicate usually pools about as many values as the band holds; a larger
// draw grows the buffer once, and later replicates reuse it.
std::size_t total_length(SeedBand band) {
  std::size_t total = 0;
  for (const std::vector<double>& seed : band) total += seed.size();
  return total;
}

// Clears the buffer first, then concatenates the seeds in band order.
void pool_all(SeedBand band, std::vector<double>& out) {
  out.clear();
  for (const std::vector<double>& seed : band) out.insert(out.end(), seed.begin(), seed.end());
}

void append_seed(const std::vector<double>& seed, std::vector<double>& out) {
  out.insert(out.end(), seed.begin(), seed.end());
}

// Room for every replicate up front. A count no vector can hold is reported as
// the out-of-memory condition it is (MemoryError in Python) rather than as a
// length error that names a container method.
void reserve_replicates(std::vector<double>& values, std::uint64_t n_boot) {
  // Checked before reserve, so an oversized count raises bad_alloc instead of the length_error
  // reserve would throw.
  if (n_boot > values.max_size()) throw std::bad_alloc();
  values.reserve(static_cast<std::size_t>(n_boot));
}

// floor(draw * seeds / 2^64): the high word of the 128-bit product.
std::size_t draw_seed_index(support::SplitMix64& rng, std::size_t seeds) {
  __extension__ using Wide = unsigned __int128;
  // Each index stays below seeds: with seeds 3 and a draw of 2^63 the product is 1.5 times 2^64,
  // so the high word is 1.
  Wide product = static_cast<Wide>(rng.next()) * static_cast<Wide>(seeds);
  return static_cast<std::size_t>(product >> 64);
}

// Linear interpolation between neighbouring ranks with q clamped to [0, 1]: for [10, 20, 30, 40]
// and q = 0.5, h is 1.5, i is 1 and j is 2, giving 20 + 10 * 0.5 = 25. An empty span yields 0.
double quantile_of_sorted(std::span<const double> v, double q) {
  if (v.empty()) return 0.0;
  if (v.size() == 1) return v[0];
  q = std::fmax(0.0, std::fmin(q, 1.0));
  double h = static_cast<double>(v.size() - 1) * q;
  double lower = std::floor(h);
  std::size_t i = static_cast<std::size_t>(lower);
  std::size_t j = static_cast<std::size_t>(std::ceil(h));
  return (v[j] - v[i]) * (h - lower) + v[i];
}

const support::RecordFields<DsrCi>& dsr_ci_fields() {
  using support::JsonWriter;
  using support::KeyOrder;
  // Built once on first use and shared by every to_json call for a DsrCi.
  static const support::RecordFields<DsrCi> fields({
      {"point", [](JsonWriter& w, const DsrCi& r, KeyOrder) { w.number(r.point); }},
      {"lo", [](JsonWriter& w, const DsrCi& r, KeyOrder) { w.number(r.lo); }},
      {"hi", [](JsonWriter& w, const DsrCi& r, KeyOrder) { w.number(r.hi); }},
      {"width", [](JsonWriter& w, const DsrCi& r, KeyOrder) { w.number(r.width); }},
      {"confidence", [](JsonWriter& w, const DsrCi& r, KeyOrder) { w.number(r.confidence); }},
      {"n_boot", [](JsonWriter& w, const DsrCi& r, KeyOrder) { w.unsigned_integer(r.n_boot); }},
  });
  return fields;
}

const support::RecordFields<PairedDiff>& paired_diff_fields() {
  using support::JsonWriter;
  using support::KeyOrder;
  static const support::RecordFields<PairedDiff> fields({
      {"point_diff",
       [](JsonWriter& w, const PairedDiff& r, KeyOrder) { w.number(r.point_diff); }},
      {"lo", [](JsonWriter& w, const PairedDiff& r, KeyOrder) { w.number(r.lo); }},
      {"hi", [](JsonWriter& w, const PairedDiff& r, KeyOrder) { w.number(r.hi); }},
      {"p_value", [](JsonWriter& w, const PairedDiff& r, KeyOrder) { w.number(r.p_value); }},
      {"confidence",
       [](JsonWriter& w, const PairedDiff& r, KeyOrder) { w.number(r.confidence); }},
      {"significant",
       [](JsonWriter& w, const PairedDiff& r, KeyOrder) { w.boolean(r.significant); }},
      {"verdict", [](JsonWriter& w, const PairedDiff& r, KeyOrder) { w.string(r.verdict); }},
      {"n_boot",
       [](JsonWriter& w, const PairedDiff& r, KeyOrder) { w.unsigned_integer(r.n_boot); }},
  });
  return fields;
}

}  // namespace

std::uint32_t kernel_trials(std::uint32_t n_trials) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Adds kKernelBaseTrials but saturates at the largest uint32 value instead of wrapping, so a
  // huge n_trials never becomes a small one.
  return n_trials > kMax - kKernelBaseTrials ? kMax : n_trials + kKernelBaseTrials;
}

support::Result<double, ConfidenceError> checked_dsr(Series returns, std::uint32_t n_trials,
                                                     double sr_std) {
  // The spread is checked before n_trials, so with both bad the spread message is returned.
  if (!is_valid_spread(sr_std)) return fail(kBadSpread);
  if (n_trials == 0) return fail(kNoTrials);
  // With a valid spread the only failure left is a non-finite expected maximum.
  auto expected_max = deflated_sharpe::expected_max_sharpe(n_trials, sr_std);
  if (!expected_max.ok()) return fail(kStatisticNotFinite);
  double e = expected_max.value();

  // Every moment and each statistic derived from them is checked, so a non-finite mean, deviation,
  // Sharpe ratio, skewness, kurtosis or v is refused before the probability is computed.
  moments::SeriesMoments m = moments::series_moments(returns);
  double sr = deflated_sharpe::sharpe_ratio(m);
  // v combines the Sharpe ratio with skewness and kurtosis; here it is used only in the finiteness
  // check below.
  double v = (m.kurtosis - 1.0) * 0.25 * sr * sr + (1.0 - m.skewness * sr);
  for (double statistic : {m.mean, m.std_dev, sr, m.skewness, m.kurtosis, v}) {
    if (!std::isfinite(statistic)) return fail(kStatisticNotFinite);
  }
  // Uses the pooled length as the sample size and the expected maximum Sharpe ratio as the
  // benchmark; a non-finite result gets its own message.
  double dsr = deflated_sharpe::probabilistic_sharpe_ratio(m, returns.size(), e);
  if (!std::isfinite(dsr)) return fail(kEstimateNotFinite);
  return dsr;
}

namespace {

// Every replicate's seed draws, replicate by replicate: the one stream is
// read in the order a sequential loop reads it, so the replicates themselves
// can then be evaluated in any order.
std::vector<std::size_t> draw_replicates(std::uint64_t resample_seed, std::uint64_t n_boot,
                                         std::size_t seeds) {
  std::vector<std::size_t> draws;
  // Too many to hold is the same out-of-memory refusal as the replicates' own.
  if (n_boot > draws.max_size() / seeds) throw std::bad_alloc();
  // Draws are laid out replicate-major: replicate r's k-th seed index is draws[r * seeds + k].
  // Callers have already required at least two seeds, so the division above is never by zero.
  draws.resize(static_cast<std::size_t>(n_boot) * seeds);
  support::SplitMix64 rng(resample_seed);
  // Filling sequentially from one stream makes the draws depend only on resample_seed, n_boot and
  // seeds, whatever the thread count.
  for (std::size_t& i : draws) i = draw_seed_index(rng, seeds);
  return draws;
}

// estimate(r, buffers) for every replicate r, on the pool, in replicate
// order; each share of the work reuses its own pooling buffers.
template <class Estimate, class F>
std::vector<Estimate> each_replicate(std::uint64_t n_boot, F&& estimate) {
  const std::size_t n = static_cast<std::size_t>(n_boot);
  std::vector<Estimate> out;
  if (n > out.max_size()) throw std::bad_alloc();
  out.resize(n);
  // Up to four shares per thread, never more shares than replicates; share s covers [n*s/shares,
  // n*(s+1)/shares), so n = 10 with 4 shares splits as [0,2), [2,5), [5,7), [7,10).
  const std::size_t shares = std::min(n, support::thread_pool::max_threads() * 4);
  support::thread_pool::parallel_for(shares, [&](std::size_t share) {
    // Each share owns its two buffers, so pooled values are never shared between threads, and each
    // out[r] is written by exactly one share.
    std::vector<double> a;
    std::vector<double> b;
    for (std::size_t r = n * share / shares; r < n * (share + 1) / shares; ++r) {
      out[r] = estimate(r, a, b);
    }
  });
  return out;
}

}  // namespace

support::Result<DsrCi, ConfidenceError> bootstrap_dsr_ci(SeedBand per_seed_returns,
                                                         std::uint32_t n_trials,
                                                         std::uint64_t n_boot,
                                                         std::uint64_t resample_seed,
                                                         double trials_sr_std,
                                                         double periods_per_year, double alpha) {
  // Checks run in this order and the first failure is returned; series validity is checked after
  // the scalar settings.
  std::size_t seeds = per_seed_returns.size();
  if (seeds < 2) return fail(kTooFewSeeds);
  if (n_boot < 2) return fail(kTooFewReplicates);
  if (!is_valid_alpha(alpha)) return fail(kBadAlpha);
  if (!is_valid_spread(trials_sr_std)) return fail(kBadSpread);
  if (!is_valid_seed_band(per_seed_returns)) return fail(kBadSeedSeries);
  if (!is_valid_periods(periods_per_year)) return fail(kBadPeriods);

  // Converts the annualised trial spread to a per-period one: trials_sr_std 0.5 over 252 periods
  // gives about 0.0315.
  double sr_std = trials_sr_std / std::sqrt(periods_per_year);
  std::vector<double> pooled;
  pooled.reserve(total_length(per_seed_returns));
  pool_all(per_seed_returns, pooled);
  // The point estimate uses every seed once; if it fails, no replicate is drawn.
  auto point = checked_dsr(pooled, n_trials, sr_std);
  if (!point.ok()) return support::err(point.error());

  std::vector<double> estimates;
  // Reserved before drawing, so an impossible n_boot fails as bad_alloc before any work.
  reserve_replicates(estimates, n_boot);
  std::vector<std::size_t> draws = draw_replicates(resample_seed, n_boot, seeds);
  using Replicate = std::optional<support::Result<double, ConfidenceError>>;
  // Each slot is an optional so the vector can be sized before any replicate fills it; each share
  // fills its own range of slots.
  std::vector<Replicate> replicates = each_replicate<Replicate>(
      n_boot, [&](std::size_t r, std::vector<double>& buffer, std::vector<double>&) {
        // A replicate pools seeds whole series drawn with replacement, so one seed may appear
        // several times and the pooled length varies.
        buffer.clear();
        for (std::size_t k = 0; k < seeds; ++k) {
          append_seed(per_seed_returns[draws[r * seeds + k]], buffer);
        }
        return Replicate(checked_dsr(buffer, n_trials, sr_std));
      });
  // The first failing replicate's error, as a sequential loop would stop at it.
  for (Replicate& estimate : replicates) {
    // Scanned in replicate order, so the error returned is the lowest-numbered failing replicate,
    // not whichever thread failed first.
    if (!estimate->ok()) return support::err(estimate->error());
    estimates.push_back(estimate->value());
  }

  std::sort(estimates.begin(), estimates.end());
  // With alpha 0.1 the bounds are the 5% and 95% quantiles of the sorted replicates, reported with
  // confidence 0.9.
  double h = alpha * 0.5;
  double lo = quantile_of_sorted(estimates, h);
  double hi = quantile_of_sorted(estimates, 1.0 - h);
  return DsrCi{point.value(), lo, hi, hi - lo, 1.0 - alpha, n_boot};
}

support::Result<PairedDiff, ConfidenceError> paired_dsr_diff(
    SeedBand a_per_seed_returns, SeedBand b_per_seed_returns, std::uint32_t n_trials,
    double trials_sr_std, double periods_per_year, double alpha, std::uint64_t n_boot,
    std::uint64_t resample_seed) {
  // Band A is fully validated before band B, and pairing is checked only after both bands pass on
  // their own.
  if (a_per_seed_returns.size() < 2) return fail(kTooFewSeeds);
  if (n_boot < 2) return fail(kTooFewReplicates);
  if (!is_valid_alpha(alpha)) return fail(kBadAlpha);
  if (!is_valid_spread(trials_sr_std)) return fail(kBadSpread);
  if (!is_valid_seed_band(a_per_seed_returns)) return fail(kBadSeedSeries);
  if (b_per_seed_returns.size() < 2) return fail(kTooFewSeeds);
  if (!is_valid_seed_band(b_per_seed_returns)) return fail(kBadSeedSeries);
  if (!pairs_match(a_per_seed_returns, b_per_seed_returns)) return fail(kUnpairedBands);
  if (!is_valid_periods(periods_per_year)) return fail(kBadPeriods);

  std::size_t seeds = a_per_seed_returns.size();
  double sr_std = trials_sr_std / std::sqrt(periods_per_year);
  // Matching pairs mean band B has the same total length, so one capacity serves both buffers.
  std::size_t capacity = total_length(a_per_seed_returns);
  std::vector<double> a_pooled;
  std::vector<double> b_pooled;
  a_pooled.reserve(capacity);
  b_pooled.reserve(capacity);
  pool_all(a_per_seed_returns, a_pooled);
  pool_all(b_per_seed_returns, b_pooled);
  auto a_point = checked_dsr(a_pooled, n_trials, sr_std);
  if (!a_point.ok()) return support::err(a_point.error());
  auto b_point = checked_dsr(b_pooled, n_trials, sr_std);
  if (!b_point.ok()) return support::err(b_point.error());
  // Positive means A has the higher deflated Sharpe ratio on the full pool.
  double point_diff = a_point.value() - b_point.value();

  std::vector<double> diffs;
  reserve_replicates(diffs, n_boot);
  std::uint64_t at_most_zero = 0;
  std::uint64_t at_least_zero = 0;
  std::vector<std::size_t> draws = draw_replicates(resample_seed, n_boot, seeds);
  using Replicate = std::optional<support::Result<double, ConfidenceError>>;
  std::vector<Replicate> replicates = each_replicate<Replicate>(
      n_boot, [&](std::size_t r, std::vector<double>& a, std::vector<double>& b) {
        a.clear();
        b.clear();
        for (std::size_t k = 0; k < seeds; ++k) {
          // The same seed index goes into both buffers, so each replicate keeps A and B paired on
          // identical seeds.
          std::size_t i = draws[r * seeds + k];
          append_seed(a_per_seed_returns[i], a);
          append_seed(b_per_seed_returns[i], b);
        }
        // A is evaluated before B, so a replicate where both fail reports A's error.
        auto a_dsr = checked_dsr(a, n_trials, sr_std);
        if (!a_dsr.ok()) return Replicate(support::err(a_dsr.error()));
        auto b_dsr = checked_dsr(b, n_trials, sr_std);
        if (!b_dsr.ok()) return Replicate(support::err(b_dsr.error()));
        return Replicate(a_dsr.value() - b_dsr.value());
      });
  // The first failing replicate's error, as a sequential loop would stop at it.
  for (Replicate& replicate : replicates) {
    if (!replicate->ok()) return support::err(replicate->error());
    double d = replicate->value();
    // A difference of exactly zero counts on both sides.
    if (d <= 0.0) ++at_most_zero;
    if (d >= 0.0) ++at_least_zero;
    diffs.push_back(d);
  }

  std::sort(diffs.begin(), diffs.end());
  double h = alpha * 0.5;
  PairedDiff out;
  out.point_diff = point_diff;
  out.lo = quantile_of_sorted(diffs, h);
  out.hi = quantile_of_sorted(diffs, 1.0 - h);
  double fewer_side = static_cast<double>(std::min(at_least_zero, at_most_zero));
  // Two-sided p-value from the smaller tail count: 100 replicates with 3 at or below zero and 97
  // at or above give 2 * 3 / 100 = 0.06. The cap at 1 matters when all differences are zero, since
  // both counts then equal n_boot.
  out.p_value = std::fmin(2.0 * fewer_side / static_cast<double>(n_boot), 1.0);
  out.confidence = 1.0 - alpha;
  // Significant only when the interval excludes zero; an interval that touches zero is tied.
  out.significant = out.hi < 0.0 || out.lo > 0.0;
  out.verdict = std::string(verdict_for(out.significant, point_diff));
  out.n_boot = n_boot;
  return out;
}

// Sorts a copy, so the caller's values keep their order.
double quantile(std::span<const double> values, double q) {
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  return quantile_of_sorted(sorted, q);
}

std::string_view verdict_for(bool significant, double point_diff) {
  // For a significant result, a_better requires a positive point_diff; zero or negative gives
  // b_better.
  if (!significant) return "tied";
  return point_diff > 0.0 ? "a_better" : "b_better";
}

// Writes the fields through the dsr_ci_fields table into a fresh string.
std::string to_json(const DsrCi& ci) {
  std::string out;
  support::JsonWriter w(out);
  dsr_ci_fields().write(w, ci, support::KeyOrder::kDeclared);
  return out;
}

std::string to_json(const PairedDiff& diff) {
  std::string out;
  support::JsonWriter w(out);
  paired_diff_fields().write(w, diff, support::KeyOrder::kDeclared);
  return out;
}

}  // namespace corvane::leaderboard_ci

/*
 * Tests the statistics routines, mostly by exact equality, so the order of floating-point
 * operations is part of what is checked. Covered are error display texts; moments, downside
 * deviation and Sortino on empty, single, constant and non-finite series; normal CDF and inverse
 * CDF exact values and region boundaries; and the deflated Sharpe ratio with its validation order.
 * The rest are lane-wise moment passes matched bit for bit against a plain reference, the
 * stationary bootstrap's draw order and pinned p-value and interval, and selection robustness. The
 * reference tables kScipyMoments, kScipyNormCdf and kScipyNormPpf come from the included .inc
 * file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "stats/deflated_sharpe.hpp"
#include "stats/moment_passes.hpp"
#include "stats/moments.hpp"
#include "stats/selection.hpp"
#include "stats/significance.hpp"
#include "stats/validation.hpp"
#include "support/splitmix64.hpp"

namespace {

namespace moments = talmoor_stats::moments;
namespace ds = talmoor_stats::deflated_sharpe;
namespace sig = talmoor_stats::significance;
using talmoor_stats::selection::selection_robustness;
using talmoor_stats::validation::StatisticalError;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

#include "tests/native/stats_reference_table.inc"

// Fingerprints of the two bootstraps on a fixed series; computed once from
// this implementation after checking it, they change only if the draw order or
// an operation order changes.
constexpr double kPinnedPvalue = 0.0014992503748125937;
constexpr sig::DsrInterval kPinnedInterval{0.8683961049429607, 0.0785715898959468,
                                           0.7039072378555243, 0.980479891345199};

// Maps success to "<ok>", so comparing against an expected message fails with readable output
// instead of calling error() on a success.
template <class T>
std::string error_text(const support::Result<T, StatisticalError>& r) {
  return r.ok() ? std::string("<ok>") : r.error().display();
}

TEST(StatsErrorTest, DisplayTexts) {
  EXPECT_EQ(StatisticalError::non_finite_observation(3).display(), "observation 3 must be finite");
  EXPECT_EQ(StatisticalError::invalid_parameter("n_boot", "must be positive").display(),
            "n_boot must be positive");
  EXPECT_EQ(StatisticalError::insufficient_observations(2, 0).display(),
            "at least 2 observations are required, got 0");
  EXPECT_EQ(StatisticalError::non_finite_statistic("Sharpe ratio").display(),
            "Sharpe ratio is not finite");
}

// Fewer than two values, or a constant series, give 0 for spread-based results, and kurtosis takes
// the neutral value 3. The mean of an empty series is 0.
TEST(StatsMomentsTest, DegenerateSeriesGiveNeutralValues) {
  std::vector<double> empty;
  std::vector<double> one{0.7};
  EXPECT_EQ(moments::mean(empty), 0.0);
  EXPECT_EQ(moments::mean(one), 0.7);
  for (double v : {moments::variance(one), moments::std_dev(one), ds::sharpe_ratio(one),
                   ds::probabilistic_sharpe_ratio(one, 0.0), moments::skewness(one),
                   moments::downside_deviation(one, 0.0)}) {
    EXPECT_EQ(v, 0.0);
  }
  EXPECT_EQ(moments::kurtosis(one), 3.0);
  EXPECT_EQ(moments::kurtosis(empty), 3.0);

  std::vector<double> halves(4, 0.5);
  EXPECT_EQ(moments::variance(halves), 0.0);
  EXPECT_EQ(moments::skewness(halves), 0.0);
  EXPECT_EQ(moments::kurtosis(halves), 3.0);
  EXPECT_EQ(ds::sharpe_ratio(halves), 0.0);
}

// 0.1 has no exact binary form, so three of them do not average to 0.1 and
// the spread is tiny but not zero; no tolerance may hide that.
TEST(StatsMomentsTest, ThreeTenthsAreNotAConstantSeries) {
  std::vector<double> x(3, 0.1);
  EXPECT_EQ(moments::sum(x), 0.30000000000000004);
  EXPECT_EQ(moments::mean(x), 0.10000000000000002);
  EXPECT_EQ(moments::variance(x), 2.8888949165808538e-34);
  // A spread near 1.7e-17 turns a mean of about 0.1 into a Sharpe ratio of about 5.9e15.
  EXPECT_EQ(ds::sharpe_ratio(x), 5883477916184627.0);
}

// The sum starts from -0.0, so a run of negative zeros, or no values at all, sums to negative
// zero.
TEST(StatsMomentsTest, SumStartsFromNegativeZero) {
  std::vector<double> zeros{-0.0, -0.0};
  EXPECT_TRUE(std::signbit(moments::sum(zeros)));
  EXPECT_TRUE(std::signbit(moments::sum({})));
}

TEST(StatsMomentsTest, SkewnessAndKurtosisMatchScipy) {
  for (const MomentCase& c : kScipyMoments) {
    // The tolerance is relative, 1e-12 of the reference value.
    EXPECT_NEAR(moments::skewness(c.x), c.skewness, 1e-12 * std::fabs(c.skewness)) << c.x[0];
    EXPECT_NEAR(moments::kurtosis(c.x), c.kurtosis, 1e-12 * std::fabs(c.kurtosis)) << c.x[0];
    moments::SeriesMoments m = moments::series_moments(c.x);
    // The combined series_moments must give exactly what the separate functions give.
    EXPECT_EQ(m.skewness, moments::skewness(c.x));
    EXPECT_EQ(m.kurtosis, moments::kurtosis(c.x));
    EXPECT_EQ(m.std_dev, moments::std_dev(c.x));
  }
}

TEST(StatsMomentsTest, SortinoAndDownsideDeviation) {
  std::vector<double> above{0.01, 0.02, 0.03};
  EXPECT_FALSE(moments::sortino_ratio(above, 0.0).has_value());
  EXPECT_EQ(moments::downside_deviation(above, 0.0), 0.0);
  std::vector<double> x{0.02, -0.01, 0.03, -0.02};
  // Downside squares 0.0001 and 0.0004 over four values.
  EXPECT_EQ(moments::downside_deviation(x, 0.0), std::sqrt((0.0001 + 0.0004) / 4.0));
  ASSERT_TRUE(moments::sortino_ratio(x, 0.0).has_value());
  EXPECT_EQ(*moments::sortino_ratio(x, 0.0), moments::mean(x) / std::sqrt((0.0001 + 0.0004) / 4.0));
  // Sortino is absent for an empty series, a single value, or any non-finite value. Downside
  // deviation instead propagates a NaN, ignores +inf (it is above the target), and gives inf for
  // -inf.
  for (auto series : {std::vector<double>{}, std::vector<double>{-0.1},
                      std::vector<double>{-0.1, kNaN}, std::vector<double>{-0.1, kInf}}) {
    EXPECT_FALSE(moments::sortino_ratio(series, 0.0).has_value()) << series.size();
  }
  EXPECT_TRUE(std::isnan(moments::downside_deviation(std::vector<double>{0.1, kNaN}, 0.0)));
  EXPECT_EQ(moments::downside_deviation(std::vector<double>{kInf, 0.1}, 0.0), 0.0);
  EXPECT_EQ(moments::downside_deviation(std::vector<double>{-kInf, 0.1}, 0.0), kInf);
  // A non-finite target also makes Sortino absent.
  EXPECT_FALSE(moments::sortino_ratio(x, kNaN).has_value());
  EXPECT_FALSE(moments::sortino_ratio(x, kInf).has_value());
}

TEST(StatsNormalTest, ExactValues) {
  // norm_cdf is an approximation whose value at zero is 0.5000000005 rather than 0.5, for either
  // sign of zero. Inputs of 0 or below and 1 or above saturate to ∓inf, and NaN passes through.
  EXPECT_EQ(moments::norm_cdf(0.0), 0.5000000005);
  EXPECT_EQ(moments::norm_cdf(-0.0), 0.5000000005);
  EXPECT_EQ(moments::norm_cdf(1.0), 0.8413447361676363);
  EXPECT_EQ(moments::norm_cdf(-1.0), 0.15865526383236372);
  EXPECT_EQ(moments::norm_ppf(0.5), 0.0);
  EXPECT_EQ(moments::norm_ppf(0.0), -kInf);
  EXPECT_EQ(moments::norm_ppf(-1.0), -kInf);
  EXPECT_EQ(moments::norm_ppf(1.0), kInf);
  EXPECT_EQ(moments::norm_ppf(2.0), kInf);
  EXPECT_TRUE(std::isnan(moments::norm_ppf(kNaN)));
}

// Both boundaries belong to the central region: they must give the central
// expression's value, which differs from the tail expression's there.
TEST(StatsNormalTest, RegionBoundariesAreCentral) {
  // The central rational expression in q = p - 0.5, restated so the boundaries can be compared
  // exactly.
  auto central = [](double p) {
    double q = p - 0.5;
    double r = q * q;
    return (((((-39.69683028665376 * r + 220.9460984245205) * r - 275.9285104469687) * r +
              138.357751867269) * r - 30.66479806614716) * r + 2.506628277459239) * q /
           (((((-54.47609879822406 * r + 161.5858368580409) * r - 155.6989798598866) * r +
              66.80131188771972) * r - 13.28068155288572) * r + 1.0);
  };
  EXPECT_EQ(moments::norm_ppf(0.02425), central(0.02425));
  EXPECT_EQ(moments::norm_ppf(0.97575), central(0.97575));
  // Just below the lower boundary the tail expression is used, so the result differs from the
  // central one.
  EXPECT_NE(moments::norm_ppf(std::nextafter(0.02425, 0.0)), central(std::nextafter(0.02425, 0.0)));
}

TEST(StatsNormalTest, MatchesScipy) {
  for (const CdfCase& c : kScipyNormCdf) {
    // CDF uses an absolute tolerance of 1.5e-7, and the inverse a relative one of 1.2e-9.
    EXPECT_NEAR(moments::norm_cdf(c.z), c.expected, 1.5e-7) << c.z;
  }
  for (const PpfCase& c : kScipyNormPpf) {
    EXPECT_NEAR(moments::norm_ppf(c.p), c.expected, 1.2e-9 * std::fabs(c.expected)) << c.p;
  }
}

TEST(StatsDeflatedSharpeTest, ExpectedMaxSharpe) {
  // One or zero trials, or a spread of zero of either sign, give an expected maximum of 0. A
  // negative or non-finite spread is refused.
  EXPECT_EQ(ds::expected_max_sharpe(1, 0.5).value(), 0.0);
  EXPECT_EQ(ds::expected_max_sharpe(0, 0.5).value(), 0.0);
  EXPECT_EQ(ds::expected_max_sharpe(10, 0.0).value(), 0.0);
  EXPECT_EQ(ds::expected_max_sharpe(10, -0.0).value(), 0.0);
  for (double bad : {-1.0, kNaN, kInf, -kInf}) {
    EXPECT_EQ(error_text(ds::expected_max_sharpe(10, bad)),
              "trials_sr_std must be finite and non-negative")
        << bad;
  }
  // Grows with the number of trials, in proportion to the spread.
  double e10 = ds::expected_max_sharpe(10, 1.0).value();
  EXPECT_GT(ds::expected_max_sharpe(100, 1.0).value(), e10);
  // Doubling the spread doubles the result exactly, bit for bit.
  EXPECT_EQ(ds::expected_max_sharpe(10, 2.0).value(), 2.0 * e10);
  EXPECT_NEAR(e10, 1.5745, 1e-3);
  // The largest 32-bit trial count is accepted.
  EXPECT_TRUE(ds::expected_max_sharpe(4294967295u, 1.0).ok());
}

TEST(StatsDeflatedSharpeTest, ChecksInOrder) {
  std::vector<double> nan_at_3{0.1, 0.2, 0.3, kNaN, 0.5};
  std::vector<double> fine{0.01, -0.02, 0.03, 0.015};
  struct Case {
    std::vector<double> x;
    double null_mean;
    double sr_std;
    const char* text;
  };
  // Validation order: observations first, even with every parameter bad, then null mean, then
  // spread. Then come overflow checks on the benchmark (null mean plus expected maximum), on the
  // mean, and on the standard deviation. In the mean case, 1e308 - 1e308 = 0, then two more 1e308
  // additions reach inf. In the standard deviation case, deviations of 1e200 overflow when
  // squared.
  for (const Case& c : std::vector<Case>{
           {nan_at_3, kNaN, -1.0, "observation 3 must be finite"},
           {{kInf}, 0.0, 0.1, "observation 0 must be finite"},
           {fine, kNaN, -1.0, "null_mean_sharpe must be finite"},
           {fine, kInf, 0.1, "null_mean_sharpe must be finite"},
           {fine, 0.0, -1.0, "trials_sr_std must be finite and non-negative"},
           {fine, 1e308, 1e308, "deflation benchmark is not finite"},
           {{1e308, -1e308, 1e308, 1e308}, 0.0, 0.1, "return mean is not finite"},
           {{1e200, -1e200}, 0.0, 0.1, "return standard deviation is not finite"},
       }) {
    EXPECT_EQ(error_text(ds::deflated_sharpe_ratio_against_null(c.x, 10, c.null_mean, c.sr_std)),
              c.text);
  }
  // A single value or an empty series gives 0 rather than an error.
  EXPECT_EQ(ds::deflated_sharpe_ratio_against_null(std::vector<double>{0.4}, 10, 0.0, 0.1).value(),
            0.0);
  EXPECT_EQ(ds::deflated_sharpe_ratio_against_null({}, 10, 0.0, 0.1).value(), 0.0);
}

TEST(StatsDeflatedSharpeTest, ConstantSeriesIsCdfOfScaledBenchmark) {
  std::vector<double> halves(5, 0.5);
  double e = ds::expected_max_sharpe(20, 0.1).value();
  double b = 0.05 + e;
  // For a constant series of five values, the result is Φ(-sqrt(n - 1) · b) with b the null mean
  // plus the expected maximum; sqrt(4) reflects n = 5.
  EXPECT_EQ(ds::deflated_sharpe_ratio_against_null(halves, 20, 0.05, 0.1).value(),
            moments::norm_cdf(-(std::sqrt(4.0) * b)));
}

// With a zero null mean and at least two trials the deflated ratio is the
// lenient PSR against the expected maximum, bit for bit.
TEST(StatsDeflatedSharpeTest, AgreesWithPsrAgainstExpectedMaximum) {
  for (const MomentCase& c : kScipyMoments) {
    double e = ds::expected_max_sharpe(50, 0.03).value();
    EXPECT_EQ(ds::deflated_sharpe_ratio_against_null(c.x, 50, 0.0, 0.03).value(),
              ds::probabilistic_sharpe_ratio(c.x, e));
  }
  std::vector<double> positive{0.01, 0.02, 0.015, -0.005, 0.012};
  double psr = ds::probabilistic_sharpe_ratio(positive, 0.0);
  EXPECT_GT(psr, 0.5);
  // A positive series has PSR above one half, and deflating against 1000 trials with spread 0.5
  // lowers it.
  EXPECT_LT(ds::deflated_sharpe_ratio_against_null(positive, 1000, 0.0, 0.5).value(), psr);
}

// The entry for a checked series with its sum given is the same function.
TEST(StatsDeflatedSharpeTest, OfFiniteWithItsSumIsBitIdentical) {
  for (const MomentCase& c : kScipyMoments) {
    // The null means 0, 0.02 and -1e300 include a case large enough to test error agreement as
    // well as values.
    for (double null_mean : {0.0, 0.02, -1e300}) {
      auto whole = ds::deflated_sharpe_ratio_against_null(c.x, 50, null_mean, 0.03);
      auto given =
          ds::deflated_sharpe_ratio_of_finite(c.x, moments::sum(c.x), 50, null_mean, 0.03);
      ASSERT_EQ(whole.ok(), given.ok());
      if (whole.ok()) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(whole.value()),
                  std::bit_cast<std::uint64_t>(given.value()));
      } else {
        EXPECT_EQ(error_text(whole), error_text(given));
      }
    }
    // series_moments with a precomputed sum must match the version that sums itself.
    double kurtosis = moments::series_moments(c.x, moments::sum(c.x)).kurtosis;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(moments::series_moments(c.x).kurtosis),
              std::bit_cast<std::uint64_t>(kurtosis));
  }
}

// The moments of a series as plainly written: a reference for the passes
// that take several series side by side.
moments::SeriesMoments reference_moments(const std::vector<double>& x) {
  // Starts with kurtosis 3 and all else 0. It returns early for fewer than two values, or for a
  // zero population variance, leaving skewness 0 and kurtosis 3.
  moments::SeriesMoments m{0.0, 0.0, 0.0, 0.0, 0.0, 3.0};
  double n = static_cast<double>(x.size());
  double sum = -0.0;
  for (double v : x) sum += v;
  if (!x.empty()) m.mean = sum / n;
  if (x.size() < 2) return m;
  double ss = -0.0;
  for (double v : x) ss += (v - m.mean) * (v - m.mean);
  // The sample variance divides by n - 1, while m2 divides by n; skewness and kurtosis standardise
  // by sqrt(m2).
  m.sample_variance = ss / (n - 1.0);
  m.std_dev = std::sqrt(m.sample_variance);
  m.m2 = ss / n;
  if (m.m2 == 0.0) return m;
  double s = std::sqrt(m.m2);
  double cubes = -0.0;
  double fourths = -0.0;
  for (double v : x) {
    double z = (v - m.mean) / s;
    cubes += z * z * z;
    fourths += (z * z) * (z * z);
  }
  m.skewness = cubes / n;
  m.kurtosis = fourths / n;
  return m;
}

// Comparing bit patterns catches differences == misses, such as the sign of zero.
std::vector<std::uint64_t> bits_of(const moments::SeriesMoments& m) {
  return {std::bit_cast<std::uint64_t>(m.mean),     std::bit_cast<std::uint64_t>(m.sample_variance),
          std::bit_cast<std::uint64_t>(m.std_dev),  std::bit_cast<std::uint64_t>(m.m2),
          std::bit_cast<std::uint64_t>(m.skewness), std::bit_cast<std::uint64_t>(m.kurtosis)};
}

// Four series side by side, one of them constant (its lane divides by a zero
// spread while the others do not), give each series' own moments bit for bit.
TEST(StatsMomentsTest, SeriesSideBySideMatchEachAlone) {
  support::SplitMix64 rng(11);
  // The lengths include 1 and 2 to exercise early exits. The lanes hold small centred noise, a
  // constant, large offset values, and tiny skewed values.
  for (std::size_t n : {1u, 2u, 3u, 5u, 17u, 252u}) {
    std::vector<std::vector<double>> series(4, std::vector<double>(n));
    for (std::size_t k = 0; k < n; ++k) {
      series[0][k] = (rng.next_f64() - 0.5) * 0.02;
      series[1][k] = 0.25;
      series[2][k] = (rng.next_f64() - 0.3) * 1e6;
      series[3][k] = std::pow(rng.next_f64(), 8.0) * 1e-8;
    }
    std::vector<moments::Lanes<4>> lanes(n);
    for (std::size_t k = 0; k < n; ++k) {
      // Lane r of element k holds series r's value k.
      for (std::size_t r = 0; r < 4; ++r) lanes[k].v[r] = series[r][k];
    }
    std::array<moments::SeriesMoments, 4> out;
    std::span<const moments::Lanes<4>> values = lanes;
    moments::passes::series_moments(values, moments::passes::sum(values), std::span(out));
    for (std::size_t r = 0; r < 4; ++r) {
      EXPECT_EQ(bits_of(out[r]), bits_of(reference_moments(series[r]))) << n << " " << r;
      EXPECT_EQ(bits_of(out[r]), bits_of(moments::series_moments(series[r]))) << n << " " << r;
    }
  }
}

// The p-value's stream with block_prob 1: every element is a fresh index, and
// each element's jump decision is drawn before the next index.
TEST(StatsBootstrapTest, ResampleDrawOrder) {
  std::vector<double> x{0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  const std::size_t n = x.size();
  support::SplitMix64 rng(99);
  std::vector<double> out;
  sig::stationary_resample(x, rng, 1.0, out);
  support::SplitMix64 ref(99);
  for (std::size_t k = 0; k < n; ++k) {
    // Each index is floor(u · n) from a uniform double.
    double expected = std::floor(ref.next_f64() * static_cast<double>(n));
    EXPECT_EQ(out[k], expected) << k;
    ref.next();  // the decision, always a jump
  }
  ref.next();  // the jump after the last element still draws its index
  EXPECT_EQ(rng.state, ref.state);  // 1 + 2n draws

  // With a negligible jump probability the resample is one wrapped block of
  // n + 1 draws.
  support::SplitMix64 block_rng(5);
  // With a vanishing jump probability, every decision keeps the block. That is one start draw plus
  // n decisions, and indices wrap modulo n.
  sig::stationary_resample(x, block_rng, 1e-300, out);
  support::SplitMix64 block_ref(5);
  std::size_t start = static_cast<std::size_t>(block_ref.next_f64() * static_cast<double>(n));
  for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(out[k], static_cast<double>((start + k) % n));
  for (std::size_t k = 0; k < n; ++k) block_ref.next();
  EXPECT_EQ(block_rng.state, block_ref.state);
}

TEST(StatsBootstrapTest, NextIndexStaysBelowLength) {
  support::SplitMix64 rng(1);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(sig::next_index(rng, 3), 3u);
  // With length 1 the index is always 0.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(sig::next_index(rng, 1), 0u);
}

TEST(StatsBootstrapTest, PvalueChecksInOrder) {
  struct Case {
    std::vector<double> x;
    std::size_t n_boot;
    double block_prob;
    const char* text;
  };
  std::vector<double> fine{0.01, 0.02, -0.01};
  // Finiteness is checked before the count: {0.1, NaN} reports the NaN, while {} and {0.1} report
  // too few values. Then come n_boot and block_prob in (0, 1], where 1.0000000000000002 is the
  // next double above 1, and finally the observed mean's overflow.
  for (const Case& c : std::vector<Case>{
           {{}, 0, 0.0, "at least 2 observations are required, got 0"},
           {{0.1, kNaN}, 0, 0.0, "observation 1 must be finite"},
           {{0.1}, 0, 0.0, "at least 2 observations are required, got 1"},
           {fine, 0, 0.0, "n_boot must be positive"},
           {fine, 10, 0.0, "block_prob must be finite and in (0, 1]"},
           {fine, 10, -0.5, "block_prob must be finite and in (0, 1]"},
           {fine, 10, 1.0000000000000002, "block_prob must be finite and in (0, 1]"},
           {fine, 10, kNaN, "block_prob must be finite and in (0, 1]"},
           {{1e308, 1e308}, 10, 0.5, "observed mean is not finite"},
       }) {
    EXPECT_EQ(error_text(sig::bootstrap_pvalue(c.x, 7, c.n_boot, c.block_prob)), c.text);
  }
}

TEST(StatsBootstrapTest, PvalueValues) {
  for (std::uint64_t seed : {0ull, 1ull, 12345ull}) {
    // A zero or negative mean gives a p-value of 1 for every seed.
    EXPECT_EQ(sig::bootstrap_pvalue(std::vector<double>{0.01, -0.01}, seed, 100, 0.1).value(), 1.0);
    EXPECT_EQ(sig::bootstrap_pvalue(std::vector<double>{-0.01, -0.02}, seed, 100, 0.1).value(),
              1.0);
  }
  // Every centred deviation of three 0.1s is slightly negative, so no
  // resample is extreme: the floor 1 / (n_boot + 1).
  EXPECT_EQ(sig::bootstrap_pvalue(std::vector<double>(3, 0.1), 3, 99, 0.5).value(), 0.01);
  EXPECT_EQ(sig::bootstrap_pvalue(std::vector<double>(3, 0.1), 3, 99, 1.0).value(), 0.01);

  std::vector<double> x{0.012, -0.004, 0.007, 0.001, -0.009, 0.015, 0.003, -0.002, 0.006, 0.004};
  double p = sig::bootstrap_pvalue(x, 1537679398, 2000, 0.1).value();
  EXPECT_GE(p, 1.0 / 2001.0);
  EXPECT_LE(p, 1.0);
  // The same seed repeats the value exactly; the next seed changes it.
  EXPECT_EQ(sig::bootstrap_pvalue(x, 1537679398, 2000, 0.1).value(), p);
  EXPECT_NE(sig::bootstrap_pvalue(x, 1537679399, 2000, 0.1).value(), p);
  EXPECT_EQ(p, kPinnedPvalue);
}

TEST(StatsBootstrapTest, IntervalChecksInOrder) {
  struct Case {
    std::vector<double> x;
    double null_mean, sr_std, block_prob, ci;
    std::size_t n_boot;
    const char* text;
  };
  std::vector<double> fine{0.01, 0.02, -0.01, 0.005};
  // Unlike the p-value, this interval checks observations first, then every parameter (null mean,
  // spread, block_prob, ci), and only then the count and n_boot. The final check is the overflow
  // of the standard deviation.
  for (const Case& c : std::vector<Case>{
           {{0.1, kNaN}, kNaN, -1.0, 0.0, 2.0, 0, "observation 1 must be finite"},
           {{}, kNaN, 0.1, 0.1, 0.9, 10, "null_mean_sharpe must be finite"},
           {{}, 0.0, kNaN, 0.1, 0.9, 10, "trials_sr_std must be finite and non-negative"},
           {{}, 0.0, 0.1, 0.0, 0.9, 10, "block_prob must be finite and in (0, 1]"},
           {{}, 0.0, 0.1, 0.1, 1.5, 10, "ci must be finite and in [0, 1]"},
           {{}, 0.0, 0.1, 0.1, kNaN, 10, "ci must be finite and in [0, 1]"},
           {{}, 0.0, 0.1, 0.1, 0.9, 0, "at least 2 observations are required, got 0"},
           {{0.1}, 0.0, 0.1, 0.1, 0.9, 0, "at least 2 observations are required, got 1"},
           {fine, 0.0, 0.1, 0.1, 0.9, 0, "n_boot must be positive"},
           {{1e200, -1e200}, 0.0, 0.1, 0.1, 0.9, 10, "return standard deviation is not finite"},
       }) {
    EXPECT_EQ(error_text(sig::bootstrap_dsr_ci_against_null(c.x, 10, 7, c.n_boot, c.null_mean,
                                                             c.sr_std, c.block_prob, c.ci)),
              c.text);
  }
}

TEST(StatsBootstrapTest, IntervalValues) {
  std::vector<double> x{0.012, -0.004, 0.007, 0.001, -0.009, 0.015, 0.003, -0.002, 0.006, 0.004};
  auto ci = sig::bootstrap_dsr_ci_against_null(x, 50, 1537679398, 2000, 0.0, 0.03, 0.1, 0.9);
  ASSERT_TRUE(ci.ok());
  const sig::DsrInterval& r = ci.value();
  // The point estimate is the plain deflated ratio, which does not depend on the seed; only lo and
  // hi move with it.
  EXPECT_EQ(r.point, ds::deflated_sharpe_ratio_against_null(x, 50, 0.0, 0.03).value());
  EXPECT_LE(r.lo, r.hi);
  EXPECT_GT(r.se, 0.0);
  EXPECT_EQ(r.point, kPinnedInterval.point);
  EXPECT_EQ(r.se, kPinnedInterval.se);
  EXPECT_EQ(r.lo, kPinnedInterval.lo);
  EXPECT_EQ(r.hi, kPinnedInterval.hi);

  auto other = sig::bootstrap_dsr_ci_against_null(x, 50, 1537679399, 2000, 0.0, 0.03, 0.1, 0.9);
  EXPECT_EQ(other.value().point, r.point);
  EXPECT_NE(other.value().lo, r.lo);

  // ci = 1: the extreme replicates; ci = 0: the two middle ones, in order.
  auto full = sig::bootstrap_dsr_ci_against_null(x, 50, 3, 20, 0.0, 0.03, 1.0, 1.0).value();
  auto none = sig::bootstrap_dsr_ci_against_null(x, 50, 3, 20, 0.0, 0.03, 1.0, 0.0).value();
  EXPECT_LE(full.lo, none.lo);
  EXPECT_LE(none.lo, none.hi);
  EXPECT_LE(none.hi, full.hi);
  std::vector<double> reps;
  // The interval's stream starts from the seed XORed with this constant, so the test rebuilds it
  // the same way.
  support::SplitMix64 rng(3 ^ 0x0DEF1A7ED5B007C1ULL);
  std::vector<double> buf;
  for (int b = 0; b < 20; ++b) {
    sig::stationary_resample(x, rng, 1.0, buf);
    reps.push_back(ds::deflated_sharpe_ratio_against_null(buf, 50, 0.0, 0.03).value());
  }
  std::sort(reps.begin(), reps.end());
  EXPECT_EQ(full.lo, reps.front());
  EXPECT_EQ(full.hi, reps.back());
  EXPECT_EQ(none.lo, reps[9]);
  EXPECT_EQ(none.hi, reps[10]);
}

// Replicates are scored a group at a time (one at a time for a long series);
// replicate by replicate from one stream, as plainly written, gives the same
// interval for any count of them.
TEST(StatsBootstrapTest, IntervalMatchesReplicateByReplicate) {
  support::SplitMix64 values(5);
  // 131073 values makes the long-series case, where replicates are scored one at a time.
  for (std::size_t n : {2u, 3u, 17u, 131073u}) {
    std::vector<double> x(n);
    for (double& v : x) v = (values.next_f64() - 0.45) * 0.02;
    for (std::size_t n_boot : {1u, 5u, 7u, 64u}) {
      support::SplitMix64 rng(9 ^ 0x0DEF1A7ED5B007C1ULL);
      std::vector<double> reps;
      std::vector<double> buf;
      for (std::size_t b = 0; b < n_boot; ++b) {
        sig::stationary_resample(x, rng, 0.1, buf);
        reps.push_back(ds::deflated_sharpe_ratio_against_null(buf, 50, 0.0, 0.03).value());
      }
      double mean = moments::mean(reps);
      double ss = -0.0;
      for (double r : reps) ss += (r - mean) * (r - mean);
      auto [lo, hi] = std::minmax_element(reps.begin(), reps.end());
      auto ci = sig::bootstrap_dsr_ci_against_null(x, 50, 9, n_boot, 0.0, 0.03, 0.1, 1.0);
      ASSERT_TRUE(ci.ok()) << n << " " << n_boot;
      EXPECT_EQ(ci.value().lo, *lo) << n << " " << n_boot;
      EXPECT_EQ(ci.value().hi, *hi) << n << " " << n_boot;
      // The standard error divides by n_boot, not n_boot - 1, around the mean of the replicates.
      EXPECT_EQ(ci.value().se, std::sqrt(ss / static_cast<double>(n_boot))) << n << " " << n_boot;
    }
  }
}

TEST(StatsSelectionTest, MedianAndGap) {
  std::vector<double> a{0.01, 0.02, -0.005, 0.015};
  std::vector<double> b{0.002, -0.01, 0.004, 0.001};
  std::vector<double> c{0.03, 0.01, 0.02, 0.025};
  auto dsr = [](const std::vector<double>& x) {
    return ds::deflated_sharpe_ratio_against_null(x, 10, 0.0, 0.1).value();
  };

  // No candidates give zero counts and zero statistics.
  auto none = selection_robustness({}, 10, 0.1).value();
  EXPECT_EQ(none.candidates, 0u);
  EXPECT_EQ(none.max_dsr, 0.0);
  EXPECT_EQ(none.median_dsr, 0.0);
  EXPECT_EQ(none.gap, 0.0);

  std::vector<std::vector<double>> one{a};
  auto r1 = selection_robustness(one, 10, 0.1).value();
  EXPECT_EQ(r1.candidates, 1u);
  EXPECT_EQ(r1.max_dsr, dsr(a));
  // One candidate is its own median, and the gap is 0.
  EXPECT_EQ(r1.median_dsr, r1.max_dsr);
  EXPECT_EQ(r1.gap, 0.0);

  std::vector<std::vector<double>> two{a, b};
  auto r2 = selection_robustness(two, 10, 0.1).value();
  // With an even count, the median is the average of the two middle values.
  EXPECT_EQ(r2.median_dsr, (dsr(b) + dsr(a)) * 0.5);
  EXPECT_EQ(r2.max_dsr, std::max(dsr(a), dsr(b)));

  std::vector<std::vector<double>> three{c, b, a};
  auto r3 = selection_robustness(three, 10, 0.1).value();
  EXPECT_EQ(r3.candidates, 3u);
  EXPECT_EQ(r3.max_dsr, dsr(c));
  EXPECT_EQ(r3.median_dsr, dsr(a));
  // The gap is the maximum minus the median; here c is the best and a the middle.
  EXPECT_EQ(r3.gap, dsr(c) - dsr(a));

  std::vector<std::vector<double>> bad{a, {0.1, 0.2, kNaN}};
  // The observation index is counted within the failing series, here index 2 of the second
  // candidate.
  EXPECT_EQ(error_text(selection_robustness(bad, 10, 0.1)), "observation 2 must be finite");
  EXPECT_EQ(error_text(selection_robustness(two, 10, -1.0)),
            "trials_sr_std must be finite and non-negative");
}

}  // namespace

/*
 * Implements the lenient moment statistics, the normal CDF and quantile, and the single-series
 * entry to the shared moment passes. Each statistic uses the passes templates instantiated for
 * double, so a standalone function and the matching series_moments field run the same operations
 * in the same order. Each function recomputes the mean for itself. Each returns its neutral value
 * before any division by zero, and only sortino_ratio reports bad input as nullopt.
 */
#include "stats/moments.hpp"

#include <cmath>
#include <limits>

#include "stats/moment_passes.hpp"

namespace talmoor_stats::moments {
namespace {

double as_double(std::size_t n) { return static_cast<double>(n); }

double squared_deviations(Series x, double m) { return passes::squared_deviations(x, m); }

passes::StandardisedSums<double> standardised_sums(Series x, double m, double s) {
  return passes::standardised_sums(x, m, s);
}

// sum(min(x - target, 0)^2) / n. The clamp keeps a NaN (fmin would drop it):
// a lenient statistic of a NaN-bearing series is NaN, not a number that
// silently ignores the bad value.
double downside_second_moment(Series x, double target) {
  double s = -0.0;
  for (double v : x) {
    double d = v - target;
    if (d > 0.0) d = 0.0;
    s += d * d;
  }
  // This divides by n, not n - 1; both callers return earlier for fewer than two values, so n is
  // never zero here.
  return s / as_double(x.size());
}

}  // namespace

double sum(Series x) { return passes::sum(x); }

double mean(Series x) {
  if (x.empty()) return 0.0;
  return sum(x) / as_double(x.size());
}

double variance(Series x) {
  if (x.size() < 2) return 0.0;
  // Squared deviations about the mean, over n - 1: x = {1, 3} gives mean 2 and (1 + 1) / 1 = 2.
  return squared_deviations(x, mean(x)) / as_double(x.size() - 1);
}

double std_dev(Series x) { return std::sqrt(variance(x)); }

double skewness(Series x) {
  if (x.size() < 2) return 0.0;
  double m = mean(x);
  // This is the population second moment (over n); zero spread returns 0.0 before the divide by
  // sqrt(m2).
  double m2 = squared_deviations(x, m) / as_double(x.size());
  if (m2 == 0.0) return 0.0;
  return standardised_sums(x, m, std::sqrt(m2)).cubes / as_double(x.size());
}

double kurtosis(Series x) {
  // 3.0 is the raw kurtosis of a normal distribution, so degenerate input reads as normal-tailed.
  if (x.size() < 2) return 3.0;
  double m = mean(x);
  double m2 = squared_deviations(x, m) / as_double(x.size());
  if (m2 == 0.0) return 3.0;
  return standardised_sums(x, m, std::sqrt(m2)).fourths / as_double(x.size());
}

double downside_deviation(Series x, double target) {
  if (x.size() < 2) return 0.0;
  return std::sqrt(downside_second_moment(x, target));
}

std::optional<double> sortino_ratio(Series x, double target) {
  if (!std::isfinite(target) || x.empty()) return std::nullopt;
  for (double v : x) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  if (x.size() == 1) return std::nullopt;
  double dd2 = downside_second_moment(x, target);
  // dd2 is zero when no value lies below target, since values equal to it add zero. For x = {1, 3}
  // and target 2, the squares are 1 and 0, so dd2 = 0.5 and the ratio is (2 - 2) / sqrt(0.5) = 0.
  if (dd2 == 0.0) return std::nullopt;
  return (mean(x) - target) / std::sqrt(dd2);
}

double norm_cdf(double x) {
  double z = x / 1.4142135623730951;
  double az = std::fabs(z);
  double t = 1.0 / (1.0 + 0.3275911 * az);
  double poly =
      ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t - 0.284496736) * t +
       0.254829592) *
      t;
  double y = 1.0 - poly * std::exp(-az * az);
  // poly * exp(-az^2) approximates 1 - erf(|z|); the sign gives erf its odd symmetry, and (y + 1)
  // / 2 maps it onto a probability.
  if (z < 0.0) y = -y;
  return (y + 1.0) * 0.5;
}

namespace {

constexpr double kA1 = -39.69683028665376, kA2 = 220.9460984245205, kA3 = -275.9285104469687,
                 kA4 = 138.357751867269, kA5 = -30.66479806614716, kA6 = 2.506628277459239;
constexpr double kB1 = -54.47609879822406, kB2 = 161.5858368580409, kB3 = -155.6989798598866,
                 kB4 = 66.80131188771972, kB5 = -13.28068155288572;
constexpr double kC1 = -0.007784894002430293, kC2 = -0.3223964580411365,
                 kC3 = -2.400758277161838, kC4 = -2.549732539343734, kC5 = 4.374664141464968,
                 kC6 = 2.938163982698783;
constexpr double kD1 = 0.007784695709041462, kD2 = 0.3224671290700398, kD3 = 2.445134137142996,
                 kD4 = 3.754408661907416;
constexpr double kLowRegion = 0.02425;
constexpr double kHighRegion = 0.97575;

// The tail expression in q = sqrt(-2 ln p) (lower tail; the upper negates it).
double tail(double q) {
  return (((((kC1 * q + kC2) * q + kC3) * q + kC4) * q + kC5) * q + kC6) /
         ((((kD1 * q + kD2) * q + kD3) * q + kD4) * q + 1.0);
}

}  // namespace

double norm_ppf(double p) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (p <= 0.0) return -kInf;
  if (p >= 1.0) return kInf;
  if (p < kLowRegion) return tail(std::sqrt(-2.0 * std::log(p)));
  // The central form is a rational function of r = q^2 multiplied by q, so it is odd about p =
  // 0.5, and p = 0.5 gives exactly 0.
  if (p <= kHighRegion) {
    double q = p - 0.5;
    double r = q * q;
    return (((((kA1 * r + kA2) * r + kA3) * r + kA4) * r + kA5) * r + kA6) * q /
           (((((kB1 * r + kB2) * r + kB3) * r + kB4) * r + kB5) * r + 1.0);
  }
  // Also reached by NaN, which stays NaN.
  return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

SeriesMoments series_moments(Series x) { return series_moments(x, sum(x)); }

SeriesMoments series_moments(Series x, double sum_of_x) {
  SeriesMoments out;
  passes::series_moments<double>(x, sum_of_x, std::span<SeriesMoments, 1>(&out, 1));
  return out;
}

}  // namespace talmoor_stats::moments

#pragma once
// The passes behind moments::series_moments, written once for any value type
// with the arithmetic of double: a double (one series), or Lanes<R> (R series
// of equal length side by side, value k of series r in lane r of element k).
// Each lane goes through exactly the operations a single series does, in the
// same order, so its results are bit-identical; the R chains of additions are
// independent, which lets them overlap instead of each waiting on the last.

#include <array>
#include <cmath>
#include <cstddef>
#include <span>

#include "stats/moments.hpp"

namespace talmoor_stats::moments {

template <std::size_t R>
struct Lanes {
  std::array<double, R> v{};

  static Lanes filled(double x) {
    Lanes out;
    out.v.fill(x);
    return out;
  }

  // Element-wise, so the compiler can pack them; no lane sees another.
  friend Lanes operator+(Lanes a, const Lanes& b) {
    for (std::size_t i = 0; i < R; ++i) a.v[i] += b.v[i];
    return a;
  }
  friend Lanes operator-(Lanes a, const Lanes& b) {
    for (std::size_t i = 0; i < R; ++i) a.v[i] -= b.v[i];
    return a;
  }
  friend Lanes operator*(Lanes a, const Lanes& b) {
    for (std::size_t i = 0; i < R; ++i) a.v[i] *= b.v[i];
    return a;
  }
  friend Lanes operator/(Lanes a, const Lanes& b) {
    for (std::size_t i = 0; i < R; ++i) a.v[i] /= b.v[i];
    return a;
  }
  Lanes& operator+=(const Lanes& b) { return *this = *this + b; }
};

namespace passes {

template <class T>
struct LaneCount {
  static constexpr std::size_t value = 1;
};
template <std::size_t R>
struct LaneCount<Lanes<R>> {
  static constexpr std::size_t value = R;
};

inline double filled(double x, const double*) { return x; }
template <std::size_t R>
Lanes<R> filled(double x, const Lanes<R>*) {
  return Lanes<R>::filled(x);
}
// x in every lane of a T.
template <class T>
T splat(double x) {
  return filled(x, static_cast<const T*>(nullptr));
}

inline double& lane(double& x, std::size_t) { return x; }
template <std::size_t R>
double& lane(Lanes<R>& x, std::size_t r) {
  return x.v[r];
}

// Left-to-right sum from -0.0.
template <class T>
T sum(std::span<const T> x) {
  T s = splat<T>(-0.0);
  for (const T& v : x) s += v;
  return s;
}

// Sum of (x - m)^2, squares formed as d * d.
template <class T>
T squared_deviations(std::span<const T> x, const T& m) {
  T s = splat<T>(-0.0);
  for (const T& v : x) {
    T d = v - m;
    s += d * d;
  }
  return s;
}

// Sums of z^3 and z^4 with z = (x - m) / s; cubes as (z * z) * z, fourth
// powers as (z * z) * (z * z). Two accumulators, each in index order.
template <class T>
struct StandardisedSums {
  T cubes;
  T fourths;
};
template <class T>
StandardisedSums<T> standardised_sums(std::span<const T> x, const T& m, const T& s) {
  StandardisedSums<T> out{splat<T>(-0.0), splat<T>(-0.0)};
  for (const T& v : x) {
    T z = (v - m) / s;
    T z2 = z * z;
    out.cubes += z2 * z;
    out.fourths += z2 * z2;
  }
  return out;
}

// series_moments of every lane's series, given each lane's sum as `sum` forms it.
template <class T>
void series_moments(std::span<const T> x, T sum_of_x,
                    std::span<SeriesMoments, LaneCount<T>::value> out) {
  constexpr std::size_t kLanes = LaneCount<T>::value;
  const std::size_t n = x.size();
  const double count = static_cast<double>(n);
  T mean = sum_of_x / splat<T>(count);
  for (std::size_t r = 0; r < kLanes; ++r) {
    out[r] = SeriesMoments{n == 0 ? 0.0 : lane(mean, r), 0.0, 0.0, 0.0, 0.0, 3.0};
  }
  if (n < 2) return;
  T ss = squared_deviations(x, mean);
  T spread = splat<T>(0.0);
  bool any_spread = false;
  for (std::size_t r = 0; r < kLanes; ++r) {
    SeriesMoments& m = out[r];
    m.sample_variance = lane(ss, r) / static_cast<double>(n - 1);
    m.std_dev = std::sqrt(m.sample_variance);
    m.m2 = lane(ss, r) / count;
    lane(spread, r) = std::sqrt(m.m2);
    any_spread = any_spread || m.m2 != 0.0;
  }
  if (!any_spread) return;
  // A lane without spread divides by zero here; its sums are not used.
  StandardisedSums<T> z = standardised_sums(x, mean, spread);
  for (std::size_t r = 0; r < kLanes; ++r) {
    SeriesMoments& m = out[r];
    if (m.m2 == 0.0) continue;
    m.skewness = lane(z.cubes, r) / count;
    m.kurtosis = lane(z.fourths, r) / count;
  }
}

}  // namespace passes
}  // namespace talmoor_stats::moments

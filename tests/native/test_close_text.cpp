// The rolling rendering of close windows must be, for any sequence of
// windows, exactly what the JSON writer makes of the same numbers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "sim/close_text.hpp"
#include "support/json_record.hpp"
#include "support/json_writer.hpp"
#include "support/splitmix64.hpp"

namespace {

std::string written(const std::vector<double>& series, std::size_t begin, std::size_t end) {
  std::string out;
  support::JsonWriter w(out);
  support::detail::write_value(
      w, std::vector<double>(series.begin() + static_cast<std::ptrdiff_t>(begin),
                             series.begin() + static_cast<std::ptrdiff_t>(end)));
  return out;
}

TEST(RollingCloseText, MatchesTheWriterOverAnySequenceOfWindows) {
  std::vector<double> series;
  support::SplitMix64 rng(7);
  for (int i = 0; i < 3000; ++i) series.push_back(100.0 + static_cast<double>(rng.next() % 100000) / 997.0);
  series[5] = std::numeric_limits<double>::quiet_NaN();
  series[6] = -0.0;
  series[7] = std::numeric_limits<double>::infinity();
  series[8] = 1e-300;
  const std::vector<double> other(series.rbegin(), series.rend());

  talmoor_sim::engine::RollingCloseText text;
  std::string out;
  std::size_t end = 1;
  for (int step = 0; step < 6000; ++step) {
    // Mostly one bar on, as an episode moves; now and then a jump, a step
    // back (a reset or a restored checkpoint) or the other series.
    const std::uint64_t pick = rng.next() % 100;
    if (pick < 90) {
      end = end % series.size() + 1;
    } else {
      end = 1 + rng.next() % series.size();
    }
    const std::size_t begin = end > 20 ? end - 20 : 0;
    const std::vector<double>& s = pick == 99 ? other : series;
    text.render(s, begin, end, out);
    ASSERT_EQ(out, written(s, begin, end)) << "window [" << begin << ", " << end << ")";
  }
}

}  // namespace

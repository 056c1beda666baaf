#pragma once
// A multi-agent market saved whole, field by field in the order it is saved.
// Every per-symbol and per-agent vector is checked against the symbol count
// on restore, so a restored market cannot index outside its data.

#include <cstddef>
#include <string>
#include <vector>

#include "markets/market.hpp"
#include "support/result.hpp"

namespace corvane::market {

// A volatility tracker with its ring as a plain series (checked on restore).
struct SavedVolTracker {
  std::vector<double> ring;
  std::size_t index = 0;
  std::size_t count = 0;
  double sum = 0.0;
};

struct SavedMarket {
  std::vector<std::string> symbols;
  std::vector<std::string> dates;
  std::vector<std::vector<double>> closes;
  Richness richness;
  double capital = 1.0;
  std::size_t start_bar = 0;
  std::size_t n_bars = 0;
  std::vector<double> impact_factor;
  std::vector<double> mids;
  std::vector<std::vector<double>> mid_history;
  std::vector<SavedVolTracker> trackers;
  std::vector<AgentBook> agents;
  std::size_t cursor = 0;
};

SavedMarket save_market(const MarketClearing& market);
// The error names the first vector out of shape, in field order.
[[nodiscard]] support::Result<MarketClearing, std::string> restore_market(SavedMarket saved);

}  // namespace corvane::market

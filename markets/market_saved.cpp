/*
 * Converts the market to and from a plain SavedMarket. Saving copies every field and turns each
 * tracker's fixed ring into a vector. Restoring checks the calendar, the per-symbol vectors, the
 * trackers and the agent books against the symbol count, in that order, and stops at the first
 * problem. Only then are the fields moved into a new market.
 */
#include "markets/market_saved.hpp"

#include <algorithm>
#include <utility>

namespace corvane::market {
namespace {

support::Status<std::string> check_length(const std::vector<double>& series, std::size_t expected,
                                          const char* what) {
  if (series.size() == expected) return support::ok_unit();
  return support::err(std::string(what) + " has the wrong length");
}

// The ring must hold exactly 20 values, the index must be below 20 and the count at most 20. The
// sum is taken as saved, not recomputed from the ring.
support::Result<VolTracker, std::string> restore_tracker(const SavedVolTracker& saved) {
  auto ring = check_length(saved.ring, kVolWindow, "volatility ring");
  if (!ring) return support::err(std::move(ring.error()));
  if (saved.index >= kVolWindow || saved.count > kVolWindow) {
    return support::err(std::string("volatility tracker out of range"));
  }
  VolTracker tracker;
  std::copy(saved.ring.begin(), saved.ring.end(), tracker.ring.begin());
  tracker.index = saved.index;
  tracker.count = saved.count;
  tracker.sum = saved.sum;
  return tracker;
}

// Shares, cost basis and weights are checked in that order, and the first mismatch names its
// vector.
support::Status<std::string> check_agent(const AgentBook& agent, std::size_t n) {
  for (auto [series, what] : {std::pair{&agent.shares, "agent shares"},
                              std::pair{&agent.cost_basis, "agent cost basis"},
                              std::pair{&agent.last_weights, "agent weights"}}) {
    auto checked = check_length(*series, n, what);
    if (!checked) return checked;
  }
  return support::ok_unit();
}

}  // namespace

// The braced list follows SavedMarket's field order, so it must change with it. The trackers start
// empty and are filled in below.
SavedMarket save_market(const MarketClearing& market) {
  SavedMarket saved{market.symbols,   market.dates,       market.closes,    market.richness,
                    market.capital,   market.start_bar,   market.n_bars,    market.impact_factor,
                    market.mids,      market.mid_history, {},               market.agents,
                    market.cursor};
  for (const VolTracker& v : market.trackers) {
    saved.trackers.push_back({{v.ring.begin(), v.ring.end()}, v.index, v.count, v.sum});
  }
  return saved;
}

support::Result<MarketClearing, std::string> restore_market(SavedMarket saved) {
  const std::size_t n = saved.symbols.size();
  if (saved.closes.size() != n) {
    return support::err(std::string("market closes do not match its symbols"));
  }
  // There must be at least two bars, exactly one date per bar and a start bar inside the calendar.
  if (n == 0 || saved.n_bars < 2 || saved.n_bars != saved.dates.size() ||
      saved.start_bar >= saved.n_bars) {
    return support::err(std::string("market calendar out of shape"));
  }
  for (auto checked : {check_length(saved.impact_factor, n, "impact factors"),
                       check_length(saved.mids, n, "mids")}) {
    if (!checked) return support::err(std::move(checked.error()));
  }
  if (saved.mid_history.size() != n) {
    return support::err(std::string("mid histories do not match the symbols"));
  }
  MarketClearing m;
  // Each tracker is checked before their count, so a malformed ring is reported ahead of a count
  // mismatch.
  for (const SavedVolTracker& saved_tracker : saved.trackers) {
    auto tracker = restore_tracker(saved_tracker);
    if (!tracker) return support::err(std::move(tracker.error()));
    m.trackers.push_back(tracker.value());
  }
  if (m.trackers.size() != n) {
    return support::err(std::string("volatility trackers do not match the symbols"));
  }
  for (const AgentBook& agent : saved.agents) {
    auto checked = check_agent(agent, n);
    if (!checked) return support::err(std::move(checked.error()));
  }
  // The agent count is checked only after every book's lengths have passed.
  if (saved.agents.empty()) return support::err(std::string("a market needs at least one agent"));
  m.symbols = std::move(saved.symbols);
  m.dates = std::move(saved.dates);
  m.closes = std::move(saved.closes);
  m.richness = saved.richness;
  m.capital = saved.capital;
  m.start_bar = saved.start_bar;
  m.n_bars = saved.n_bars;
  m.impact_factor = std::move(saved.impact_factor);
  m.mids = std::move(saved.mids);
  m.mid_history = std::move(saved.mid_history);
  m.agents = std::move(saved.agents);
  m.cursor = saved.cursor;
  return m;
}

}  // namespace corvane::market

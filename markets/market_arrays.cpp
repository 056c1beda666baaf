/*
 * Fills caller-owned arrays with the numbers the observations carry: one shared window of closes,
 * with one column per symbol, and per-agent shares and cash. The initial form appends the
 * start-bar close to the pre-start history, as initial_observations does. The step form reads
 * mid_history as the last step left it. Both take the books from the market's agents.
 */
#include "markets/market_arrays.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace corvane::market {
namespace {

// Shares are row-major, with agent a's row starting at a * s in symbol order.
void write_books(const MarketClearing& market, const ObservationArraysOut& out) {
  const std::size_t s = market.n_symbols();
  for (std::size_t a = 0; a < market.n_agents(); ++a) {
    const AgentBook& book = market.agents[a];
    std::copy(book.shares.begin(), book.shares.end(), out.shares + a * s);
    out.cash[a] = book.cash;
  }
}

}  // namespace

void write_closes_window(std::span<const double> series, std::size_t lookback,
                         std::size_t n_symbols, std::size_t column, double* closes,
                         std::int64_t* history_len) {
  // Short series are padded at the top with their earliest value. With a lookback of 5 and a
  // series of [1, 2, 3], the rows are 1, 1, 1, 2, 3 and history_len is 3. An empty series gives
  // all NaN and a length of 0.
  const std::size_t real = std::min(series.size(), lookback);
  const std::span<const double> window = series.last(real);
  const double pad = real == 0 ? std::numeric_limits<double>::quiet_NaN() : window[0];
  for (std::size_t row = 0; row < lookback - real; ++row) closes[row * n_symbols + column] = pad;
  for (std::size_t j = 0; j < real; ++j) {
    closes[(lookback - real + j) * n_symbols + column] = window[j];
  }
  history_len[column] = static_cast<std::int64_t>(real);
}

void write_initial_arrays(const MarketClearing& market, const ObservationArraysOut& out) {
  const std::size_t s = market.n_symbols();
  std::vector<double> series;
  for (std::size_t k = 0; k < s; ++k) {
    series.assign(market.mid_history[k].begin(), market.mid_history[k].end());
    series.push_back(market.close_clamped(k, market.start_bar));
    write_closes_window(series, market.richness.lookback, s, k, out.closes, out.history_len);
  }
  write_books(market, out);
}

void write_step_arrays(const MarketClearing& market, const ObservationArraysOut& out) {
  const std::size_t s = market.n_symbols();
  for (std::size_t k = 0; k < s; ++k) {
    write_closes_window(market.mid_history[k], market.richness.lookback, s, k, out.closes,
                        out.history_len);
  }
  write_books(market, out);
}

}  // namespace corvane::market

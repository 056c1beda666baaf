#include "sim/env_arrays.hpp"

#include <algorithm>
#include <limits>

namespace talmoor_sim::env_arrays {

void fill_weights_decision(talmoor_protocol::Decision& decision,
                           const std::vector<std::string>& symbols, const double* weights) {
  std::vector<talmoor_protocol::Order>& orders = decision.orders;
  if (orders.size() != symbols.size()) orders.assign(symbols.size(), talmoor_protocol::Order{});
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    talmoor_protocol::Order& order = orders[i];
    if (order.symbol != symbols[i]) order.symbol = symbols[i];
    order.action = talmoor_protocol::Action::kBuy;
    order.target_weight = weights[i];
    // What a decision read from JSON holds when the keys are absent.
    order.confidence = 0.5;
    order.rationale.clear();
  }
  decision.reasoning.clear();
  decision.cost.reset();
}

void write_observation(const env::TradingEnv& env, const ObservationOut& out) {
  const data::Dataset& dataset = env.dataset();
  const std::vector<std::string>& symbols = env.symbols();
  const engine::Book& book = env.book();
  const std::size_t n = symbols.size();
  const std::size_t t = env.bar(env.cursor());
  // The symbols are the close map's keys in its order (fixed at
  // construction), so the j-th entry is symbol j: no lookup by name. The
  // book holds every symbol; when it holds nothing else its entries line up
  // too, and only a restored book with extra entries needs a lookup.
  auto series_it = dataset.closes.begin();
  auto held_it = book.shares.begin();
  const bool shares_line_up = book.shares.size() == n;
  std::size_t real_rows = kLookback;
  for (std::size_t j = 0; j < n; ++j, ++series_it) {
    const std::vector<double>& series = series_it->second;
    std::size_t count = 0;
    if (!series.empty()) {
      const engine::HistoryRange range = engine::history_range(series, t);
      count = range.end - range.begin;
      const double* first = series.data() + range.begin;
      const std::size_t pad = kLookback - count;
      for (std::size_t r = 0; r < pad; ++r) out.closes[r * n + j] = first[0];
      for (std::size_t r = 0; r < count; ++r) out.closes[(pad + r) * n + j] = first[r];
    } else {
      for (std::size_t r = 0; r < kLookback; ++r) {
        out.closes[r * n + j] = std::numeric_limits<double>::quiet_NaN();
      }
    }
    real_rows = std::min(real_rows, count);
    if (shares_line_up) {
      out.shares[j] = held_it->second;
      ++held_it;
    } else {
      auto held = book.shares.find(symbols[j]);
      out.shares[j] = held != book.shares.end() ? held->second : 0.0;
    }
  }
  *out.cash = book.cash;
  *out.history_len = static_cast<std::int64_t>(n == 0 ? std::min(t + 1, kLookback) : real_rows);
}

void write_position_weights(const double* closes_now, const double* shares, double cash,
                            std::size_t n_symbols, double* out) {
  double nav = cash;
  for (std::size_t j = 0; j < n_symbols; ++j) {
    out[j] = shares[j] * closes_now[j];
    nav += out[j];
  }
  if (nav > 0.0) {
    for (std::size_t j = 0; j < n_symbols; ++j) out[j] /= nav;
  } else {
    std::fill(out, out + n_symbols, 0.0);
  }
}

}  // namespace talmoor_sim::env_arrays

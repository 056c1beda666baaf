/*
 * Converts environments to and from plain SavedEnv values. save_book turns the trace into JSON
 * text and each pending order into its bare weight, and restore_book reverses both. index_datasets
 * removes repeated data sets so that each is saved once. restore_env checks the index, window and
 * noise before building the environment, then passes the rebuilt book through restore_state.
 */
#include "sim/env_saved.hpp"

#include <utility>

#include "scoring/process_event.hpp"

namespace talmoor_sim::env {

namespace pe = talmoor_core::process_event;

support::Status<std::string> check_window(std::size_t start, std::size_t end,
                                          std::size_t n_bars) {
  // Both bounds must hold: [5, 5) over 10 bars fails because it is empty, and [0, 11) over 10 bars
  // fails because it runs past the data.
  if (start < end && end <= n_bars) return support::ok_unit();
  return support::err("invalid window [" + std::to_string(start) + ", " + std::to_string(end) +
                      ") over " + std::to_string(n_bars) + " bars");
}

SavedBook save_book(const engine::Book& book) {
  SavedBook saved{book.shares, book.cash, book.rng,
                  pe::trace_json(book.trace, support::KeyOrder::kDeclared), book.prev_nav, {}};
  for (const auto& [symbol, order] : book.pending) {
    saved.pending.emplace(symbol, order.target_weight);
  }
  return saved;
}

support::Result<engine::Book, std::string> restore_book(const SavedBook& saved) {
  // The trace is parsed first, so bad trace text fails before any book is built.
  auto trace = pe::read_trace_json(saved.trace_json);
  if (!trace) return support::err("trace: " + trace.error().display());
  engine::Book book;
  book.shares = saved.shares;
  book.cash = saved.cash;
  book.rng = saved.rng;
  book.trace = std::move(trace.value());
  book.prev_nav = saved.prev_nav;
  for (const auto& [symbol, weight] : saved.pending) {
    book.pending.emplace(symbol, engine::PendingOrder{weight});
  }
  return book;
}

DatasetIndex index_datasets(const std::vector<const TradingEnv*>& envs) {
  DatasetIndex out;
  for (const TradingEnv* env : envs) {
    const auto& dataset = env->shared_dataset();
    std::size_t k = 0;
    while (k < out.datasets.size() && out.datasets[k] != dataset) ++k;
    if (k == out.datasets.size()) out.datasets.push_back(dataset);
    out.index.push_back(k);
  }
  return out;
}

SavedEnv save_env(const TradingEnv& env, std::size_t dataset_index) {
  return SavedEnv{dataset_index, env.window_start(), env.window_end(), env.costs(),
                  env.exec_seed(),  env.cursor(),       save_book(env.book())};
}

support::Result<TradingEnv, std::string> restore_env(const SavedEnv& saved,
                                                     const SharedDatasets& datasets) {
  if (saved.dataset_index >= datasets.size()) {
    return support::err(std::string("data set index out of range"));
  }
  const auto& dataset = datasets[saved.dataset_index];
  // The environment trusts its window; a saved state is not trusted.
  auto window = check_window(saved.window_start, saved.window_end, dataset->dates.size());
  if (!window) return support::err(std::move(window.error()));
  const auto& noise = saved.costs.execution_noise;
  // Checked here as an error because the TradingEnv constructor would throw a Fault on the same
  // noise.
  if (noise && !costs::ExecutionNoise::validate(*noise)) {
    return support::err(std::string("execution noise out of its domain"));
  }
  TradingEnv env(dataset, saved.window_start, saved.window_end, saved.costs, saved.exec_seed);
  auto book = restore_book(saved.book);
  if (!book) return support::err(std::move(book.error()));
  // Checks that the rebuilt book fits the data set's symbols; on refusal the freshly built
  // environment is dropped.
  auto restored = env.restore_state(EnvState{saved.cursor, std::move(book.value())});
  if (!restored) return support::err(std::move(restored.error()));
  return env;
}

}  // namespace talmoor_sim::env

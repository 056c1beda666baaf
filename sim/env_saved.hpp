#pragma once
// An environment as plain values, for saving it whole (pickle) and building
// it again: the data set itself, the window, costs, execution seed and the
// state a step changes. Environments that share one data set save it once;
// each saved environment names its data set by index into the saved list.
// Everything a restore reads is checked first, so a saved state from
// elsewhere can never build an environment that could not be stepped.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/costs.hpp"
#include "sim/data.hpp"
#include "sim/engine.hpp"
#include "sim/env.hpp"
#include "support/result.hpp"

namespace talmoor_sim::env {

// The book with its trace as JSON text (declared key order) and each pending
// order as its target weight.
struct SavedBook {
  std::map<std::string, double> shares;
  double cash = 1.0;
  std::uint64_t rng = 0;
  std::string trace_json;
  double prev_nav = 1.0;
  std::map<std::string, double> pending;
};

// Saved in this order: data set index, window start and end, costs,
// execution seed, cursor, book.
struct SavedEnv {
  std::size_t dataset_index = 0;
  std::size_t window_start = 0;
  std::size_t window_end = 0;
  costs::CostModel costs;
  std::uint64_t exec_seed = 0;
  std::uint64_t cursor = 0;
  SavedBook book;
};

using SharedDatasets = std::vector<std::shared_ptr<const data::Dataset>>;

// start < end <= n_bars, else "invalid window [start, end) over n_bars bars".
[[nodiscard]] support::Status<std::string> check_window(std::size_t start, std::size_t end,
                                                        std::size_t n_bars);

SavedBook save_book(const engine::Book& book);
// Refused when the trace text is not a trace ("trace: <reader error>").
[[nodiscard]] support::Result<engine::Book, std::string> restore_book(const SavedBook& saved);

// The data sets of `envs` without repeats, in first-use order, and each
// environment's index into them.
struct DatasetIndex {
  SharedDatasets datasets;
  std::vector<std::size_t> index;
};
DatasetIndex index_datasets(const std::vector<const TradingEnv*>& envs);

SavedEnv save_env(const TradingEnv& env, std::size_t dataset_index);
// Data set index, window, execution noise, book and its fit to the data set,
// in that order; the error is the first problem found.
[[nodiscard]] support::Result<TradingEnv, std::string> restore_env(const SavedEnv& saved,
                                                                   const SharedDatasets& datasets);

}  // namespace talmoor_sim::env

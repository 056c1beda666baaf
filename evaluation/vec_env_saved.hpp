#pragma once
// A batched environment saved whole: the data sets its lanes share (each
// saved once), every lane, the seeds, pending resets and auto-reset mode,
// and, for lanes built from configs, those configs, which reseed_lanes
// rebuilds them by.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "evaluation/vec_env.hpp"
#include "sim/env_saved.hpp"
#include "support/coded_error.hpp"
#include "support/result.hpp"

namespace corvane::vec_env {

// Bumped whenever the layout below changes; an unknown tag is refused.
inline constexpr std::string_view kSavedVecTag = "corvane.VecTradingEnv/1";
// /1 with the lanes' configs appended; a batch of ready-made lanes (from CSV)
// has none and still saves /1, so that older readers keep reading it.
inline constexpr std::string_view kSavedVecConfigTag = "corvane.VecTradingEnv/2";

// A lane config with its distribution mode as its label.
struct SavedLaneConfig {
  LaneConfig config;  // its distribution_mode is not read
  std::string distribution_mode;
};

// Saved in this order after the tag: data sets, lanes, seeds, pending
// resets, mode label, and the configs under the /2 tag only.
struct SavedVecEnv {
  talmoor_sim::env::SharedDatasets datasets;
  std::vector<talmoor_sim::env::SavedEnv> lanes;
  std::vector<std::uint64_t> seeds;
  std::vector<bool> pending;
  std::string autoreset_mode;
  std::optional<std::vector<SavedLaneConfig>> configs;
};

// Whether a state of `size` items tagged `tag` (absent when not text) has
// configs: /2 with 7 items, /1 with 6; anything else is refused as a state
// of another class, naming the /1 tag.
[[nodiscard]] support::Result<bool, support::CodedError> saved_vec_has_configs(
    std::optional<std::string_view> tag, std::size_t size);

SavedVecEnv save_vec_env(const VecTradingEnv& vec);
// Lanes, lengths, mode, configs, in that order; refused as
// "cannot unpickle: <the first problem>".
[[nodiscard]] support::Result<VecTradingEnv, support::CodedError> restore_vec_env(
    const SavedVecEnv& saved);

}  // namespace corvane::vec_env

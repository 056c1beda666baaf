#pragma once
// A configured trading environment (the Python TradingEnv) saved whole: its
// data set, the environment and the provenance fixed at construction.

#include <cstdint>
#include <string>
#include <string_view>

#include "evaluation/env_config.hpp"
#include "sim/env_saved.hpp"
#include "support/coded_error.hpp"
#include "support/result.hpp"

namespace corvane::env_config {

// Bumped whenever the layout below changes; an unknown tag is refused.
inline constexpr std::string_view kSavedEnvTag = "corvane.TradingEnv/1";

// Saved in this order after the tag: data sets, environment, scenario seed,
// effective configuration.
struct SavedConfiguredEnv {
  talmoor_sim::env::SharedDatasets datasets;
  talmoor_sim::env::SavedEnv env;
  std::uint64_t scenario_seed = 0;
  std::string effective_config;
};

SavedConfiguredEnv save_configured_env(const ConfiguredEnv& configured);
// Refused as "cannot unpickle: <the environment's problem>".
[[nodiscard]] support::Result<ConfiguredEnv, CodedError> restore_configured_env(
    const SavedConfiguredEnv& saved);

}  // namespace corvane::env_config

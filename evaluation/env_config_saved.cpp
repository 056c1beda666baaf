/*
 * Saves a configured environment by indexing its one data set into a shared table and saving the
 * environment against that index, then restores by rebuilding the environment from the table. A
 * restore failure becomes an unpicklable refusal; seed and configuration pass through unchanged.
 */
#include "evaluation/env_config_saved.hpp"

#include <utility>

#include "support/saved_state.hpp"

namespace corvane::env_config {

namespace sim_env = talmoor_sim::env;

SavedConfiguredEnv save_configured_env(const ConfiguredEnv& configured) {
  auto shared = sim_env::index_datasets({&configured.env});
  return SavedConfiguredEnv{std::move(shared.datasets),
                            sim_env::save_env(configured.env, shared.index[0]),
                            configured.scenario_seed, configured.effective_config};
}

support::Result<ConfiguredEnv, CodedError> restore_configured_env(
    const SavedConfiguredEnv& saved) {
  auto env = sim_env::restore_env(saved.env, saved.datasets);
  if (!env) return support::err(support::unpicklable(env.error()));
  return ConfiguredEnv{std::move(env.value()), saved.scenario_seed, saved.effective_config};
}

}  // namespace corvane::env_config

/*
 * Converts a VecTradingEnv to and from its saved form. That form holds per-lane saved environments
 * referring to a deduplicated list of data sets, scenario seeds, pending-reset flags and the
 * autoreset mode label, plus, for config-built batches, each lane config with its distribution
 * mode stored as a label. Restoring rebuilds every lane, checks lengths, labels and configs, and
 * returns each failure as an unpicklable error. It then builds through from_envs before reapplying
 * the mode, flags and configs. saved_vec_has_configs tells, from a state's tag and item count,
 * whether configs are present.
 */
#include "evaluation/vec_env_saved.hpp"

#include <utility>

#include "support/saved_state.hpp"

namespace corvane::vec_env {
namespace {

namespace sim_env = talmoor_sim::env;
using support::CodedError;
using support::unpicklable;

SavedLaneConfig save_config(const LaneConfig& config) {
  // The distribution mode is stored as its label text and parsed back on restore.
  return SavedLaneConfig{
      config, std::string(scenario_gen::distribution_mode_label(config.distribution_mode))};
}

// Refuses a config with execution noise and checks its window against n_days before parsing the
// distribution label. Any refusal is returned as a plain message.
support::Result<LaneConfig, std::string> restore_config(const SavedLaneConfig& saved) {
  LaneConfig config = saved.config;
  if (config.costs.execution_noise) {
    return support::err(std::string("a lane config has no execution noise"));
  }
  if (config.window) {
    auto window = sim_env::check_window(config.window->first, config.window->second, config.n_days);
    if (!window) return support::err(std::move(window.error()));
  }
  auto mode = scenario_gen::parse_distribution_mode(saved.distribution_mode);
  if (!mode) return support::err(std::move(mode.error()));
  config.distribution_mode = mode.value();
  return config;
}

}  // namespace

support::Result<bool, CodedError> saved_vec_has_configs(std::optional<std::string_view> tag,
                                                        std::size_t size) {
  // Seven items with the config tag means configs are present. Any other state must pass
  // check_state_tag as six items under kSavedVecTag.
  if (size == 7 && tag == kSavedVecConfigTag) return true;
  auto checked = support::check_state_tag(tag, size, 6, kSavedVecTag);
  if (!checked) return support::err(std::move(checked.error()));
  return false;
}

SavedVecEnv save_vec_env(const VecTradingEnv& vec) {
  std::vector<const sim_env::TradingEnv*> envs;
  for (std::size_t i = 0; i < vec.num_envs(); ++i) envs.push_back(&vec.lane(i));
  // Lanes that share a data set are saved against one entry; shared.index[i] is lane i's entry.
  auto shared = sim_env::index_datasets(envs);
  SavedVecEnv saved{std::move(shared.datasets), {}, vec.scenario_seeds(), {},
                    std::string(autoreset_mode_label(vec.autoreset_mode())), std::nullopt};
  for (std::size_t i = 0; i < vec.num_envs(); ++i) {
    saved.lanes.push_back(sim_env::save_env(vec.lane(i), shared.index[i]));
    // Pending-reset flags are saved so that a restored next_step batch still ignores the right
    // lanes' next decisions.
    saved.pending.push_back(vec.pending_reset(i));
  }
  if (!vec.lane_configs().empty()) {
    saved.configs.emplace();
    for (const LaneConfig& c : vec.lane_configs()) saved.configs->push_back(save_config(c));
  }
  return saved;
}

support::Result<VecTradingEnv, CodedError> restore_vec_env(const SavedVecEnv& saved) {
  std::vector<sim_env::TradingEnv> envs;
  for (const sim_env::SavedEnv& lane : saved.lanes) {
    auto env = sim_env::restore_env(lane, saved.datasets);
    // Every lane is restored before lengths are compared, so a bad lane is reported first.
    if (!env) return support::err(unpicklable(env.error()));
    envs.push_back(std::move(env.value()));
  }
  if (saved.seeds.size() != envs.size() || saved.pending.size() != envs.size()) {
    return support::err(unpicklable("lanes, seeds and pending resets differ in length"));
  }
  auto mode = parse_autoreset_mode(saved.autoreset_mode);
  if (!mode) return support::err(unpicklable(mode.error()));
  std::vector<LaneConfig> configs;
  if (saved.configs) {
    for (const SavedLaneConfig& c : *saved.configs) {
      auto config = restore_config(c);
      if (!config) return support::err(unpicklable(config.error()));
      configs.push_back(std::move(config.value()));
    }
    if (configs.size() != envs.size()) {
      return support::err(unpicklable("lanes and lane configs differ in length"));
    }
  }
  VecTradingEnv vec = VecTradingEnv::from_envs(std::move(envs), saved.seeds);
  vec.set_autoreset_mode(mode.value());
  // from_envs starts with no reset pending, so the saved flags are applied afterwards.
  for (std::size_t i = 0; i < saved.pending.size(); ++i) vec.set_pending_reset(i, saved.pending[i]);
  // When the saved state had no configs this is empty, and reseeding then keeps each lane's data
  // set.
  vec.set_lane_configs(std::move(configs));
  return vec;
}

}  // namespace corvane::vec_env

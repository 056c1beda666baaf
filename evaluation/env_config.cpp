/*
 * Builds a configured trading environment from caller arguments, using a synthetic or
 * scenario-generated data set or one loaded from CSV text or a file. All three public builders end
 * in configure, which resolves the window, builds the cost model, picks the execution seed and
 * records the effective-configuration JSON before handing the data set to TradingEnv. Each step
 * returns a Result, and the first refusal returns at once, so later steps never run on bad input.
 * Lower-layer errors are rewrapped as CodedError, under kInvalidArgument or, for a failed load,
 * kDataUnavailable.
 */
#include "evaluation/env_config.hpp"

#include <cstdio>
#include <limits>
#include <utility>

#include "sim/env_saved.hpp"
#include "support/fnv1a.hpp"
#include "support/float_text.hpp"
#include "support/json_writer.hpp"

namespace corvane::env_config {
namespace {

using talmoor_sim::costs::CostModel;
using talmoor_sim::data::Dataset;

// Wraps a plain message as a refusal under kInvalidArgument, the code the argument checks below
// report with.
CodedError invalid_argument(std::string message) {
  return support::coded(support::ErrorCode::kInvalidArgument, std::move(message));
}

// %016llx zero-pads to exactly 16 lowercase hex digits, so 17 bytes hold the text and its
// terminator; for example 255 becomes 00000000000000ff.
std::string hex16(std::uint64_t value) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(value));
  return buffer;
}

struct Window {
  std::size_t start;
  std::size_t end;
};

// Absent bounds default to the whole series: with 120 bars and neither bound given the window is
// [0, 120). The filled-in bounds are then checked, so a defaulted bound still has to pass
// check_window.
support::Result<Window, CodedError> resolve_window(std::optional<std::size_t> start,
                                                   std::optional<std::size_t> end,
                                                   std::size_t n_bars) {
  Window window{start.value_or(0), end.value_or(n_bars)};
  auto checked = check_window(window.start, window.end, n_bars);
  if (!checked) return support::err(std::move(checked.error()));
  return window;
}

// The steps after the data set, common to both constructors.
support::Result<ConfiguredEnv, CodedError> configure(Dataset dataset,
                                                     std::optional<std::size_t> window_start,
                                                     std::optional<std::size_t> window_end,
                                                     const CostOverrides& overrides,
                                                     std::uint64_t seed,
                                                     std::optional<std::uint64_t> exec_seed) {
  // The window is checked before the costs, so when both are bad the window error is the one
  // returned.
  auto window = resolve_window(window_start, window_end, dataset.dates.size());
  if (!window) return support::err(std::move(window.error()));
  auto costs = build_cost_model(overrides);
  if (!costs) return support::err(std::move(costs.error()));
  // Without an explicit execution seed the scenario seed is reused, and the chosen value goes to
  // both the configuration record and the environment.
  const std::uint64_t execution_seed = exec_seed.value_or(seed);
  // Rendered before the data set is moved into TradingEnv below, so the fingerprint is taken over
  // the full data.
  std::string config =
      effective_config_json(dataset, window.value().start, window.value().end, execution_seed);
  return ConfiguredEnv{
      talmoor_sim::env::TradingEnv(std::move(dataset), window.value().start, window.value().end,
                                   std::move(costs.value()), execution_seed),
      seed, std::move(config)};
}

}  // namespace

// Each absent override takes a fixed default (2, 3, 50 and 5 basis points, and an infinite
// participation cap); given values are kept as they are, with no range check other than the one
// below.
support::Result<CostModel, CodedError> build_cost_model(const CostOverrides& overrides) {
  CostModel costs;
  costs.fee_bps = overrides.fee_bps.value_or(2.0);
  costs.slippage_bps = overrides.slippage_bps.value_or(3.0);
  costs.impact_bps = overrides.impact_bps.value_or(50.0);
  costs.financing_bps = overrides.financing_bps.value_or(5.0);
  costs.max_participation =
      overrides.max_participation.value_or(std::numeric_limits<double>::infinity());
  // Only a strictly negative cap is refused; NaN and -0.0 both compare false here and are
  // accepted.
  if (costs.max_participation < 0.0) {
    return support::err(invalid_argument("max_participation must not be negative, got " +
                                         support::display_number(costs.max_participation)));
  }
  return costs;
}

support::Status<CodedError> check_window(std::size_t start, std::size_t end, std::size_t n_bars) {
  // The engine's window check yields a plain message; this rewraps it under kInvalidArgument so
  // callers see one error type.
  auto checked = talmoor_sim::env::check_window(start, end, n_bars);
  if (!checked) return support::err(invalid_argument(std::move(checked.error())));
  return support::ok_unit();
}

Dataset build_dataset(const scenario_gen::ScenarioSpec& spec, std::uint64_t seed) {
  // Plain calm requests go straight to the synthetic generator with the shape and seed; any other
  // spec runs the scenario generator with the same seed.
  if (spec.is_plain_calm()) return Dataset::synthetic(spec.n_symbols, spec.n_days, seed);
  return scenario_gen::generate_scenario(spec, seed);
}

std::string effective_config_json(const Dataset& dataset, std::size_t window_start,
                                  std::size_t window_end, std::uint64_t exec_seed) {
  // The hash covers the data set's whole JSON text, so any change in the serialised data changes
  // the fingerprint; costs are not part of this record.
  const std::uint64_t hash = support::fnv1a64(talmoor_sim::data::to_json(dataset));
  // Keys already in ascending byte order, as the dynamic form writes them.
  std::string out;
  support::JsonWriter w(out);
  w.begin_object();
  w.member("dataset_fnv1a64", hex16(hash));
  w.member("exec_seed", exec_seed);
  // n_bars counts the dates and n_symbols counts the close series.
  w.member("n_bars", static_cast<std::uint64_t>(dataset.dates.size()));
  w.member("n_symbols", static_cast<std::uint64_t>(dataset.closes.size()));
  w.member("window_end", static_cast<std::uint64_t>(window_end));
  w.member("window_start", static_cast<std::uint64_t>(window_start));
  w.end_object();
  return out;
}

support::Result<ConfiguredEnv, CodedError> build_env(const SyntheticEnvArgs& args) {
  // The distribution mode is parsed first, so an unknown mode is refused before any data set is
  // generated.
  auto mode = scenario_gen::parse_distribution_mode(args.distribution_mode);
  if (!mode) return support::err(invalid_argument(mode.error()));
  scenario_gen::ScenarioSpec spec;
  spec.n_symbols = args.n_symbols;
  spec.n_days = args.n_days;
  spec.vol_clustering = args.vol_clustering;
  spec.jump_burst_probability = args.jump_burst_probability;
  spec.jump_burst_persistence = args.jump_burst_persistence;
  spec.jump_burst_size = args.jump_burst_size;
  spec.distribution_mode = mode.value();
  // The same seed drives data generation and, when exec_seed is absent, execution.
  return configure(build_dataset(spec, args.seed), args.window_start, args.window_end, args.costs,
                   args.seed, args.exec_seed);
}

namespace {

support::Result<ConfiguredEnv, CodedError> configure_loaded(
    support::Result<Dataset, std::string> dataset, const CsvEnvArgs& args) {
  // A loader failure keeps its message but is coded kDataUnavailable, not kInvalidArgument, so
  // callers can tell unavailable data from bad settings.
  if (!dataset) {
    return support::err(
        support::coded(support::ErrorCode::kDataUnavailable, std::move(dataset.error())));
  }
  return configure(std::move(dataset.value()), args.window_start, args.window_end, args.costs,
                   args.seed, args.exec_seed);
}

}  // namespace

support::Result<ConfiguredEnv, CodedError> build_csv_env(std::string_view csv_text,
                                                         const CsvEnvArgs& args) {
  return configure_loaded(Dataset::from_csv(csv_text), args);
}

support::Result<ConfiguredEnv, CodedError> build_csv_file_env(const std::string& path,
                                                              const CsvEnvArgs& args) {
  return configure_loaded(talmoor_sim::data::load_csv_file(path), args);
}

}  // namespace corvane::env_config

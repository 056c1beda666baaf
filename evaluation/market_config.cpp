/*
 * Validates the market arguments and assembles a ConfiguredMarket. build_market refuses a zero
 * agent count, an unknown distribution mode and an unknown richness label, builds the data set and
 * market, then checks the uncertainty radii and impact exponent with the helpers that the
 * saved-state restore also calls. Every refusal is an invalid-argument coded error.
 */
#include "evaluation/market_config.hpp"

#include <cmath>
#include <utility>

#include "evaluation/env_config.hpp"
#include "evaluation/scenario_gen.hpp"
#include "support/float_text.hpp"

namespace corvane::market_config {
namespace {

// Every refusal in this file carries the invalid-argument code.
CodedError invalid_argument(std::string message) {
  return support::coded(support::ErrorCode::kInvalidArgument, std::move(message));
}

}  // namespace

support::Result<std::optional<market::UncertaintySet>, CodedError> build_uncertainty(
    std::optional<double> lambda_radius, std::optional<double> eta_radius, double correlation) {
  // With only one radius given the other becomes 0.0: lambda 0.2 and no eta give the set {0.2,
  // 0.0, correlation}.
  if (!lambda_radius && !eta_radius) return std::optional<market::UncertaintySet>();
  market::UncertaintySet set{lambda_radius.value_or(0.0), eta_radius.value_or(0.0), correlation};
  auto bad_radius = [](double r) { return !std::isfinite(r) || r < 0.0; };
  if (bad_radius(set.lambda_radius) || bad_radius(set.eta_radius)) {
    return support::err(invalid_argument("uncertainty radii must be finite and non-negative"));
  }
  // Written as a negated comparison so a NaN correlation is refused too.
  if (!(std::fabs(set.correlation) <= 1.0)) {
    return support::err(invalid_argument("uncertainty_correlation must lie in [-1, 1]"));
  }
  return std::optional<market::UncertaintySet>(set);
}

support::Status<CodedError> check_impact_exponent(double exponent) {
  // NaN, infinities, zero and negatives are refused.
  if (std::isfinite(exponent) && exponent > 0.0) return support::ok_unit();
  return support::err(
      invalid_argument("impact_exponent must be a positive finite number (1.0 = linear)"));
}

support::Result<ConfiguredMarket, CodedError> build_market(const MarketArgs& args) {
  if (args.n_agents == 0) return support::err(invalid_argument("n_agents must be >= 1"));
  auto mode = scenario_gen::parse_distribution_mode(args.distribution_mode);
  // The mode parser's own message is passed on unchanged.
  if (!mode) return support::err(invalid_argument(std::move(mode.error())));
  std::optional<market::RichnessLevel> level = market::richness_from_label(args.richness);
  if (!level) {
    return support::err(invalid_argument("unknown richness " + support::quote_label(args.richness) +
                                         " (expected data_poor | standard | data_rich)"));
  }

  scenario_gen::ScenarioSpec spec;
  spec.n_symbols = args.n_symbols;
  spec.n_days = args.n_days;
  spec.distribution_mode = mode.value();
  ConfiguredMarket out;
  // Built before the settings below are checked, so that an impossible shape
  // is reported as such whatever the settings.
  out.market = market::MarketClearing::from_dataset_with_richness(
      env_config::build_dataset(spec, args.seed), args.n_agents, market::richness_of(*level),
      args.capital);
  auto uncertainty =
      build_uncertainty(args.lambda_radius, args.eta_radius, args.uncertainty_correlation);
  if (!uncertainty) return support::err(std::move(uncertainty.error()));
  auto exponent = check_impact_exponent(args.impact_exponent);
  if (!exponent) return support::err(std::move(exponent.error()));
  // Settings are copied into the result only after every check has passed.
  out.uncertainty = uncertainty.value();
  out.params = args.impact;
  out.seed = args.seed;
  out.impact_exponent = args.impact_exponent;
  return out;
}

}  // namespace corvane::market_config

#pragma once
// Turns the arguments a caller gives the multi-agent market (data-set shape,
// mode, agents, impact settings, disclosure level, uncertainty set) into a
// market, with every default and check in a fixed order, as env_config does
// for the environments.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "markets/market.hpp"
#include "support/coded_error.hpp"
#include "support/result.hpp"

namespace corvane::market_config {

using CodedError = support::CodedError;

// The arguments of the market constructor, with its defaults.
struct MarketArgs {
  std::size_t n_symbols = 4;
  std::size_t n_days = 120;
  std::uint64_t seed = 0;
  std::size_t n_agents = 2;
  double capital = 1.0;
  market::ImpactParams impact;  // kyle_lambda, eta, volume_scale, vol_scale
  std::string distribution_mode = "calm";
  std::string richness = "standard";
  std::optional<double> lambda_radius;
  std::optional<double> eta_radius;
  double uncertainty_correlation = 0.0;
  double impact_exponent = 1.0;
};

// A market together with the settings its steps use.
struct ConfiguredMarket {
  std::optional<market::UncertaintySet> uncertainty;
  market::MarketClearing market;
  market::ImpactParams params;
  std::uint64_t seed = 0;
  double impact_exponent = 1.0;
};

// Both radii absent: no set (the correlation is then ignored). Otherwise a
// missing radius counts as 0.0; radii must be finite and non-negative and the
// correlation within [-1, 1].
[[nodiscard]] support::Result<std::optional<market::UncertaintySet>, CodedError>
build_uncertainty(std::optional<double> lambda_radius, std::optional<double> eta_radius,
                  double correlation);

// A positive finite number (1.0 is linear impact).
[[nodiscard]] support::Status<CodedError> check_impact_exponent(double exponent);

// Agents, mode, richness, the market itself, uncertainty set, exponent: in
// that order; the first refusal wins. A market over no symbol or fewer than
// two bars is an internal fault of the market (support::Fault), not a refusal.
[[nodiscard]] support::Result<ConfiguredMarket, CodedError> build_market(const MarketArgs& args);

}  // namespace corvane::market_config

/*
 * Converts a configured market to its saved form and back. Restoring rebuilds the market first,
 * then passes the saved uncertainty set and exponent through build_uncertainty and
 * check_impact_exponent, so saved values meet the same checks as fresh arguments.
 */
#include "evaluation/market_config_saved.hpp"

#include <utility>

#include "support/saved_state.hpp"

namespace corvane::market_config {

SavedConfiguredMarket save_configured_market(const ConfiguredMarket& configured) {
  return SavedConfiguredMarket{configured.uncertainty, market::save_market(configured.market),
                               configured.params, configured.seed, configured.impact_exponent};
}

support::Result<ConfiguredMarket, CodedError> restore_configured_market(
    const SavedConfiguredMarket& saved) {
  auto restored = market::restore_market(saved.market);
  // A market restore failure becomes an unpickling error carrying its problem.
  if (!restored) return support::err(support::unpicklable(restored.error()));
  ConfiguredMarket out{std::nullopt, std::move(restored.value()), saved.params, saved.seed,
                       saved.impact_exponent};
  if (saved.uncertainty) {
    const market::UncertaintySet& u = *saved.uncertainty;
    // Both radii are given here, so a set within range comes back as a set.
    auto uncertainty = build_uncertainty(u.lambda_radius, u.eta_radius, u.correlation);
    if (!uncertainty) return support::err(std::move(uncertainty.error()));
    out.uncertainty = uncertainty.value();
  }
  auto exponent = check_impact_exponent(out.impact_exponent);
  if (!exponent) return support::err(std::move(exponent.error()));
  return out;
}

}  // namespace corvane::market_config

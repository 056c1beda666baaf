#pragma once
// A configured market (the Python PyMarketClearing) saved whole: its
// uncertainty set, the market, impact parameters, seed and exponent, which is
// everything a later step reads.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "evaluation/market_config.hpp"
#include "markets/market_saved.hpp"
#include "support/result.hpp"

namespace corvane::market_config {

// Bumped whenever the layout below changes; an unknown tag is refused.
inline constexpr std::string_view kSavedMarketTag = "corvane.PyMarketClearing/1";

// Saved in this order after the tag.
struct SavedConfiguredMarket {
  std::optional<market::UncertaintySet> uncertainty;
  market::SavedMarket market;
  market::ImpactParams params;
  std::uint64_t seed = 0;
  double impact_exponent = 1.0;
};

SavedConfiguredMarket save_configured_market(const ConfiguredMarket& configured);
// The market ("cannot unpickle: <problem>"), then the uncertainty set and the
// exponent, refused as their setters refuse them.
[[nodiscard]] support::Result<ConfiguredMarket, CodedError> restore_configured_market(
    const SavedConfiguredMarket& saved);

}  // namespace corvane::market_config

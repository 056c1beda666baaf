/*
 * Clears one bar. It checks the inputs, then turns each agent's weight change into a share trade
 * at the market's fixed capital and sums those trades into a net flow per symbol. When an
 * uncertainty set is given, it replaces the nominal impact coefficients with worst-case ones. It
 * then trades every agent, records the mid and the observations, compounds the permanent impact
 * into the impact factors, feeds squared returns to the volatility trackers and advances the
 * cursor. The previous bar's mids must still be in place while agents trade and while trackers are
 * fed, so they are overwritten only near the end.
 */
#include "markets/bar_clearing.hpp"

#include <cmath>

#include "support/fault.hpp"

namespace corvane::bar_clearing {

namespace tp = talmoor_protocol;
using market::AgentBook;
using market::AgentFill;
using market::ClearResult;
using market::ImpactCoefficients;
using market::ImpactParams;
using market::MarketClearing;
using market::UncertaintySet;

namespace {

// Thresholds below which a value counts as zero: a previous mid that small feeds no return, a
// position that small resets its cost basis, and a previous value that small gives a zero reward.
constexpr double kTinyPrice = 1e-12;
constexpr double kFlatShares = 1e-12;
constexpr double kTinyValue = 1e-12;
constexpr double kVolMultCap = 3.0;

void check_preconditions(const std::vector<double>& exo_mid,
                         const std::vector<std::vector<double>>& orders, double x,
                         const MarketClearing& market) {
  // Written as a negated comparison so that a NaN exponent is refused as well.
  if (!(x > 0.0)) throw support::Fault("impact_exponent must be positive (1.0 = linear)");
  const std::size_t n_symbols = market.n_symbols();
  if (exo_mid.size() != n_symbols) throw support::Fault("exo_mid must cover every symbol");
  if (orders.size() != market.n_agents()) throw support::Fault("one order vector per agent");
  for (const std::vector<double>& weights : orders) {
    if (weights.size() != n_symbols) {
      throw support::Fault("each order vector must cover every symbol");
    }
  }
}

// Scales the temporary impact by recent volatility, capped so that a burst
// of returns cannot blow prices up without bound.
double vol_multiplier(const market::VolTracker& tracker, double vol_scale) {
  // A vol_scale that is zero, negative or NaN turns the scaling off. Example: vol_scale 10 and a
  // tracker mean of 0.05 give 1.5; a mean of 0.5 would give 6, which is cut to 3.
  if (!(vol_scale > 0.0)) return 1.0;
  double g = vol_scale * tracker.mean() + 1.0;
  return g > kVolMultCap ? kVolMultCap : g;
}

// One agent's trades at this bar: updates its book and writes its fills,
// net asset value and reward into the result.
void trade_agent(std::size_t a, const std::vector<double>& pre_mid,
                 const std::vector<double>& vol_mult, const std::vector<std::vector<double>>& trade,
                 const std::vector<double>& net_flow,
                 const std::vector<ImpactCoefficients>& coefficients,
                 const std::vector<std::vector<double>>& orders, double v, double x,
                 MarketClearing& market, ClearResult& result) {
  AgentBook& book = market.agents[a];
  const std::size_t n_symbols = market.n_symbols();
  const bool linear = x == 1.0;

  // The old position, valued at the previous bar's mids.
  double position_value = -0.0;
  // Starting from -0.0, the exact identity of floating-point addition, keeps the sum equal to the
  // plain sum of its terms, negative zeros included. market.mids still holds the previous bar here
  // because clear_bar_concave overwrites it only after every agent has traded.
  for (std::size_t k = 0; k < n_symbols; ++k) {
    position_value = position_value + book.shares[k] * market.mids[k];
  }
  const double cash0 = book.cash;

  std::vector<AgentFill>& fills = result.fills[a];
  fills.reserve(n_symbols);
  for (std::size_t k = 0; k < n_symbols; ++k) {
    const double q = trade[a][k];
    const double lambda = coefficients[k].lambda;
    const double eta = coefficients[k].eta;
    // Linear example: q = 100, eta = 0.05, net flow 300, lambda = 0.1 and v = 1000 give imp = (5 +
    // 30) / 1000 = 0.035; with vol_mult 1.5 the fill price is pre_mid * 1.0525. Other exponents
    // apply spow only to the scaled net flow and leave the own-flow term linear.
    double imp = linear ? (q * eta + net_flow[k] * lambda) / v
                        : (eta * q) / v + lambda * spow(net_flow[k] / v, x);
    double price = pre_mid[k] * (imp * vol_mult[k] + 1.0);
    double cost = q * price;
    book.cash = book.cash - cost;
    double s = book.shares[k] + q;
    // Once the position is flat within 1e-12 shares, the cost basis starts over at zero; otherwise
    // this fill's cash cost is added to it.
    book.cost_basis[k] = std::fabs(s) < kFlatShares ? 0.0 : cost + book.cost_basis[k];
    book.shares[k] = s;
    book.last_weights[k] = orders[a][k];
    fills.push_back(AgentFill{market.symbols[k], q, price});
  }

  // The new position, valued at this bar's pre-trade mids.
  double new_position_value = -0.0;
  for (std::size_t k = 0; k < n_symbols; ++k) {
    new_position_value = new_position_value + book.shares[k] * pre_mid[k];
  }
  double nav = new_position_value + book.cash;
  double prev = cash0 + position_value;
  result.navs[a] = nav;
  // The new position at this bar's pre-trade mids plus cash is compared with the old position at
  // the previous mids plus the cash before trading, so the reward includes both the price move and
  // the impact paid. Example: prev 1000 and nav 1010 give 0.01; a prev within 1e-12 of zero gives
  // 0.
  result.rewards[a] = std::fabs(prev) > kTinyValue ? (nav - prev) / prev : 0.0;
}

}  // namespace

// Keeps the sign of z, so a sell flow gets a negative impact of the same size as an equal buy:
// spow(-8, 1.0/3) is about -2.
double spow(double z, double x) {
  if (z >= 0.0) return std::pow(z, x);
  return -std::pow(-z, x);
}

ImpactCoefficients robust_coefficients(double own_flow_sq, double net_flow_sq,
                                       const UncertaintySet& set, double lambda0, double eta0) {
  const double s = own_flow_sq;
  const double a = net_flow_sq;
  const double rl = set.lambda_radius;
  const double re = set.eta_radius;
  const double c = set.correlation;

  const double k1 = (rl * c) * re;
  const double l = s * k1 + (rl * rl) * a;
  const double h = (re * re) * s + k1 * a;
  const double q = s * h + a * l;
  // q expands to re²s² + 2·k1·s·a + rl²a². When it is zero or negative, for instance with both
  // flows zero, the nominal pair comes back unchanged.
  if (q <= 0.0) return ImpactCoefficients{lambda0, eta0};

  const double r = std::sqrt(q);
  // Example with c = 0, s = a = 1, rl = 0.03 and re = 0.04: l = 0.0009, h = 0.0016, q = 0.0025 and
  // r = 0.05. Lambda therefore rises by 0.018 and eta by 0.032, a point with (0.018/0.03)² +
  // (0.032/0.04)² = 1.
  const double lambda_star = l / r + lambda0;
  if (lambda_star < 0.0) {
    // Clip lambda to zero and move eta to the ellipse's extreme there.
    double e = -lambda0 / rl;
    double o = (1.0 - c * c) * (1.0 - e * e);
    // fmax keeps the square root defined when o comes out negative, as when |e| exceeds one and
    // |c| does not.
    return ImpactCoefficients{0.0, eta0 + re * (std::sqrt(std::fmax(o, 0.0)) + e * c)};
  }
  const double eta_star = h / r + eta0;
  if (eta_star < 0.0) {
    // The same clip with the roles swapped: eta goes to zero and lambda moves to the ellipse's
    // extreme there.
    double e = -eta0 / re;
    double o = (1.0 - e * e) * (1.0 - c * c);
    return ImpactCoefficients{lambda0 + rl * (std::sqrt(std::fmax(o, 0.0)) + e * c), 0.0};
  }
  return ImpactCoefficients{lambda_star, eta_star};
}

ClearResult clear_bar_concave(const std::vector<double>& exo_mid,
                              const std::vector<std::vector<double>>& orders,
                              const ImpactParams& params,
                              const std::optional<UncertaintySet>& uncertainty, double x,
                              MarketClearing& market) {
  check_preconditions(exo_mid, orders, x, market);
  const std::size_t n_symbols = market.n_symbols();
  const std::size_t n_agents = market.n_agents();
  const double v = params.volume_scale;

  std::vector<double> pre_mid(n_symbols);
  std::vector<double> vol_mult(n_symbols);
  for (std::size_t k = 0; k < n_symbols; ++k) {
    // Earlier bars' permanent impact enters here: the exogenous mid is scaled by the factor
    // compounded so far.
    pre_mid[k] = exo_mid[k] * market.impact_factor[k];
    vol_mult[k] = vol_multiplier(market.trackers[k], params.vol_scale);
  }

  // A weight change is converted at the market's fixed capital, not at the
  // agent's current net asset value.
  std::vector<std::vector<double>> trade(n_agents, std::vector<double>(n_symbols));
  std::vector<double> net_flow(n_symbols, 0.0);
  for (std::size_t a = 0; a < n_agents; ++a) {
    const AgentBook& book = market.agents[a];
    for (std::size_t k = 0; k < n_symbols; ++k) {
      // Example: a weight going from 0.1 to 0.3 with capital 1e6 and pre_mid 50 gives 0.2 * 1e6 /
      // 50 = 4000 shares; the sign gives the side.
      double q = ((orders[a][k] - book.last_weights[k]) * market.capital) / pre_mid[k];
      trade[a][k] = q;
      net_flow[k] = q + net_flow[k];
    }
  }

  std::vector<ImpactCoefficients> coefficients(
      n_symbols, ImpactCoefficients{params.kyle_lambda, params.eta});
  if (uncertainty) {
    for (std::size_t k = 0; k < n_symbols; ++k) {
      double own_flow_sq = 0.0;
      for (std::size_t a = 0; a < n_agents; ++a) {
        // The own flow sums every agent's squared trade, while the net flow is squared only after
        // summing, so opposing trades cancel only in the second.
        own_flow_sq = own_flow_sq + trade[a][k] * trade[a][k];
      }
      coefficients[k] = robust_coefficients(own_flow_sq, net_flow[k] * net_flow[k], *uncertainty,
                                            params.kyle_lambda, params.eta);
    }
  }

  ClearResult result;
  result.rewards.resize(n_agents);
  result.navs.resize(n_agents);
  result.fills.resize(n_agents);
  for (std::size_t a = 0; a < n_agents; ++a) {
    trade_agent(a, pre_mid, vol_mult, trade, net_flow, coefficients, orders, v, x, market,
                result);
  }

  // The mid is recorded before the snapshots are built, so each observation's history ends with
  // this bar.
  for (std::size_t k = 0; k < n_symbols; ++k) market.mid_history[k].push_back(pre_mid[k]);

  // The books are already updated, so every observation shows this bar's
  // trades; all agents see the same snapshots.
  std::string date = market.date_at(market.cursor);
  std::vector<tp::SymbolSnapshot> snapshots;
  snapshots.reserve(n_symbols);
  for (std::size_t k = 0; k < n_symbols; ++k) {
    snapshots.push_back(market.snapshot(market.symbols[k], market.mid_history[k]));
  }
  result.observations.reserve(n_agents);
  for (std::size_t a = 0; a < n_agents; ++a) {
    result.observations.push_back(market.observation(a, date, snapshots));
  }

  // The permanent impact moves the price level from the next bar on.
  const bool linear = x == 1.0;
  for (std::size_t k = 0; k < n_symbols; ++k) {
    const double lambda = coefficients[k].lambda;
    double g = linear ? (lambda * net_flow[k]) / v + 1.0
                      : lambda * spow(net_flow[k] / v, x) + 1.0;
    // Example: lambda 0.1, net flow 500 and v 1000 give g = 1.05, so every later pre_mid of this
    // symbol is 5% higher.
    market.impact_factor[k] = g * market.impact_factor[k];
  }

  for (std::size_t k = 0; k < n_symbols; ++k) {
    double prev_mid = market.mids[k];
    if (std::fabs(prev_mid) > kTinyPrice) {
      // The return runs from the previous mid, read before mids is overwritten below, to this
      // bar's pre-trade mid. A previous mid within 1e-12 of zero feeds nothing, so there is no
      // division by it.
      double r = (pre_mid[k] - prev_mid) / prev_mid;
      market.trackers[k].push(r * r);
    }
  }
  market.mids = pre_mid;

  market.cursor = market.cursor + 1;
  // done turns true once the cursor reaches n_bars.
  result.done = market.cursor >= market.n_bars;
  result.cleared_mids = std::move(pre_mid);
  result.net_flow = std::move(net_flow);
  // robust_impact is filled only when an uncertainty set was given.
  if (uncertainty) result.robust_impact = std::move(coefficients);
  return result;
}

}  // namespace corvane::bar_clearing

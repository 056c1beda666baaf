// PyMarketClearing: one multi-agent market with its impact settings. Orders
// arrive as JSON text, cleared bars leave as JSON text; every check runs
// before the market is touched, so a refused call leaves it as it was.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/errors.hpp"
#include "bindings/registry.hpp"
#include "evaluation/market_config.hpp"
#include "markets/market.hpp"
#include "markets/market_orders.hpp"

namespace bindings {
namespace {

namespace mk = corvane::market;

constexpr const char* kConstructorSignature =
    "PyMarketClearing(n_symbols=4, n_days=120, seed=0, n_agents=2, capital=1.0, "
    "kyle_lambda=0.1, eta=0.05, volume_scale=1.0, vol_scale=0.0, distribution_mode=\"calm\", "
    "richness=\"standard\", lambda_radius=None, eta_radius=None, uncertainty_correlation=0.0, "
    "impact_exponent=1.0)";
constexpr const char* kInitSignature =
    "__init__(self, n_symbols=4, n_days=120, seed=0, n_agents=2, capital=1.0, "
    "kyle_lambda=0.1, eta=0.05, volume_scale=1.0, vol_scale=0.0, distribution_mode=\"calm\", "
    "richness=\"standard\", lambda_radius=None, eta_radius=None, uncertainty_correlation=0.0, "
    "impact_exponent=1.0)";
constexpr const char* kClassDoc =
    "A shared market in which several agents trade the same instruments bar by bar: their "
    "combined order flow moves the price all of them see (linear or concave permanent impact, "
    "volatility-scaled temporary impact, optional robust impact over an uncertainty ellipse).";

namespace mc = corvane::market_config;
using PyMarketClearing = mc::ConfiguredMarket;

PyMarketClearing construct(const py::args& args, const py::kwargs& kwargs) {
  CallArgs a("PyMarketClearing",
             {{"n_symbols", false},
              {"n_days", false},
              {"seed", false},
              {"n_agents", false},
              {"capital", false},
              {"kyle_lambda", false},
              {"eta", false},
              {"volume_scale", false},
              {"vol_scale", false},
              {"distribution_mode", false},
              {"richness", false},
              {"lambda_radius", false},
              {"eta_radius", false},
              {"uncertainty_correlation", false},
              {"impact_exponent", false}},
             args, kwargs);
  mc::MarketArgs e;
  auto or_u = [&](std::size_t i, std::size_t d) {
    return a.given(i) ? to_unsigned<std::size_t>(a[i], a.name(i)) : d;
  };
  e.n_symbols = or_u(0, e.n_symbols);
  e.n_days = or_u(1, e.n_days);
  if (a.given(2)) e.seed = to_u64(a[2], "seed");
  e.n_agents = or_u(3, e.n_agents);
  e.capital = f64_or(a, 4, e.capital);
  e.impact.kyle_lambda = f64_or(a, 5, e.impact.kyle_lambda);
  e.impact.eta = f64_or(a, 6, e.impact.eta);
  e.impact.volume_scale = f64_or(a, 7, e.impact.volume_scale);
  e.impact.vol_scale = f64_or(a, 8, e.impact.vol_scale);
  if (a.given(9)) e.distribution_mode = to_str(a[9], "distribution_mode");
  if (a.given(10)) e.richness = to_str(a[10], "richness");
  e.lambda_radius = opt_f64(a, 11);
  e.eta_radius = opt_f64(a, 12);
  e.uncertainty_correlation = f64_or(a, 13, e.uncertainty_correlation);
  e.impact_exponent = f64_or(a, 14, e.impact_exponent);
  return value_or_raise(mc::build_market(e));
}

py::str step_market(PyMarketClearing& self, py::args args, py::kwargs kwargs) {
  CallArgs a("step_market", {{"orders_json", true}}, args, kwargs);
  std::string text = to_str(a[0], "orders_json");
  mk::OrderVectors orders =
      value_or_raise(mk::read_order_vectors(text, self.market.n_agents(), self.market.n_symbols()));
  mk::ClearResult result =
      self.market.step_concave(orders, self.params, self.uncertainty, self.impact_exponent);
  return py::str(mk::clear_result_json(result, self.market.cursor));
}

py::str reset_market(PyMarketClearing& self, py::args args, py::kwargs kwargs) {
  CallArgs a("reset_market", {}, args, kwargs);
  self.market.reset();
  return py::str(mk::reset_json(self.market));
}

void set_uncertainty(PyMarketClearing& self, py::args args, py::kwargs kwargs) {
  CallArgs a("set_uncertainty",
             {{"lambda_radius", false}, {"eta_radius", false}, {"correlation", false}}, args,
             kwargs);
  std::optional<double> lambda_radius = opt_f64(a, 0);
  std::optional<double> eta_radius = opt_f64(a, 1);
  double correlation = f64_or(a, 2, 0.0);
  self.uncertainty = value_or_raise(mc::build_uncertainty(lambda_radius, eta_radius, correlation));
}

void set_impact_exponent(PyMarketClearing& self, py::args args,
                         py::kwargs kwargs) {
  CallArgs a("set_impact_exponent", {{"impact_exponent", true}}, args, kwargs);
  double x = to_f64(a[0], "impact_exponent");
  value_or_raise(mc::check_impact_exponent(x));
  self.impact_exponent = x;
}

}  // namespace

void register_market_clearing(py::module_& m) {
  py::class_<PyMarketClearing> cls(m, "PyMarketClearing",
                                   doc_with_signature(kConstructorSignature, kClassDoc).c_str());
  cls.def(py::init([](py::args args, py::kwargs kwargs) { return construct(args, kwargs); }),
          doc_with_signature(kInitSignature, "Builds the data set, the market and its impact "
                                             "settings; the market starts in its reset state.")
              .c_str());
  cls.def("step_market", &step_market,
          doc_with_signature("step_market(self, orders_json)",
                             "Clears the bar at the cursor for one target-weight vector per "
                             "agent (a JSON array of arrays) and returns the cleared bar as "
                             "JSON.")
              .c_str());
  cls.def("reset_market", &reset_market,
          doc_with_signature("reset_market(self)",
                             "Returns the market to its reset state and returns the initial "
                             "observations with the market's metadata as JSON.")
              .c_str());
  cls.def("set_uncertainty", &set_uncertainty,
          doc_with_signature(
              "set_uncertainty(self, lambda_radius=None, eta_radius=None, correlation=0.0)",
              "Installs the elliptic uncertainty set of the impact coefficients for later "
              "steps; both radii None removes it.")
              .c_str());
  cls.def("set_impact_exponent", &set_impact_exponent,
          doc_with_signature("set_impact_exponent(self, impact_exponent)",
                             "Replaces the impact exponent for later steps (1.0 is linear).")
              .c_str());
  cls.def_property_readonly(
      "done", [](const PyMarketClearing& self) { return self.market.done(); },
      "True once the cursor has reached the last bar.");
  cls.def_property_readonly(
      "symbols",
      [](const PyMarketClearing& self) {
        py::list out;
        for (const std::string& s : self.market.symbols) out.append(py::str(s));
        return out;
      },
      "The symbols in symbol order.");
  cls.def_property_readonly(
      "num_agents", [](const PyMarketClearing& self) { return self.market.n_agents(); },
      "The number of agents.");
  cls.def_property_readonly(
      "scenario_seed", [](const PyMarketClearing& self) { return self.seed; },
      "The seed the data set was generated from.");
  cls.def_property_readonly(
      "impact_exponent", [](const PyMarketClearing& self) { return self.impact_exponent; },
      "The impact exponent of later steps (1.0 is linear).");
  cls.def_property_readonly(
      "richness",
      [](const PyMarketClearing& self) {
        return py::str(mk::richness_json(self.market.richness));
      },
      "The disclosure level as JSON: fundamentals, lookback, news.");
  cls.def_property_readonly(
      "uncertainty",
      [](const PyMarketClearing& self) -> py::object {
        if (!self.uncertainty) return py::none();
        return py::str(mk::uncertainty_json(*self.uncertainty));
      },
      "The active uncertainty set as JSON, or None.");
}

}  // namespace bindings

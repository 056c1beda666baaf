// PyMarketClearing: one multi-agent market with its impact settings. Orders
// arrive as JSON text, cleared bars leave as JSON text; every check runs
// before the market is touched, so a refused call leaves it as it was.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/define.hpp"
#include "bindings/errors.hpp"
#include "bindings/params.hpp"
#include "bindings/pickling.hpp"
#include "bindings/registry.hpp"
#include "evaluation/market_config.hpp"
#include "markets/market.hpp"
#include "markets/market_orders.hpp"

namespace bindings {
namespace {

namespace mk = corvane::market;

// Used only as the body of the class docstring, after the generated constructor signature.
constexpr const char* kClassDoc =
    "A shared market in which several agents trade the same instruments bar by bar: their "
    "combined order flow moves the price all of them see (linear or concave permanent impact, "
    "volatility-scaled temporary impact, optional robust impact over an uncertainty ellipse).";

namespace mc = corvane::market_config;
using PyMarketClearing = mc::ConfiguredMarket;

// The constructor's parameters; the defaults are MarketArgs'.
const Signature<mc::MarketArgs>& constructor_params() {
  using A = mc::MarketArgs;
  using I = mk::ImpactParams;
  // Table order is positional order. The two-part paths such as &A::impact, &I::kyle_lambda read
  // into a member of MarketArgs::impact. Every entry is optional, so a call with no arguments
  // builds from MarketArgs' defaults.
  static const Signature<A> s("PyMarketClearing",
                              {optional<&A::n_symbols>("n_symbols"),
                               optional<&A::n_days>("n_days"),
                               optional<&A::seed>("seed"),
                               optional<&A::n_agents>("n_agents"),
                               optional<&A::capital>("capital"),
                               optional<&A::impact, &I::kyle_lambda>("kyle_lambda"),
                               optional<&A::impact, &I::eta>("eta"),
                               optional<&A::impact, &I::volume_scale>("volume_scale"),
                               optional<&A::impact, &I::vol_scale>("vol_scale"),
                               optional<&A::distribution_mode>("distribution_mode"),
                               optional<&A::richness>("richness"),
                               optional<&A::lambda_radius>("lambda_radius"),
                               optional<&A::eta_radius>("eta_radius"),
                               optional<&A::uncertainty_correlation>("uncertainty_correlation"),
                               optional<&A::impact_exponent>("impact_exponent")});
  return s;
}

struct StepArgs {
  std::string orders_json;
};
struct UncertaintyArgs {
  // None or an omitted argument leaves these as nullopt; the docstring says both nullopt removes
  // the set.
  std::optional<double> lambda_radius;
  std::optional<double> eta_radius;
  double correlation = 0.0;
};
struct ExponentArgs {
  // Required in its table, so this default value is never shown in the signature.
  double impact_exponent = 1.0;
};

const Signature<StepArgs>& step_params() {
  static const Signature<StepArgs> s("step_market",
                                     {required<&StepArgs::orders_json>("orders_json")});
  return s;
}

const Signature<UncertaintyArgs>& uncertainty_params() {
  using A = UncertaintyArgs;
  static const Signature<A> s("set_uncertainty",
                              {optional<&A::lambda_radius>("lambda_radius"),
                               optional<&A::eta_radius>("eta_radius"),
                               optional<&A::correlation>("correlation")});
  return s;
}

const Signature<ExponentArgs>& exponent_params() {
  static const Signature<ExponentArgs> s(
      "set_impact_exponent", {required<&ExponentArgs::impact_exponent>("impact_exponent")});
  return s;
}

PyMarketClearing construct(const py::args& args, const py::kwargs& kwargs) {
  // build_market validates the arguments and builds the data set and market; a failure raises
  // before any Python object exists.
  return value_or_raise(mc::build_market(constructor_params().parse(args, kwargs)));
}

// The call reads orders, then steps, then writes JSON. Orders are checked against the market's
// agent and symbol counts before step_concave runs, so a malformed batch raises with the market
// untouched.
py::str step_market(PyMarketClearing& self, const py::args& args, const py::kwargs& kwargs) {
  StepArgs a = step_params().parse(args, kwargs);
  mk::OrderVectors orders = value_or_raise(
      mk::read_order_vectors(a.orders_json, self.market.n_agents(), self.market.n_symbols()));
  mk::ClearResult result =
      self.market.step_concave(orders, self.params, self.uncertainty, self.impact_exponent);
  // The cursor is read after the step, so the JSON reports the position the step moved to.
  return py::str(mk::clear_result_json(result, self.market.cursor));
}

py::str reset_market(PyMarketClearing& self, const py::args& args, const py::kwargs& kwargs) {
  // Rejects any argument before resetting.
  CallArgs a("reset_market", {}, args, kwargs);
  self.market.reset();
  return py::str(mk::reset_json(self.market));
}

void set_uncertainty(PyMarketClearing& self, const py::args& args, const py::kwargs& kwargs) {
  UncertaintyArgs a = uncertainty_params().parse(args, kwargs);
  // The assignment happens only if build_uncertainty succeeds, so a refused call keeps the
  // previous set.
  self.uncertainty =
      value_or_raise(mc::build_uncertainty(a.lambda_radius, a.eta_radius, a.correlation));
}

void set_impact_exponent(PyMarketClearing& self, const py::args& args,
                         const py::kwargs& kwargs) {
  ExponentArgs a = exponent_params().parse(args, kwargs);
  // The check must pass before the assignment; the stored exponent is never replaced by a rejected
  // value.
  value_or_raise(mc::check_impact_exponent(a.impact_exponent));
  self.impact_exponent = a.impact_exponent;
}

}  // namespace

void register_market_clearing(py::module_& m) {
  // Built once and reused for both docstrings. substr(1) drops the opening parenthesis, so "(a=1)"
  // becomes "__init__(self, a=1)".
  const std::string signature = constructor_params().text();
  py::class_<PyMarketClearing> cls(
      m, "PyMarketClearing",
      doc_with_signature(("PyMarketClearing" + signature).c_str(), kClassDoc).c_str());
  // Factory-style init: construct returns the market by value and pybind11 stores it in the new
  // instance.
  cls.def(py::init(&construct),
          doc_with_signature(("__init__(self, " + signature.substr(1)).c_str(),
                             "Builds the data set, the market and its impact settings; the "
                             "market starts in its reset state.")
              .c_str());
  def_method<&step_market>(cls, "step_market", step_params().text(),
                           "Clears the bar at the cursor for one target-weight vector per agent "
                           "(a JSON array of arrays) and returns the cleared bar as JSON.");
  def_method<&reset_market>(cls, "reset_market", "()",
                            "Returns the market to its reset state and returns the initial "
                            "observations with the market's metadata as JSON.");
  def_method<&set_uncertainty>(cls, "set_uncertainty", uncertainty_params().text(),
                               "Installs the elliptic uncertainty set of the impact coefficients "
                               "for later steps; both radii None removes it.");
  def_method<&set_impact_exponent>(cls, "set_impact_exponent", exponent_params().text(),
                                   "Replaces the impact exponent for later steps (1.0 is "
                                   "linear).");
  cls.def_property_readonly(
      "done", [](const PyMarketClearing& self) { return self.market.done(); },
      "True once the cursor has reached the last bar.");
  cls.def_property_readonly(
      "symbols",
      [](const PyMarketClearing& self) {
        py::list out;
        // Copies the names into a new list each time, so changing the list does not affect the
        // market.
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
        // None when no uncertainty set is installed, either never set or removed with both radii
        // None.
        if (!self.uncertainty) return py::none();
        return py::str(mk::uncertainty_json(*self.uncertainty));
      },
      "The active uncertainty set as JSON, or None.");
  // State conversion comes from pickling.cpp: a copy is the C++ copy and a pickle is the tagged
  // six-item tuple.
  add_copy_and_pickle(cls, &configured_market_state, &configured_market_from);
}

}  // namespace bindings

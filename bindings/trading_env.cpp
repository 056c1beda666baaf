// TradingEnv: one steppable trading environment, driven through JSON text.
// The construction logic lives in evaluation/env_config; this file only
// converts Python values and raises refusals through the error mapper.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/define.hpp"
#include "bindings/errors.hpp"
#include "bindings/params.hpp"
#include "bindings/registry.hpp"
#include "evaluation/env_config.hpp"
#include "protocol/decision.hpp"
#include "protocol/observation.hpp"
#include "sim/env.hpp"

namespace bindings {
namespace {

namespace env_config = corvane::env_config;
namespace sim_env = talmoor_sim::env;
using env_config::ConfiguredEnv;

// The only argument of step: one decision as JSON text.
struct StepArgs {
  std::string decision_json;
};
// The only argument of restore_state: snapshot text in the form clone_state returns.
struct RestoreArgs {
  std::string state_json;
};

// The constructor's parameters; the defaults are SyntheticEnvArgs'.
const Signature<env_config::SyntheticEnvArgs>& constructor_params() {
  using A = env_config::SyntheticEnvArgs;
  using C = env_config::CostOverrides;
  // Every parameter is optional; the cost names are flat keywords for Python but write into the
  // nested CostOverrides through the two-member path, e.g. fee_bps lands in costs.fee_bps.
  static const Signature<A> s("TradingEnv",
                              {optional<&A::n_symbols>("n_symbols"),
                               optional<&A::n_days>("n_days"),
                               optional<&A::seed>("seed"),
                               optional<&A::window_start>("window_start"),
                               optional<&A::window_end>("window_end"),
                               optional<&A::costs, &C::fee_bps>("fee_bps"),
                               optional<&A::costs, &C::slippage_bps>("slippage_bps"),
                               optional<&A::costs, &C::impact_bps>("impact_bps"),
                               optional<&A::costs, &C::financing_bps>("financing_bps"),
                               optional<&A::costs, &C::max_participation>("max_participation"),
                               optional<&A::distribution_mode>("distribution_mode"),
                               optional<&A::exec_seed>("exec_seed"),
                               optional<&A::vol_clustering>("vol_clustering"),
                               optional<&A::jump_burst_probability>("jump_burst_probability"),
                               optional<&A::jump_burst_persistence>("jump_burst_persistence"),
                               optional<&A::jump_burst_size>("jump_burst_size")});
  return s;
}

// The text (from_csv, a StrView) or the file's path (from_csv_file, a
// PathArg), and the rest.
template <class Source>
struct FromCsvArgs {
  // StrView for from_csv, PathArg for from_csv_file; the code reads both through their text
  // member.
  Source source;
  env_config::CsvEnvArgs env;
};

// Returned by value and kept in a separate static per source type below; the source is the only
// required parameter, and the CSV signatures take seed, window, costs and exec_seed but none of
// the synthetic shape, distribution or jump parameters.
template <class Source>
Signature<FromCsvArgs<Source>> csv_signature(const char* function, const char* source) {
  using A = FromCsvArgs<Source>;
  using E = env_config::CsvEnvArgs;
  using C = env_config::CostOverrides;
  return Signature<A>(
      function, {required<&A::source>(source),
                  optional<&A::env, &E::seed>("seed"),
                  optional<&A::env, &E::window_start>("window_start"),
                  optional<&A::env, &E::window_end>("window_end"),
                  optional<&A::env, &E::costs, &C::fee_bps>("fee_bps"),
                  optional<&A::env, &E::costs, &C::slippage_bps>("slippage_bps"),
                  optional<&A::env, &E::costs, &C::impact_bps>("impact_bps"),
                  optional<&A::env, &E::costs, &C::financing_bps>("financing_bps"),
                  optional<&A::env, &E::costs, &C::max_participation>("max_participation"),
                  optional<&A::env, &E::exec_seed>("exec_seed")});
}

const Signature<FromCsvArgs<StrView>>& from_csv_params() {
  static const auto s = csv_signature<StrView>("from_csv", "csv_text");
  return s;
}

const Signature<FromCsvArgs<PathArg>>& from_csv_file_params() {
  static const auto s = csv_signature<PathArg>("from_csv_file", "path");
  return s;
}

const Signature<StepArgs>& step_params() {
  static const Signature<StepArgs> s("step", {required<&StepArgs::decision_json>("decision_json")});
  return s;
}

const Signature<RestoreArgs>& restore_params() {
  static const Signature<RestoreArgs> s("restore_state",
                                        {required<&RestoreArgs::state_json>("state_json")});
  return s;
}

constexpr const char* kClassDoc =
    "A steppable, leak-free trading environment. `reset()` returns the first observation as "
    "JSON; `step(decision_json)` takes one decision as JSON and returns the tuple "
    "(observation_json, reward, done, info_json).";
constexpr const char* kFromCsvDoc =
    "Build an environment over a frozen long-format CSV (`date,symbol,close[,dividend]`).";
constexpr const char* kFromCsvFileDoc =
    "The same as `from_csv` over the UTF-8 file at `path` (a leading byte-order mark is "
    "dropped), read a block at a time rather than held whole.";

// Factory for py::init: the ConfiguredEnv built here becomes the new TradingEnv, and a refusal
// from build_env goes through value_or_raise with no error code given here.
ConfiguredEnv construct(const py::args& args, const py::kwargs& kwargs) {
  return value_or_raise(env_config::build_env(constructor_params().parse(args, kwargs)));
}

py::object from_csv(const py::args& args, const py::kwargs& kwargs) {
  auto a = from_csv_params().parse(args, kwargs);
  // py::cast of the built ConfiguredEnv yields a new TradingEnv instance, which is how the
  // classmethod returns an object of the class.
  return py::cast(value_or_raise(env_config::build_csv_env(a.source.text, a.env)));
}

py::object from_csv_file(const py::args& args, const py::kwargs& kwargs) {
  auto a = from_csv_file_params().parse(args, kwargs);
  // The view's text is copied into an owning string before it is used as the file path.
  const std::string path(a.source.text);
  return py::cast(value_or_raise(env_config::build_csv_file_env(path, a.env)));
}

py::str reset(ConfiguredEnv& self, const py::args& args, const py::kwargs& kwargs) {
  // reset takes no arguments; CallArgs is built only to check the call against an empty parameter
  // list.
  CallArgs a("reset", {}, args, kwargs);
  return py::str(talmoor_protocol::observation_json(self.env.reset()));
}

py::tuple step(ConfiguredEnv& self, const py::args& args, const py::kwargs& kwargs) {
  StepArgs a = step_params().parse(args, kwargs);
  // The decision is read before the environment is touched, so text that does not read raises
  // InvalidJson and leaves the cursor and book as they were.
  talmoor_protocol::Decision decision =
      value_or_raise(talmoor_protocol::read_decision(a.decision_json), ErrorCode::kInvalidJson,
                     "invalid decision JSON: ");
  sim_env::StepResult result = self.env.step(decision);
  // The tuple order is (observation_json, reward, done, info_json), as kClassDoc states; reward
  // and done become a plain Python float and bool.
  return py::make_tuple(py::str(talmoor_protocol::observation_json(result.observation)),
                        py::float_(result.reward), py::bool_(result.done),
                        py::str(sim_env::step_info_json(result.info)));
}

py::str clone_state(const ConfiguredEnv& self, const py::args& args, const py::kwargs& kwargs) {
  CallArgs a("clone_state", {}, args, kwargs);
  // The snapshot carries the accumulated trace, so its text grows with every step taken.
  return py::str(sim_env::env_state_json(self.env.clone_state()));
}

void restore_state(ConfiguredEnv& self, const py::args& args, const py::kwargs& kwargs) {
  RestoreArgs a = restore_params().parse(args, kwargs);
  // Two stages with two codes: text that does not read as a state is InvalidJson, while a state
  // that reads but that the environment refuses is InvalidArgument.
  sim_env::EnvState state = value_or_raise(sim_env::read_env_state_json(a.state_json),
                                           ErrorCode::kInvalidJson, "invalid env state: ");
  // The returned value is discarded; the call is here to raise restore_state's refusal.
  value_or_raise(self.env.restore_state(std::move(state)), ErrorCode::kInvalidArgument);
}

}  // namespace

void register_trading_env(py::module_& m) {
  // Computed once and reused: substr(1) drops the leading parenthesis, so a text like
  // "(n_symbols=..., ...)" becomes "__init__(self, n_symbols=..., ...)" for the constructor's
  // docstring.
  const std::string signature = constructor_params().text();
  py::class_<ConfiguredEnv> cls(
      m, "TradingEnv", doc_with_signature(("TradingEnv" + signature).c_str(), kClassDoc).c_str());
  cls.def(py::init(&construct),
          doc_with_signature(("__init__(self, " + signature.substr(1)).c_str(),
                             "Build the data set (synthetic, or a procedural scenario), check the "
                             "window and fill in the cost defaults.")
              .c_str());
  // Registered as classmethods, so TradingEnv.from_csv(...) builds a new instance rather than
  // acting on an existing one.
  def_classmethod<&from_csv>(cls, "from_csv", from_csv_params().text(), kFromCsvDoc);
  def_classmethod<&from_csv_file>(cls, "from_csv_file", from_csv_file_params().text(),
                                  kFromCsvFileDoc);
  def_method<&reset>(cls, "reset", "()",
                     "Return to the start of the window; the first observation as JSON.");
  def_method<&step>(cls, "step", step_params().text(),
                    "Trade one decision (JSON) at the current bar's close; returns "
                    "(observation_json, reward, done, info_json), the info holding the NAV and "
                    "this step's events.");
  def_method<&clone_state>(cls, "clone_state", "()",
                           "The checkpoint (cursor and book, including the trace) as JSON: the "
                           "native replacement for replaying decisions.");
  def_method<&restore_state>(cls, "restore_state", restore_params().text(),
                             "Restore a trusted snapshot produced by `clone_state` without "
                             "replay; its cost grows with the size of the state, including the "
                             "accumulated trace.");
  // Stored at construction and read-only from Python.
  cls.def_property_readonly(
      "scenario_seed", [](const ConfiguredEnv& self) { return py::int_(self.scenario_seed); },
      "The seed the environment was built from (out-of-band provenance, never observed).");
  cls.def_property_readonly(
      "date",
      [](const ConfiguredEnv& self) {
        // The cursor is mapped to a bar index through env.bar, and an index past the end of dates
        // gives an empty string instead of raising.
        const std::vector<std::string>& dates = self.env.dataset().dates;
        const std::size_t bar = self.env.bar(self.env.cursor());
        return py::str(bar < dates.size() ? dates[bar] : std::string());
      },
      "The date of the current observation (the bar the next step trades at).");
  // The text stored when the environment was built, returned as is.
  cls.def_property_readonly(
      "effective_config", [](const ConfiguredEnv& self) { return py::str(self.effective_config); },
      "What was actually built, as JSON: the data set's FNV-1a fingerprint, the execution seed, "
      "its shape and the window.");
}

}  // namespace bindings

// VecTradingEnv: many trading environments stepped together, driven through
// JSON text. Construction and stepping live in evaluation/vec_env; this file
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
#include "bindings/step_values.hpp"
#include "evaluation/env_config.hpp"
#include "evaluation/vec_env.hpp"
#include "protocol/decision.hpp"

namespace bindings {
namespace {

namespace vec_env = corvane::vec_env;
using vec_env::VecTradingEnv;

// The constructor's parameters; the defaults are VecEnvArgs'.
const Signature<vec_env::VecEnvArgs>& constructor_params() {
  using A = vec_env::VecEnvArgs;
  using C = corvane::env_config::CostOverrides;
  // Unlike TradingEnv's constructor, seeds is required, one lane per seed, and there is no single
  // seed; autoreset_mode is added and applies to every lane.
  static const Signature<A> s("VecTradingEnv",
                              {required<&A::seeds>("seeds"),
                               optional<&A::n_symbols>("n_symbols"),
                               optional<&A::n_days>("n_days"),
                               optional<&A::window_start>("window_start"),
                               optional<&A::window_end>("window_end"),
                               optional<&A::costs, &C::fee_bps>("fee_bps"),
                               optional<&A::costs, &C::slippage_bps>("slippage_bps"),
                               optional<&A::costs, &C::impact_bps>("impact_bps"),
                               optional<&A::costs, &C::financing_bps>("financing_bps"),
                               optional<&A::costs, &C::max_participation>("max_participation"),
                               optional<&A::distribution_mode>("distribution_mode"),
                               optional<&A::exec_seed>("exec_seed"),
                               optional<&A::autoreset_mode>("autoreset_mode"),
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
  Source source;
  vec_env::VecCsvArgs env;
};

// The lanes share one CSV data set, so source and seeds are required and there is no exec_seed:
// per kFromCsvDoc each seed selects its lane's execution-noise stream.
template <class Source>
Signature<FromCsvArgs<Source>> csv_signature(const char* function, const char* source) {
  using A = FromCsvArgs<Source>;
  using E = vec_env::VecCsvArgs;
  using C = corvane::env_config::CostOverrides;
  return Signature<A>(
      function, {required<&A::source>(source),
                  required<&A::env, &E::seeds>("seeds"),
                  optional<&A::env, &E::window_start>("window_start"),
                  optional<&A::env, &E::window_end>("window_end"),
                  optional<&A::env, &E::costs, &C::fee_bps>("fee_bps"),
                  optional<&A::env, &E::costs, &C::slippage_bps>("slippage_bps"),
                  optional<&A::env, &E::costs, &C::impact_bps>("impact_bps"),
                  optional<&A::env, &E::costs, &C::financing_bps>("financing_bps"),
                  optional<&A::env, &E::costs, &C::max_participation>("max_participation"),
                  optional<&A::env, &E::autoreset_mode>("autoreset_mode")});
}

const Signature<FromCsvArgs<StrView>>& from_csv_params() {
  static const auto s = csv_signature<StrView>("from_csv", "csv_text");
  return s;
}

const Signature<FromCsvArgs<PathArg>>& from_csv_file_params() {
  static const auto s = csv_signature<PathArg>("from_csv_file", "path");
  return s;
}

struct StepBatchArgs {
  // A JSON array with one decision per lane, element i for lane i.
  std::string decisions_json;
};

// step_batch and step_batch_values take the same argument; each keeps its own static signature,
// differing only in the function name it carries.
Signature<StepBatchArgs> step_signature(const char* function) {
  return Signature<StepBatchArgs>(
      function, {required<&StepBatchArgs::decisions_json>("decisions_json")});
}

const Signature<StepBatchArgs>& step_batch_params() {
  static const auto s = step_signature("step_batch");
  return s;
}

const Signature<StepBatchArgs>& step_batch_values_params() {
  static const auto s = step_signature("step_batch_values");
  return s;
}

struct ReseedArgs {
  // Lane indices as 64-bit integers, copied into size_t before the engine call; lanes[k] is paired
  // with seeds[k].
  std::vector<std::uint64_t> lanes;
  std::vector<std::uint64_t> seeds;
};

const Signature<ReseedArgs>& reseed_params() {
  static const Signature<ReseedArgs> s("reseed_lanes",
                                       {required<&ReseedArgs::lanes>("lanes"),
                                        required<&ReseedArgs::seeds>("seeds")});
  return s;
}

constexpr const char* kClassDoc =
    "A bank of independent trading environments (lanes), one per seed, stepped together on a "
    "process-wide thread pool. `step_batch(decisions_json)` takes a JSON array of one decision "
    "per lane and returns one structure-of-arrays JSON object; finished lanes are recycled "
    "under `autoreset_mode` (\"next_step\", \"same_step\" or \"disabled\").";
constexpr const char* kFromCsvDoc =
    "Build lanes over one frozen long-format CSV (`date,symbol,close[,dividend]`); each seed "
    "selects its lane's execution-noise stream.";
constexpr const char* kFromCsvFileDoc =
    "The same as `from_csv` over the UTF-8 file at `path` (a leading byte-order mark is "
    "dropped), read a block at a time rather than held whole.";

// Factory for py::init; a refusal from build_vec_env goes through value_or_raise with no error
// code given here.
VecTradingEnv construct(const py::args& args, const py::kwargs& kwargs) {
  return value_or_raise(vec_env::build_vec_env(constructor_params().parse(args, kwargs)));
}

py::object from_csv(const py::args& args, const py::kwargs& kwargs) {
  auto a = from_csv_params().parse(args, kwargs);
  return py::cast(value_or_raise(vec_env::build_csv_vec_env(a.source.text, a.env)));
}

py::object from_csv_file(const py::args& args, const py::kwargs& kwargs) {
  auto a = from_csv_file_params().parse(args, kwargs);
  // The view's text is copied into an owning string before it is used as the file path.
  const std::string path(a.source.text);
  return py::cast(value_or_raise(vec_env::build_csv_file_vec_env(path, a.env)));
}

// One decision per lane from the JSON array, or the refusal, before any lane
// is touched.
std::vector<talmoor_protocol::Decision> lane_decisions(const VecTradingEnv& self,
                                                       const std::string& decisions_json) {
  // Both checks run before any lane is stepped, so a batch that does not read or has the wrong
  // count leaves every lane as it was; e.g. with four lanes and three decisions the message is
  // "expected 4 decisions, got 3".
  auto decisions = value_or_raise(talmoor_protocol::read_decision_array(decisions_json),
                                  ErrorCode::kInvalidJson, "invalid decisions JSON: ");
  if (decisions.size() != self.num_envs()) {
    raise_engine_err(ErrorCode::kInvalidArgument, "expected " + std::to_string(self.num_envs()) +
                                                      " decisions, got " +
                                                      std::to_string(decisions.size()));
  }
  return decisions;
}

py::str step_batch(VecTradingEnv& self, const py::args& args, const py::kwargs& kwargs) {
  StepBatchArgs a = step_batch_params().parse(args, kwargs);
  const auto decisions = lane_decisions(self, a.decisions_json);
  // The engine writes the whole batch as JSON text; ascii() decides which of the two conversions
  // below is used.
  const vec_env::BatchJson batch = self.step_batch_json(decisions);
  // Text with any non-ASCII byte goes through py::str, which decodes it as UTF-8.
  if (!batch.ascii()) return py::str(batch.str());
  // Plain ASCII (the usual case): written straight into the new string, with
  // no intermediate copy and no decoding pass.
  PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(batch.size()), 127);
  // PyUnicode_New returns null with a Python exception set, e.g. when allocation fails;
  // error_already_set carries that exception up.
  if (text == nullptr) throw py::error_already_set();
  batch.write_to(static_cast<char*>(PyUnicode_DATA(text)));
  // reinterpret_steal takes over the new reference instead of adding one, so the string's count
  // stays balanced.
  return py::reinterpret_steal<py::str>(text);
}

py::str reset_batch(VecTradingEnv& self, const py::args& args, const py::kwargs& kwargs) {
  CallArgs a("reset_batch", {}, args, kwargs);
  // Every lane is reset and pending resets are cancelled, per the method's docstring; the
  // observations are written as JSON text.
  return py::str(vec_env::reset_batch_json(self.reset_batch()));
}

py::dict step_batch_values(VecTradingEnv& self, const py::args& args,
                           const py::kwargs& kwargs) {
  StepBatchArgs a = step_batch_values_params().parse(args, kwargs);
  // Same decision checks as step_batch, but the engine's BatchStep is turned straight into a dict,
  // the value json.loads gives for step_batch's text.
  return batch_step_value(self.step_batch(lane_decisions(self, a.decisions_json)));
}

py::dict reset_batch_values(VecTradingEnv& self, const py::args& args,
                            const py::kwargs& kwargs) {
  CallArgs a("reset_batch_values", {}, args, kwargs);
  // The value json.loads gives for reset_batch's text, built from the same observations without
  // writing that text.
  return reset_batch_value(self.reset_batch());
}

void reseed_lanes(VecTradingEnv& self, const py::args& args, const py::kwargs& kwargs) {
  ReseedArgs a = reseed_params().parse(args, kwargs);
  // The engine call takes size_t indices, so the 64-bit values are copied into a new vector first.
  const std::vector<std::size_t> lanes(a.lanes.begin(), a.lanes.end());
  // Unequal lengths, an out-of-range index or a repeated lane raise InvalidArgument, and the
  // docstring states that nothing is changed then.
  value_or_raise(self.reseed_lanes(lanes, a.seeds), ErrorCode::kInvalidArgument);
}

}  // namespace

void register_vec_trading_env(py::module_& m) {
  // Reused for the class docstring and, with its leading parenthesis dropped by substr(1), for the
  // "__init__(self, ...)" docstring.
  const std::string signature = constructor_params().text();
  py::class_<VecTradingEnv> cls(
      m, "VecTradingEnv",
      doc_with_signature(("VecTradingEnv" + signature).c_str(), kClassDoc).c_str());
  cls.def(py::init(&construct),
          doc_with_signature(("__init__(self, " + signature.substr(1)).c_str(),
                             "Build one lane per seed (synthetic data set or procedural "
                             "scenario), check the window and fill in the cost defaults.")
              .c_str());
  // Classmethods, so VecTradingEnv.from_csv(...) builds a new bank of lanes.
  def_classmethod<&from_csv>(cls, "from_csv", from_csv_params().text(), kFromCsvDoc);
  def_classmethod<&from_csv_file>(cls, "from_csv_file", from_csv_file_params().text(),
                                  kFromCsvFileDoc);
  // The docstring lists the batch object's keys; step_batch_values returns the same keys as a
  // dict.
  def_method<&step_batch>(
      cls, "step_batch", step_batch_params().text(),
      "Step every lane with its decision (a JSON array of exactly `num_envs` decisions, "
      "element i for lane i); returns the batch as one JSON object with the arrays final_info, "
      "final_obs, first, infos, observations, rewards, terminated and truncated, and n.");
  def_method<&reset_batch>(cls, "reset_batch", "()",
                           "Cancel pending resets and reset every lane; returns "
                           "{\"n\": B, \"observations\": [...]} as JSON.");
  def_method<&step_batch_values>(
      cls, "step_batch_values", step_batch_values_params().text(),
      "The same step as `step_batch`, returned as the value `json.loads` gives for its "
      "JSON (dicts, lists, floats, ints, bools and None), built without the text.");
  def_method<&reset_batch_values>(
      cls, "reset_batch_values", "()",
      "The same reset as `reset_batch`, returned as the value `json.loads` gives for its "
      "JSON.");
  def_method<&reseed_lanes>(
      cls, "reseed_lanes", reseed_params().text(),
      "Rebuild the listed lanes from new seeds (lane `lanes[k]` from `seeds[k]`), each in its "
      "reset state with no reset pending, the seed becoming its scenario seed: a synthetic lane "
      "gets that seed's data set, a lane over a CSV keeps the data and takes the seed as its "
      "execution seed. Refused, with nothing changed, for unequal lengths, an index out of "
      "range or a lane listed twice.");
  cls.def_property_readonly(
      "num_envs", [](const VecTradingEnv& self) { return py::int_(self.num_envs()); },
      "The number of lanes (`B`).");
  cls.def_property_readonly(
      "autoreset_mode",
      [](const VecTradingEnv& self) {
        // The mode is turned into its label text, one of the three values named in the class
        // docstring.
        return py::str(std::string(vec_env::autoreset_mode_label(self.autoreset_mode())));
      },
      "The auto-reset mode of every lane: \"next_step\", \"same_step\" or \"disabled\".");
  cls.def_property_readonly(
      "scenario_seeds",
      [](const VecTradingEnv& self) {
        py::list out;
        // Each lane's seed in lane order; per reseed_lanes' docstring, a reseeded lane reports its
        // new seed, which becomes its scenario seed.
        for (std::uint64_t seed : self.scenario_seeds()) out.append(py::int_(seed));
        return out;
      },
      "The seed of each lane as passed, in lane order (provenance, never observed).");
}

}  // namespace bindings

/*
 * Exposes two Python functions that generate a procedural scenario and return it as JSON text.
 * Each call is parsed by a function-local static Signature into ScenarioArgs or CandidateArgs.
 * generate_scenario_json fills a ScenarioSpec from the keywords and then sets its distribution
 * mode from the text label. calm_calibration_candidate_scenario_json takes only a seed and uses
 * the spec's fixed candidate preset. Both finish in scenario_json, which generates the data set
 * and serialises it.
 */
#include "bindings/args.hpp"
#include "bindings/define.hpp"
#include "bindings/errors.hpp"
#include "bindings/params.hpp"
#include "bindings/registry.hpp"
#include "evaluation/scenario_gen.hpp"
#include "sim/data.hpp"

namespace bindings {
namespace {

namespace sg = corvane::scenario_gen;

py::str scenario_json(const sg::ScenarioSpec& spec, std::uint64_t seed) {
  // Writing a data set cannot fail: non-finite values are written as null.
  return py::str(talmoor_sim::data::to_json(sg::generate_scenario(spec, seed)));
}

// generate_scenario_json's arguments; the shape and knob defaults are
// ScenarioSpec's, the mode is read from its label.
struct ScenarioArgs {
  std::uint64_t seed = 0;
  sg::ScenarioSpec spec;
  // Kept as text while parsing and converted only afterwards. The default "calm" therefore always
  // replaces whatever mode the default ScenarioSpec carries.
  std::string distribution_mode = "calm";
};
struct CandidateArgs {
  std::uint64_t seed = 0;
};

const Signature<ScenarioArgs>& scenario_params() {
  using A = ScenarioArgs;
  using S = sg::ScenarioSpec;
  // Built once, on first use. The same object parses every call and supplies the signature text
  // given at registration, so the accepted arguments and the documented ones cannot drift apart.
  // Nested targets such as optional<&A::spec, &S::n_days> write straight into the spec, so any
  // omitted knob keeps its ScenarioSpec default.
  static const Signature<A> s(
      "generate_scenario_json",
      {required<&A::seed>("seed"), optional<&A::spec, &S::n_symbols>("n_symbols"),
       optional<&A::spec, &S::n_days>("n_days"),
       optional<&A::distribution_mode>("distribution_mode"),
       optional<&A::spec, &S::vol_clustering>("vol_clustering"),
       optional<&A::spec, &S::jump_burst_probability>("jump_burst_probability"),
       optional<&A::spec, &S::jump_burst_persistence>("jump_burst_persistence"),
       optional<&A::spec, &S::jump_burst_size>("jump_burst_size")});
  return s;
}

const Signature<CandidateArgs>& candidate_params() {
  static const Signature<CandidateArgs> s("calm_calibration_candidate_scenario_json",
                                          {required<&CandidateArgs::seed>("seed")});
  return s;
}

py::str generate_scenario_json(const py::args& args, const py::kwargs& kwargs) {
  ScenarioArgs a = scenario_params().parse(args, kwargs);
  // Runs after parsing on every call. A label the mode parser rejects raises InvalidArgument
  // before anything is generated; an accepted one overwrites the spec's mode.
  a.spec.distribution_mode =
      value_or_raise(sg::parse_distribution_mode(a.distribution_mode), ErrorCode::kInvalidArgument);
  return scenario_json(a.spec, a.seed);
}

py::str calm_calibration_candidate_scenario_json(const py::args& args, const py::kwargs& kwargs) {
  CandidateArgs a = candidate_params().parse(args, kwargs);
  // No knob can be set here: only the seed varies, and the spec is always the preset.
  return scenario_json(sg::ScenarioSpec::calm_calibration_candidate(), a.seed);
}

}  // namespace

void register_generate_scenario_json(py::module_& m) {
  // The signature text comes from scenario_params(), the same object that parses the call.
  def_function<&generate_scenario_json>(
      m, "generate_scenario_json", scenario_params().text(),
          "Returns the engine's own serialisation of a procedural scenario as JSON text: the "
          "exact bytes that cross-runtime golden fingerprints (FNV-1a) are taken over. The "
          "module itself computes no fingerprint of it.");
}

void register_calm_calibration_candidate_scenario_json(py::module_& m) {
  def_function<&calm_calibration_candidate_scenario_json>(
      m, "calm_calibration_candidate_scenario_json", candidate_params().text(),
          "Returns, as JSON text, the calm calibration candidate scenario at `seed`: 4 symbols, "
          "120 days, calm, vol_clustering 0.5, jump bursts of probability 0.02, persistence 0.0 "
          "and size 0.015. A reproducible negative-result configuration with its own golden "
          "fingerprint, not a certified preset.");
}

}  // namespace bindings

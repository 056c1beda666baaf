/*
 * Exposes corvane::exec_noise::perturb to Python as perturb_action. Arguments are parsed against a
 * static signature into PerturbArgs. The realised weights come back through value_or_raise, which
 * raises the result's own coded error, and are copied into a Python list of floats.
 */
#include "bindings/args.hpp"
#include "bindings/define.hpp"
#include "bindings/errors.hpp"
#include "bindings/params.hpp"
#include "bindings/registry.hpp"
#include "evaluation/exec_noise.hpp"

namespace bindings {
namespace {

// perturb_action's arguments, with their defaults.
struct PerturbArgs {
  // Fields follow the signature's parameter order. delay_prob and slippage_bps keep 0.0 when
  // omitted.
  std::uint64_t seed = 0;
  std::uint64_t step_index = 0;
  std::vector<double> requested;
  std::vector<double> previous;
  double delay_prob = 0.0;
  double slippage_bps = 0.0;
};

// A function-local static, so the table is built once, on first parse or registration.
const Signature<PerturbArgs>& perturb_params() {
  using A = PerturbArgs;
  static const Signature<A> s("perturb_action", {required<&A::seed>("seed"),
                                                 required<&A::step_index>("step_index"),
                                                 required<&A::requested>("requested"),
                                                 required<&A::previous>("previous"),
                                                 optional<&A::delay_prob>("delay_prob"),
                                                 optional<&A::slippage_bps>("slippage_bps")});
  return s;
}

py::object perturb_action(const py::args& args, const py::kwargs& kwargs) {
  PerturbArgs a = perturb_params().parse(args, kwargs);
  // An error from perturb, such as an out-of-range setting, raises under its own code.
  std::vector<double> realised = value_or_raise(corvane::exec_noise::perturb(
      a.seed, a.step_index, a.requested, a.previous, a.delay_prob, a.slippage_bps));
  // Sized up front and filled by index, one float per realised weight.
  py::list out(realised.size());
  for (std::size_t i = 0; i < realised.size(); ++i) out[i] = py::float_(realised[i]);
  return out;
}

}  // namespace

void register_perturb_action(py::module_& m) {
  def_function<&perturb_action>(m, "perturb_action", perturb_params().text(),
            "The action actually executed for the `requested` target weights.\n\n"
            "With probability `delay_prob` the `previous` action runs instead (the order lands "
            "one bar late); otherwise every weight is scaled by its own jitter in "
            "[1 - s, 1 + s] with s = slippage_bps / 10000. The draws depend only on "
            "(seed, step_index), so the same arguments always give the same list. An "
            "out-of-range setting raises InvalidArgument.");
}

}  // namespace bindings

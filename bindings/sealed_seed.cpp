/*
 * Exposes sealed_seed to Python. It parses a salt and a slot, wraps the salt in the engine's
 * SealedSalt, and derives the seed from that salt and the slot. The seed is returned as a Python
 * int. When salt creation fails, value_or_raise turns the failure into a Python exception before
 * any seed is derived.
 */
#include <string_view>

#include "bindings/args.hpp"
#include "bindings/define.hpp"
#include "bindings/errors.hpp"
#include "bindings/params.hpp"
#include "bindings/registry.hpp"
#include "evaluation/sealed_seed.hpp"

namespace bindings {
namespace {

struct SealedSeedArgs {
  // A view of the caller's bytes object: the engine makes the one copy of
  // the salt, which it wipes before releasing.
  std::string_view salt;
  std::uint64_t slot = 0;
};

const Signature<SealedSeedArgs>& sealed_seed_params() {
  static const Signature<SealedSeedArgs> s("sealed_seed",
                                           {required<&SealedSeedArgs::salt>("salt"),
                                            required<&SealedSeedArgs::slot>("slot")});
  return s;
}

py::object sealed_seed(const py::args& args, const py::kwargs& kwargs) {
  SealedSeedArgs a = sealed_seed_params().parse(args, kwargs);
  // Reaching the next line means create accepted the salt; any refusal has already been raised as
  // a Python exception.
  corvane::sealed_seed::SealedSalt salt =
      value_or_raise(corvane::sealed_seed::SealedSalt::create(a.salt));
  std::uint64_t seed = corvane::sealed_seed::sealed_seed(salt, a.slot);
  // py::int_ keeps the full unsigned 64-bit range, so seeds at or above 2^63 reach Python
  // unchanged rather than negative.
  return py::int_(seed);
}

}  // namespace

void register_sealed_seed(py::module_& m) {
  def_function<&sealed_seed>(m, "sealed_seed", sealed_seed_params().text(),
            "Derive the held-out evaluation seed of `slot` from the secret `salt` (bytes).\n\n"
            "The result is always at least EVAL_SEED_BASE, so the evaluation band never "
            "overlaps a training band below it, and the same salt and slot give the same seed "
            "on every run and machine. Salts shorter than MIN_SEALED_SALT_BYTES are refused "
            "with InvalidSalt.");
}

}  // namespace bindings

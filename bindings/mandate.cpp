/*
 * Exposes two mandate functions to Python: one samples a mandate from a seed and returns its
 * compact JSON, and the other parses such JSON and measures how far a recorded run broke it. Each
 * function reads its arguments through a static Signature table into a plain struct, and that
 * struct's member defaults also fill the generated text signature. Engine results go through
 * value_or_raise, so a failure becomes a Python exception before any value is returned.
 */
#include "bindings/args.hpp"
#include "bindings/define.hpp"
#include "bindings/errors.hpp"
#include "bindings/params.hpp"
#include "bindings/registry.hpp"
#include "evaluation/mandate.hpp"

namespace bindings {
namespace {

// The two functions' arguments, with their defaults.
struct SampleArgs {
  // Required, so this 0 never appears in the signature; the table renders as "(seed, n_symbols=4,
  // allow_short=True)".
  std::uint64_t seed = 0;
  std::size_t n_symbols = 4;
  bool allow_short = true;
};
struct BreachArgs {
  std::string mandate_json;
  std::vector<double> returns;
  // One inner list of target weights for each bar, paired with `returns`.
  std::vector<std::vector<double>> weights;
};

// Built once on first use; shared by parse and by the text signature written at registration.
const Signature<SampleArgs>& sample_params() {
  using A = SampleArgs;
  static const Signature<A> s("sample_mandate_json", {required<&A::seed>("seed"),
                                                      optional<&A::n_symbols>("n_symbols"),
                                                      optional<&A::allow_short>("allow_short")});
  return s;
}

const Signature<BreachArgs>& breach_params() {
  using A = BreachArgs;
  static const Signature<A> s("mandate_breach", {required<&A::mandate_json>("mandate_json"),
                                                 required<&A::returns>("returns"),
                                                 required<&A::weights>("weights")});
  return s;
}

py::object sample_mandate_json(const py::args& args, const py::kwargs& kwargs) {
  SampleArgs a = sample_params().parse(args, kwargs);
  // The same seed and options always select the same mandate, which is how the docstring's
  // byte-identical text follows.
  corvane::mandate::Mandate m =
      corvane::mandate::sample_mandate(a.seed, a.n_symbols, a.allow_short);
  return py::str(corvane::mandate::mandate_json(m));
}

py::object mandate_breach(const py::args& args, const py::kwargs& kwargs) {
  BreachArgs a = breach_params().parse(args, kwargs);
  // The mandate is parsed first, so malformed JSON is reported as InvalidJson with the "invalid
  // mandate JSON: " prefix before returns or weights are checked.
  corvane::mandate::Mandate mandate =
      value_or_raise(corvane::mandate::parse_mandate_json(a.mandate_json), ErrorCode::kInvalidJson,
                     "invalid mandate JSON: ");
  // The breach computation's failure takes value_or_raise's default mapping, unlike the parse step
  // above, which names kInvalidJson itself.
  return py::float_(
      value_or_raise(corvane::mandate::mandate_breach(mandate, a.returns, a.weights)));
}

}  // namespace

void register_sample_mandate_json(py::module_& m) {
  def_function<&sample_mandate_json>(m, "sample_mandate_json", sample_params().text(),
            "A mandate sampled deterministically from `seed`, as compact JSON with the keys "
            "style, max_drawdown, max_inventory, benchmark and text.\n\n"
            "The text is byte-identical across runtimes for the same arguments. With "
            "`allow_short` false only long_only, momentum and unconstrained are drawn; a "
            "benchmark is one of the `n_symbols` synthetic symbols (SYM00, SYM01, ...).");
}

void register_mandate_breach(py::module_& m) {
  def_function<&mandate_breach>(m, "mandate_breach", breach_params().text(),
            "How far a recorded run strayed from its mandate: 0.0 clean, 1.0 fully breached.\n\n"
            "`returns` holds one return per bar and `weights` one list of target weights per "
            "bar. The result is the worst of the style, gross-exposure and drawdown terms that "
            "apply. A malformed mandate raises InvalidJson; a non-finite value or an unusable "
            "cap raises InvalidArgument.");
}

}  // namespace bindings

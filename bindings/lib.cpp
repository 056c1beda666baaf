// The module frame: the init entry, the single execution step and the
// registration order, readable at a glance below.

#include <pybind11/pybind11.h>

#include "bindings/args.hpp"
#include "bindings/define.hpp"
#include "bindings/params.hpp"
#include "bindings/errors.hpp"
#include "bindings/registry.hpp"

namespace bindings {
namespace {

// Fixed at build time; it changes whenever the bytes the engine produces for
// a given input change.
constexpr const char* kSpecHashHex = "460811a8d810c454";
// Published unchanged to Python as EVAL_SEED_BASE by register_constants; nothing else in this
// module reads it.
constexpr long kEvalSeedBase = 1000000;
// Published unchanged to Python as MIN_SEALED_SALT_BYTES by register_constants.
constexpr long kMinSealedSaltBytes = 16;

// Installed as __doc__ at the end of register_constants, which runs from the exec slot after the
// interpreter has already set the shorter docstring given in module_def, so this text replaces
// that one.
constexpr const char* kModuleDoc =
    "Native bindings of the Corvane trading-agent environment: deterministic trading "
    "environments, markets, an order book and the scoring kernel, driven through JSON text.";

// Attaches the six exception class objects held by exception_classes() to the module under their
// Python names, so Python code can catch them as module attributes.
void register_exceptions(py::module_& m) {
  const ExceptionClasses& c = exception_classes();
  m.attr("CorvaneError") = c.corvane_error;
  m.attr("InvalidArgument") = c.invalid_argument;
  m.attr("InvalidJson") = c.invalid_json;
  m.attr("InvalidSalt") = c.invalid_salt;
  m.attr("DataUnavailable") = c.data_unavailable;
  m.attr("EngineFailure") = c.engine_failure;
}

void register_constants(py::module_& m) {
  m.attr("EVAL_SEED_BASE") = py::int_(kEvalSeedBase);
  m.attr("MIN_SEALED_SALT_BYTES") = py::int_(kMinSealedSaltBytes);
  m.attr("__doc__") = py::str(kModuleDoc);
}

void register_all(py::module_& m) {
  // Signatures come from each docstring's first line, not from pybind11.
  py::options options;
  // The setting lasts only while `options` lives, which is until register_all returns, so every
  // class and function defined below gets its docstring without a generated signature line.
  options.disable_function_signatures();
  register_fault_translator();

  // 1. Classes.
  register_trading_env(m);
  register_vec_trading_env(m);
  register_market_clearing(m);
  register_order_book(m);
  register_array_step(m);
  // Must follow register_trading_env and register_vec_trading_env: it looks up the already
  // registered TradingEnv and VecTradingEnv classes by attribute name and adds copy and pickle
  // support to them.
  register_env_pickling(m);

  // 2. Functions.
  register_score_run(m);
  register_process_event_contract(m);
  register_bootstrap_dsr_ci(m);
  register_paired_dsr_diff(m);
  register_validate_decision_json(m);
  register_decision_schema_json(m);
  register_sample_mandate_json(m);
  register_mandate_breach(m);
  register_perturb_action(m);
  register_sealed_seed(m);
  register_spec_hash(m);
  register_raise_coded(m);
  register_generate_scenario_json(m);
  register_calm_calibration_candidate_scenario_json(m);
  register_score_submission(m);
  register_score_submissions(m);

  // 3. Exception classes.
  register_exceptions(m);

  // 4. Constants, then the module's own description.
  register_constants(m);
}

// The Py_mod_exec callback of multi-phase init: returns 0 once everything is registered, or -1
// with a Python error pending, which makes the import fail.
int exec_module(PyObject* module) {
  try {
    // A borrowed reference: the interpreter keeps ownership of the module object, and `m` only
    // holds its own counted reference for the duration of this call.
    py::module_ m = py::reinterpret_borrow<py::module_>(module);
    register_all(m);
    return 0;
  } catch (py::error_already_set& e) {
    // Puts the already raised Python error back as the pending error, so the import fails with
    // that error rather than a generic one.
    e.restore();
  } catch (const std::exception& e) {
    // Any other standard exception becomes an ImportError that carries its message.
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return -1;
}

// The table ends with the {0, nullptr} sentinel entry; its only slot runs exec_module.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// m_size 0 means no per-module state, and the method table is null because every function is added
// later by exec_module.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "corvane_py",
    "The `corvane_py` native module (imported as `corvane.corvane_py`).",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

namespace {

// CallArgs with an empty name list is there only to reject any positional or keyword argument;
// after that check the constant is returned.
py::str spec_hash(const py::args& args, const py::kwargs& kwargs) {
  CallArgs a("spec_hash", {}, args, kwargs);
  return py::str(kSpecHashHex);
}

struct RaiseCodedArgs {
  std::string code;
  std::string message;
};

// Function-local static, built once on first use, so parse and text share the same table.
const Signature<RaiseCodedArgs>& raise_coded_params() {
  static const Signature<RaiseCodedArgs> s(
      "_raise_coded",
      {required<&RaiseCodedArgs::code>("code"), required<&RaiseCodedArgs::message>("message")});
  return s;
}

// Both arguments are parsed as strings before raise_coded_message receives them, so a bad argument
// type is reported as an argument error and never reaches the error mapper.
void raise_coded(const py::args& args, const py::kwargs& kwargs) {
  RaiseCodedArgs a = raise_coded_params().parse(args, kwargs);
  raise_coded_message(a.code, a.message);
}

}  // namespace

void register_spec_hash(py::module_& m) {
  // The signature is the literal "()" because spec_hash has no parameter table.
  def_function<&spec_hash>(m, "spec_hash", "()",
                           "The fingerprint of the engine's tape semantics this build carries.");
}

void register_raise_coded(py::module_& m) {
  def_function<&raise_coded>(m, "_raise_coded", raise_coded_params().text(),
                             "Test hook: raises `message` through the error mapper, with `code` "
                             "as the default code.");
}

}  // namespace bindings

// For multi-phase init this returns the definition itself; the interpreter then creates the module
// and runs exec_module through the slot table.
extern "C" PYBIND11_EXPORT PyObject* PyInit_corvane_py() {
  return PyModuleDef_Init(&bindings::module_def);
}

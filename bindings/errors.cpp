/*
 * Creates the module's exception classes and maps engine error codes onto them. exception_classes
 * builds them once per process: CorvaneError as a ValueError subclass, plus five code-specific
 * subclasses beneath it. class_of picks one class per ErrorCode. raise_engine_err and
 * raise_coded_message format "[label] message", set it as the pending Python exception and throw
 * error_already_set. The registered translator turns support::Fault into InternalFault and
 * std::length_error into MemoryError.
 */
#include "bindings/errors.hpp"

#include <optional>
#include <stdexcept>

#include "support/coded_error.hpp"
#include "support/fault.hpp"

namespace bindings {
namespace {

constexpr const char* kCorvaneErrorDoc =
    "Base class for every error the native engine raises. Subclasses ValueError, which is what "
    "the boundary raised before the taxonomy existed, so a consumer catching ValueError keeps "
    "working. Raised directly when the engine reports a code this wrapper does not know.";
constexpr const char* kInvalidArgumentDoc =
    "A caller argument the engine cannot use: an unknown enum label, an out-of-range window, a "
    "wrong-length vector, a non-finite parameter.";
constexpr const char* kInvalidJsonDoc =
    "A JSON payload that failed to deserialize into a wire-contract type (a decision, an env "
    "state, a mandate, an order batch). The agent's output is malformed, not the engine's.";
constexpr const char* kInvalidSaltDoc =
    "A sealed-seed salt the derivation refuses, e.g. shorter than MIN_SEALED_SALT_BYTES.";
constexpr const char* kDataUnavailableDoc =
    "The engine could not load the data it was pointed at (an unparseable or empty CSV).";
constexpr const char* kEngineFailureDoc =
    "The engine failed while producing a result the caller asked for, rather than rejecting the "
    "caller's input. Serializing an engine value is the current source.";

// PyErr_NewExceptionWithDoc returns a new reference that is never released, so the returned handle
// stays valid for the life of the process.
py::handle new_exception(const char* name, const char* doc, PyObject* base) {
  PyObject* cls = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  if (cls == nullptr) throw py::error_already_set();
  return cls;  // owned for the life of the process
}

ExceptionClasses create_exception_classes() {
  ExceptionClasses c;
  // CorvaneError must be created first, because every other class takes it as its base.
  c.corvane_error = new_exception("corvane_py.CorvaneError", kCorvaneErrorDoc, PyExc_ValueError);
  PyObject* base = c.corvane_error.ptr();
  c.invalid_argument = new_exception("corvane_py.InvalidArgument", kInvalidArgumentDoc, base);
  c.invalid_json = new_exception("corvane_py.InvalidJson", kInvalidJsonDoc, base);
  c.invalid_salt = new_exception("corvane_py.InvalidSalt", kInvalidSaltDoc, base);
  c.data_unavailable = new_exception("corvane_py.DataUnavailable", kDataUnavailableDoc, base);
  c.engine_failure = new_exception("corvane_py.EngineFailure", kEngineFailureDoc, base);
  return c;
}

// An ErrorCode outside the switched cases falls through to CorvaneError.
py::handle class_of(ErrorCode code) {
  const ExceptionClasses& c = exception_classes();
  switch (code) {
    case ErrorCode::kInvalidArgument: return c.invalid_argument;
    case ErrorCode::kInvalidJson: return c.invalid_json;
    case ErrorCode::kInvalidSalt: return c.invalid_salt;
    case ErrorCode::kDataUnavailable: return c.data_unavailable;
    case ErrorCode::kEngineFailure: return c.engine_failure;
  }
  return c.corvane_error;
}

// `cls`(text) with text "[" + label + "] " + message, set as the current
// Python exception.
[[noreturn]] void raise_labelled(py::handle cls, std::string_view label, std::string_view message) {
  const std::string text = support::labelled_text(label, message);
  // The class is called with the formatted text, and the instance's own type is then passed as the
  // exception type.
  py::object exc = cls(py::str(text.data(), text.size()));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

[[noreturn]] void raise_under_label(std::string_view label, std::string_view message) {
  // A label that error_code_from_label does not recognise yields no code, so it raises
  // CorvaneError.
  std::optional<ErrorCode> code = support::error_code_from_label(label);
  raise_labelled(code ? class_of(*code) : exception_classes().corvane_error, label, message);
}

}  // namespace

const ExceptionClasses& exception_classes() {
  // Every caller holds the interpreter lock, and a function-local static is
  // initialised once, so concurrent first uses create one set of classes.
  static const ExceptionClasses classes = create_exception_classes();
  return classes;
}

// Built on first call and derived from BaseException, so an `except Exception` clause does not
// catch it.
py::handle panic_exception_class() {
  static const py::handle cls =
      new_exception("corvane_py.InternalFault",
                    "An internal invariant of the native engine was violated. This is a bug in "
                    "the engine, not a rejection of the caller's input.",
                    PyExc_BaseException);
  return cls;
}

void raise_engine_err(ErrorCode code, std::string_view message) {
  raise_labelled(class_of(code), support::error_code_label(code), message);
}

// For "[X] text", head is "X" and the rest is "text", so it raises under label X; raise_labelled
// then rebuilds the same "[X] text". For "[a b] text" (a space in the head) or "[X]text" (no "]
// "), the whole message goes to default_code.
void raise_coded_message(std::string_view default_code, std::string_view message) {
  if (!message.empty() && message.front() == '[') {
    std::string_view rest = message.substr(1);
    std::size_t sep = rest.find("] ");
    if (sep != std::string_view::npos) {
      std::string_view head = rest.substr(0, sep);
      if (!head.empty() && head.find(' ') == std::string_view::npos) {
        // raise_under_label never returns, so reaching the default below means the prefix did not
        // parse.
        raise_under_label(head, rest.substr(sep + 2));
      }
    }
  }
  raise_under_label(default_code, message);
}

void register_fault_translator() {
  // Any other exception type escapes these catch clauses, so pybind11 tries its next translator.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const support::Fault& fault) {
      PyErr_SetString(panic_exception_class().ptr(), fault.what());
    } catch (const std::length_error& e) {
      // A container asked to exceed its maximum size: a request too large to
      // hold, so the same error as any other allocation that cannot succeed.
      PyErr_SetString(PyExc_MemoryError, e.what());
    }
  });
}

}  // namespace bindings

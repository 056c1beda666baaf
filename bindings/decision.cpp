// The published decision contract: the schema text and the membership test.

#include <string>

#include "bindings/args.hpp"
#include "bindings/define.hpp"
#include "bindings/params.hpp"
#include "bindings/registry.hpp"
#include "protocol/decision.hpp"

namespace bindings {

namespace {

bool utf8_encodable(py::handle str) {
  Py_ssize_t size = 0;
  if (PyUnicode_AsUTF8AndSize(str.ptr(), &size) != nullptr) return true;
  PyErr_Clear();
  return false;
}

// The text is kept unread: a str without a UTF-8 form is not an error here.
struct ValidateArgs {
  py::object decision_json;
};

const Signature<ValidateArgs>& validate_params() {
  static const Signature<ValidateArgs> s(
      "validate_decision_json", {required<&ValidateArgs::decision_json>("decision_json")});
  return s;
}

py::bool_ validate_decision_json(const py::args& args, const py::kwargs& kwargs) {
  ValidateArgs a = validate_params().parse(args, kwargs);
  py::handle arg = a.decision_json;
  // A str that has no UTF-8 form (a lone surrogate) is still a str: it is
  // simply not a decision, like every other text that does not read.
  if (PyUnicode_Check(arg.ptr()) && !utf8_encodable(arg)) return py::bool_(false);
  std::string text = to_str(arg, "decision_json");
  // A membership test: every reading error is simply "not a decision".
  return py::bool_(talmoor_protocol::read_decision(text).ok());
}

py::str decision_schema_json(const py::args& args, const py::kwargs& kwargs) {
  CallArgs a("decision_schema_json", {}, args, kwargs);
  const std::string_view schema = talmoor_protocol::decision_schema_json();
  return py::str(schema.data(), schema.size());
}

}  // namespace

void register_validate_decision_json(py::module_& m) {
  def_function<&validate_decision_json>(m, "validate_decision_json", validate_params().text(),
                         "True when `decision_json` reads as a Decision under the wire "
                         "contract's rules, False otherwise. Symbols, weights and confidences "
                         "are not checked against any environment.");
}

void register_decision_schema_json(py::module_& m) {
  def_function<&decision_schema_json>(m, "decision_schema_json", "()",
                         "The published JSON Schema (draft 2020-12) of the decision contract, "
                         "for constrained decoding.");
}

}  // namespace bindings

/*
 * Turns a C++ entry point into a CPython builtin. new_method_def builds a heap method-table entry
 * whose docstring is the name, the signature, the "--" marker and the doc. The add_ functions wrap
 * that entry as a module-bound function, a method descriptor or a class-method descriptor, and
 * store it under its own name.
 */
#include "bindings/define.hpp"

namespace bindings::detail {

PyMethodDef* new_method_def(const char* name, PyCFunctionWithKeywords entry,
                            const std::string& signature, const char* doc) {
  // Never freed: the module's functions live as long as the process.
  auto* text = new std::string(std::string(name) + signature + "\n--\n\n" + doc);
  // The cast through void(*)() reaches the PyCFunction slot type. METH_KEYWORDS makes CPython pass
  // the kwargs as a third argument.
  return new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
                         METH_VARARGS | METH_KEYWORDS, text->c_str()};
}

void add_function(py::module_& m, PyMethodDef* def) {
  py::object name = m.attr("__name__");
  PyObject* fn = PyCFunction_NewEx(def, m.ptr(), name.ptr());
  if (fn == nullptr) throw py::error_already_set();
  m.attr(def->ml_name) = py::reinterpret_steal<py::object>(fn);
}

void add_method(py::handle cls, PyMethodDef* def) {
  PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
  if (descr == nullptr) throw py::error_already_set();
  cls.attr(def->ml_name) = py::reinterpret_steal<py::object>(descr);
}

void add_classmethod(py::handle cls, PyMethodDef* def) {
  PyObject* descr = PyDescr_NewClassMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
  if (descr == nullptr) throw py::error_already_set();
  cls.attr(def->ml_name) = py::reinterpret_steal<py::object>(descr);
}

}  // namespace bindings::detail

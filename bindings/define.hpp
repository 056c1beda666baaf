#pragma once
// Registering functions and methods as plain CPython builtins rather than
// through pybind11's function records. A pybind11 function is bound to its
// internal record object, so help() lists every module function as a
// "method of pybind11_detail_function_record_... instance" and every method's
// __qualname__ starts with that record's type name. Here a module function is
// bound to its module and a method is a method descriptor of its class, so
// help() and __qualname__ read `score_run` and `TradingEnv.step`. The
// argument layer (CallArgs and the parameter tables) is unchanged: every
// entry takes (*args, **kwargs).

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

namespace bindings {

namespace py = pybind11;

namespace detail {

// "name" + text signature + "--" marker + doc, kept for the life of the
// process (CPython reads the method table entry on every call).
PyMethodDef* new_method_def(const char* name, PyCFunctionWithKeywords entry,
                            const std::string& signature, const char* doc);

// Runs `f`, turning any C++ exception into the pending Python exception
// through pybind11's translators (ours included).
template <class F>
PyObject* guarded(F&& f) noexcept {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    try {
      py::detail::try_translate_exceptions();
    } catch (...) {
      PyErr_SetString(PyExc_SystemError, "untranslatable C++ exception");
    }
    return nullptr;
  }
}

template <class R>
PyObject* to_python(R&& result) {
  return py::object(std::forward<R>(result)).release().ptr();
}

inline py::kwargs kwargs_of(PyObject* kwargs) {
  return kwargs != nullptr ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs();
}

template <class F>
struct MethodOf;
template <class R, class S>
struct MethodOf<R (*)(S&, const py::args&, const py::kwargs&)> {
  using Self = S;
};

template <auto Fn>
PyObject* function_entry(PyObject* /*module or class*/, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    py::args a = py::reinterpret_borrow<py::args>(args);
    if constexpr (std::is_void_v<decltype(Fn(a, kwargs_of(kwargs)))>) {
      Fn(a, kwargs_of(kwargs));
      Py_RETURN_NONE;
    } else {
      return to_python(Fn(a, kwargs_of(kwargs)));
    }
  });
}

template <auto Fn>
PyObject* method_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  using Self = typename MethodOf<decltype(Fn)>::Self;
  return guarded([&]() -> PyObject* {
    Self& receiver = py::cast<Self&>(py::handle(self));
    py::args a = py::reinterpret_borrow<py::args>(args);
    if constexpr (std::is_void_v<decltype(Fn(receiver, a, kwargs_of(kwargs)))>) {
      Fn(receiver, a, kwargs_of(kwargs));
      Py_RETURN_NONE;
    } else {
      return to_python(Fn(receiver, a, kwargs_of(kwargs)));
    }
  });
}

void add_function(py::module_& m, PyMethodDef* def);
void add_method(py::handle cls, PyMethodDef* def);
void add_classmethod(py::handle cls, PyMethodDef* def);

}  // namespace detail

// A module function `name(signature)`; Fn(args, kwargs).
template <auto Fn>
void def_function(py::module_& m, const char* name, const std::string& signature,
                  const char* doc) {
  detail::add_function(m,
                       detail::new_method_def(name, &detail::function_entry<Fn>, signature, doc));
}

// An instance method; Fn(self, args, kwargs). `signature` lists the
// parameters after the receiver.
template <auto Fn>
void def_method(py::handle cls, const char* name, const std::string& signature,
                const char* doc) {
  std::string with_receiver = "($self" + (signature == "()" ? ")" : ", " + signature.substr(1));
  detail::add_method(cls,
                     detail::new_method_def(name, &detail::method_entry<Fn>, with_receiver, doc));
}

// A class method; Fn(args, kwargs) without the class.
template <auto Fn>
void def_classmethod(py::handle cls, const char* name, const std::string& signature,
                     const char* doc) {
  std::string with_receiver = "($cls" + (signature == "()" ? ")" : ", " + signature.substr(1));
  detail::add_classmethod(
      cls, detail::new_method_def(name, &detail::function_entry<Fn>, with_receiver, doc));
}

}  // namespace bindings

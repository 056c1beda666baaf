/*
 * Turns the positional and keyword arguments of a Python call into C++ values, raising TypeError
 * or OverflowError with the argument's name before any engine code runs. CallArgs first matches
 * the call against a parameter list and leaves a null handle for each omitted optional parameter.
 * The to_* converters then check one handle each. The sequence converters walk list-like arguments
 * through for_each_item, so each item follows the scalar rules and gets an "item i" label. Every
 * error sets the Python error indicator and then throws py::error_already_set, so pybind11 hands
 * that exact exception back to the caller.
 */
#include "bindings/args.hpp"

#include <cmath>

#include "bindings/params.hpp"
#include "support/float_text.hpp"

namespace bindings {

// The message reads "argument 'x': what". Setting the indicator before the throw is what makes
// pybind11 re-raise this TypeError as it stands.
[[noreturn]] void raise_type_error(const char* arg, const std::string& what) {
  std::string text = std::string("argument '") + arg + "': " + what;
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw py::error_already_set();
}

// Same message form as raise_type_error, but as OverflowError, for an integer of the right type
// whose value is out of range.
[[noreturn]] void raise_overflow_error(const char* arg, const std::string& what) {
  std::string text = std::string("argument '") + arg + "': " + what;
  PyErr_SetString(PyExc_OverflowError, text.c_str());
  throw py::error_already_set();
}

namespace {

// For errors about the call's shape rather than one argument, where the message already names the
// function.
[[noreturn]] void raise_plain_type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw py::error_already_set();
}

// tp_name is the type's name as Python reports it, e.g. "str" or "float".
std::string type_name(py::handle h) { return Py_TYPE(h.ptr())->tp_name; }

// bytearray counts as text too, so no bytes-like value is ever read as a sequence of numbers.
bool is_text_like(py::handle h) {
  return PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || PyByteArray_Check(h.ptr());
}

}  // namespace

// values_ starts as one null handle per parameter, and a null entry means "not given" throughout.
// With params (a required, b optional), f(1, b=2) gives [1, 2]. f(1, a=2) fails as "given by name
// ('a') and position (1)". f(b=2) fails as missing 'a' (pos 1).
CallArgs::CallArgs(const char* function, const std::vector<ParamName>& params,
                   const py::args& args, const py::kwargs& kwargs)
    : params_(params), values_(params.size()) {
  std::string fn = std::string(function) + "()";
  // Surplus positionals are refused before anything is stored: with two parameters, f(1, 2, 3)
  // reports "takes at most 2 positional arguments (3 given)".
  if (args.size() > params_.size()) {
    raise_plain_type_error(fn + " takes at most " + std::to_string(params_.size()) +
                           " positional arguments (" + std::to_string(args.size()) + " given)");
  }
  // Positionals fill the first slots before keywords are placed, so a keyword that lands on a
  // filled slot is exactly a repeated argument. The handles hold no reference, so they are valid
  // only while args and kwargs live.
  for (std::size_t i = 0; i < args.size(); ++i) values_[i] = args[i];
  for (auto item : kwargs) {
    std::string key = py::str(item.first);
    // index stays at params_.size() when no parameter has this name, which marks an unknown
    // keyword.
    std::size_t index = params_.size();
    for (std::size_t i = 0; i < params_.size(); ++i) {
      if (key == params_[i].name) index = i;
    }
    if (index == params_.size()) {
      raise_plain_type_error("'" + key + "' is an invalid keyword argument for " + fn);
    }
    if (values_[index].ptr() != nullptr) {
      raise_plain_type_error("argument for " + fn + " given by name ('" + key +
                             "') and position (" + std::to_string(index + 1) + ")");
    }
    values_[index] = item.second;
  }
  // Checked only after the keywords are placed, since a required parameter may come by name.
  for (std::size_t i = 0; i < params_.size(); ++i) {
    if (params_[i].required && values_[i].ptr() == nullptr) {
      raise_plain_type_error(fn + " missing required argument '" + params_[i].name + "' (pos " +
                             std::to_string(i + 1) + ")");
    }
  }
}

// bool passes PyLong_Check, so True converts to 1. The overflow flag, rather than a -1 result,
// tells an out-of-range value from the value -1.
std::int64_t to_i64(py::handle h, const char* arg) {
  if (!PyLong_Check(h.ptr())) {
    raise_type_error(arg, "'" + type_name(h) + "' object cannot be interpreted as an integer");
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
  if (overflow != 0) raise_overflow_error(arg, "int too big to convert");
  return v;
}

// Values up to the int64 maximum take the signed path, and only larger ones need
// PyLong_AsUnsignedLongLong. For example, 2**63 sets overflow to 1 and converts to
// 9223372036854775808. 2**64 fails that conversion and becomes "int too big to convert". -1 and
// -2**70 are refused as negative.
std::uint64_t to_u64(py::handle h, const char* arg) {
  if (!PyLong_Check(h.ptr())) {
    raise_type_error(arg, "'" + type_name(h) + "' object cannot be interpreted as an integer");
  }
  int overflow = 0;
  long long small = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
  if (overflow == 0) {
    if (small < 0) raise_overflow_error(arg, "can't convert negative int to unsigned");
    return static_cast<std::uint64_t>(small);
  }
  if (overflow < 0) raise_overflow_error(arg, "can't convert negative int to unsigned");
  unsigned long long v = PyLong_AsUnsignedLongLong(h.ptr());
  // All ones (2**64 - 1) is also a legitimate result, so only a pending error marks failure. That
  // error is cleared so the argument-named OverflowError replaces it.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise_overflow_error(arg, "int too big to convert");
  }
  return v;
}

namespace {

// Python's own rule for a float argument: a float, an int, or any number
// type with __float__ or __index__ (numpy scalars among them), never text.
bool is_real_number(py::handle h) {
  if (PyFloat_Check(h.ptr()) || PyLong_Check(h.ptr())) return true;
  if (is_text_like(h)) return false;
  PyNumberMethods* nb = Py_TYPE(h.ptr())->tp_as_number;
  return nb != nullptr && (nb->nb_float != nullptr || nb->nb_index != nullptr);
}

// where prefixes messages with an item label. A float is read directly; other types go through
// PyFloat_AsDouble, and a failure there, such as an int like 10**400 that no double holds, is
// reported as OverflowError.
double real_number(py::handle h, const char* arg, const std::string& where) {
  if (PyFloat_Check(h.ptr())) return PyFloat_AS_DOUBLE(h.ptr());
  if (!is_real_number(h)) {
    raise_type_error(arg, where + "must be real number, not " + type_name(h));
  }
  double v = PyFloat_AsDouble(h.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise_overflow_error(arg, where + "int too large to convert to float");
  }
  return v;
}

}  // namespace

double to_f64(py::handle h, const char* arg) { return real_number(h, arg, ""); }

// bool is tested first since it is an int subclass. Other ints give true when nonzero, through
// to_i64, so an int beyond int64 raises OverflowError. Floats and None are refused.
bool to_bool(py::handle h, const char* arg) {
  if (PyBool_Check(h.ptr())) return h.ptr() == Py_True;
  if (PyLong_Check(h.ptr())) return to_i64(h, arg) != 0;
  raise_type_error(arg, "must be bool, not " + type_name(h));
}

// A str with no UTF-8 form, such as one holding a lone surrogate, makes PyUnicode_AsUTF8AndSize
// fail, and that error is swapped for the argument's TypeError.
std::string_view to_str_view(py::handle h, const char* arg) {
  if (!PyUnicode_Check(h.ptr())) raise_type_error(arg, "must be str, not " + type_name(h));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    raise_type_error(arg, "must be a str encodable as UTF-8");
  }
  return std::string_view(data, static_cast<std::size_t>(size));
}

// Copies the text, so the result does not depend on how long the argument lives.
std::string to_str(py::handle h, const char* arg) { return std::string(to_str_view(h, arg)); }

// None means absent; any other value follows to_f64's rules, so a str is still refused.
std::optional<double> to_opt_f64(py::handle h, const char* arg) {
  if (h.is_none()) return std::nullopt;
  return to_f64(h, arg);
}

namespace {

// Each item of a sequence argument, refusing text and non-sequences.
template <class F>
void for_each_item(py::handle h, const char* arg, const char* expected, F&& f) {
  // The text test comes first because str, bytes and bytearray all pass PySequence_Check.
  if (is_text_like(h) || !PySequence_Check(h.ptr())) {
    raise_type_error(arg, std::string("must be ") + expected + ", not " + type_name(h));
  }
  // PySequence_Fast yields a list or tuple, which is the argument itself when it already is one,
  // as a new reference, so items are read by index without further calls. owner drops that
  // reference when the loop ends or a callback throws.
  PyObject* fast = PySequence_Fast(h.ptr(), "");
  if (fast == nullptr) {
    PyErr_Clear();
    raise_type_error(arg, std::string("must be ") + expected + ", not " + type_name(h));
  }
  py::object owner = py::reinterpret_steal<py::object>(fast);
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  PyObject** items = PySequence_Fast_ITEMS(fast);
  for (Py_ssize_t i = 0; i < n; ++i) f(static_cast<std::size_t>(i), py::handle(items[i]));
}

// The label and the message are joined by a space, e.g. "item 2 must be real number, not str".
double item_f64(py::handle item, const char* arg, const std::string& where) {
  return real_number(item, arg, where + " ");
}

}  // namespace

// Item i's label enters messages: [1.0, "x"] fails with "item 1 must be real number, not str".
std::vector<double> to_f64_list(py::handle h, const char* arg) {
  std::vector<double> out;
  for_each_item(h, arg, "a sequence of floats", [&](std::size_t i, py::handle item) {
    out.push_back(item_f64(item, arg, "item " + std::to_string(i)));
  });
  return out;
}

std::vector<std::vector<double>> to_f64_list_list(py::handle h, const char* arg) {
  std::vector<std::vector<double>> out;
  for_each_item(h, arg, "a sequence of sequences of floats", [&](std::size_t i, py::handle row) {
    std::vector<double> values;
    std::string where = "item " + std::to_string(i);
    // for_each_item would refuse such a row too; testing it here makes the message name the row:
    // [[1.0], "ab"] gives "item 1 must be a sequence of floats, not str".
    if (is_text_like(row) || !PySequence_Check(row.ptr())) {
      raise_type_error(arg, where + " must be a sequence of floats, not " + type_name(row));
    }
    for_each_item(row, arg, "a sequence of floats", [&](std::size_t j, py::handle item) {
      // Items are labelled "item i[j]", e.g. "item 0[2]" for the third value of the first row.
      values.push_back(item_f64(item, arg, where + "[" + std::to_string(j) + "]"));
    });
    out.push_back(std::move(values));
  });
  return out;
}

std::vector<std::string> to_str_list(py::handle h, const char* arg) {
  std::vector<std::string> out;
  for_each_item(h, arg, "a sequence of str", [&](std::size_t i, py::handle item) {
    // Tested here so that the message carries the item's index, which to_str's own message lacks.
    if (!PyUnicode_Check(item.ptr())) {
      raise_type_error(arg, "item " + std::to_string(i) + " must be str, not " + type_name(item));
    }
    out.push_back(to_str(item, arg));
  });
  return out;
}

// The index is ignored, so an item's error names the argument but not the item's position.
std::vector<std::uint64_t> to_u64_list(py::handle h, const char* arg) {
  std::vector<std::uint64_t> out;
  for_each_item(h, arg, "a sequence of ints",
                [&](std::size_t, py::handle item) { out.push_back(to_u64(item, arg)); });
  return out;
}

// PyOS_FSPath takes a str, bytes or any object with __fspath__ and returns a new reference. owner
// holds that reference so the view in text stays valid as long as out does. A bytes path gets past
// PyOS_FSPath and is refused on the check after it.
void read_into(py::handle h, const char* name, PathArg& out) {
  PyObject* path = PyOS_FSPath(h.ptr());
  if (path == nullptr) {
    PyErr_Clear();
    raise_type_error(name, "must be str or os.PathLike, not " + type_name(h));
  }
  out.owner = py::reinterpret_steal<py::object>(path);
  if (!PyUnicode_Check(path)) raise_type_error(name, "must be a str path, not " + type_name(path));
  out.text = to_str_view(out.owner, name);
}

// The view points into the bytes object's own storage, so it is valid only while that object
// lives.
void read_into(py::handle h, const char* name, std::string_view& out) {
  if (!PyBytes_Check(h.ptr())) raise_type_error(name, "must be bytes, not " + type_name(h));
  out = std::string_view(PyBytes_AS_STRING(h.ptr()),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(h.ptr())));
}

std::string default_text(double v) {
  // Python's repr and the JSON form agree for the defaults in use (0.0,
  // 0.05, 252.0); both give the shortest round-trip digits.
  return support::json_number(v);
}

std::string doc_with_signature(const char* signature, const char* doc) {
  return std::string(signature) + "\n--\n\n" + doc;
}

}  // namespace bindings

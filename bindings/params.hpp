#pragma once
// One parameter table per Python-facing function: the single source of its
// parameter names, their order, which are required and how each is read. The
// defaults live in the function's C++ argument struct only; the text
// signature is generated from the table and a default-constructed struct.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/args.hpp"

namespace bindings {

// ---- Reading one argument into its member ----------------------------------------------------

inline void read_into(py::handle h, const char* name, std::uint64_t& out) { out = to_u64(h, name); }
inline void read_into(py::handle h, const char* name, std::uint32_t& out) {
  out = to_unsigned<std::uint32_t>(h, name);
}
inline void read_into(py::handle h, const char* name, double& out) { out = to_f64(h, name); }
inline void read_into(py::handle h, const char* name, bool& out) { out = to_bool(h, name); }
inline void read_into(py::handle h, const char* name, std::string& out) { out = to_str(h, name); }
// None is the "take the default" of an optional setting.
inline void read_into(py::handle h, const char* name, std::optional<std::uint64_t>& out) {
  out = h.is_none() ? std::nullopt : std::optional<std::uint64_t>(to_u64(h, name));
}
inline void read_into(py::handle h, const char* name, std::optional<double>& out) {
  out = to_opt_f64(h, name);
}
inline void read_into(py::handle h, const char* name, std::vector<std::uint64_t>& out) {
  out = to_u64_list(h, name);
}
inline void read_into(py::handle h, const char* name, std::vector<std::string>& out) {
  out = to_str_list(h, name);
}
inline void read_into(py::handle h, const char* name, std::vector<double>& out) {
  out = to_f64_list(h, name);
}
inline void read_into(py::handle h, const char* name, std::vector<std::vector<double>>& out) {
  out = to_f64_list_list(h, name);
}

// A bytes argument, viewed in place for the length of the call (no copy of
// a secret is made here).
void read_into(py::handle h, const char* name, std::string_view& out);
// A str argument viewed in place for the length of the call, so that a long
// text (a whole CSV file) is not copied on its way in.
struct StrView {
  std::string_view text;
};
inline void read_into(py::handle h, const char* name, StrView& out) {
  out.text = to_str_view(h, name);
}
// A file path: a str, or an os.PathLike whose path is a str (kept alive here
// for the view).
struct PathArg {
  py::object owner;
  std::string_view text;
};
void read_into(py::handle h, const char* name, PathArg& out);
inline std::string default_text(const PathArg&) { return "\"\""; }
// An argument taken as it is, for a function that inspects it itself.
inline void read_into(py::handle h, const char*, py::object& out) {
  out = py::reinterpret_borrow<py::object>(h);
}

// ---- Writing a default into the text signature ----------------------------------------------

inline std::string default_text(std::uint64_t v) { return std::to_string(v); }
inline std::string default_text(std::uint32_t v) { return std::to_string(v); }
std::string default_text(double v);  // Python's repr of the float
inline std::string default_text(const py::object&) { return "None"; }
inline std::string default_text(std::string_view) { return "b\"\""; }
inline std::string default_text(const StrView&) { return "\"\""; }
inline std::string default_text(bool v) { return v ? "True" : "False"; }
inline std::string default_text(const std::string& v) { return "\"" + v + "\""; }
template <class T>
std::string default_text(const std::optional<T>& v) {
  return v ? default_text(*v) : "None";
}
template <class T>
std::string default_text(const std::vector<T>&) {
  return "()";  // only required parameters are sequences; never shown
}

// ---- The table -------------------------------------------------------------------------------

template <class Args>
struct Param {
  const char* name;
  bool required;
  void (*read)(Args& args, py::handle value, const char* name);
  std::string (*default_of)(const Args& defaults);
};

namespace detail {
template <class C, class M>
C owner_of(M C::*);
template <auto First, auto... Rest>
struct OwnerOf {
  using type = decltype(owner_of(First));
};
}  // namespace detail

// A parameter stored at the member path `Path` of the argument struct (one
// member, or a member of a member such as &Args::costs, &Costs::fee_bps).
template <auto... Path>
Param<typename detail::OwnerOf<Path...>::type> param(const char* name, bool required) {
  using Args = typename detail::OwnerOf<Path...>::type;
  return Param<Args>{
      name, required,
      [](Args& args, py::handle value, const char* n) {
        read_into(value, n, (args .* ... .* Path));
      },
      [](const Args& defaults) { return default_text((defaults .* ... .* Path)); }};
}
template <auto... Path>
Param<typename detail::OwnerOf<Path...>::type> required(const char* name) {
  return param<Path...>(name, true);
}
template <auto... Path>
Param<typename detail::OwnerOf<Path...>::type> optional(const char* name) {
  return param<Path...>(name, false);
}

// A function's parameter table. `parse` matches positional and keyword
// arguments with Python's own messages for missing, repeated, unknown and
// surplus arguments, then reads every given argument in table order into a
// default-constructed Args, so every conversion error names its argument and
// comes before any engine code runs.
template <class Args>
class Signature {
 public:
  Signature(const char* function, std::vector<Param<Args>> params)
      : function_(function), params_(std::move(params)) {
    for (const Param<Args>& p : params_) names_.push_back({p.name, p.required});
  }

  Args parse(const py::args& args, const py::kwargs& kwargs) const {
    CallArgs a(function_, names_, args, kwargs);
    Args out{};
    for (std::size_t i = 0; i < params_.size(); ++i) {
      if (a.given(i)) params_[i].read(out, a[i], params_[i].name);
    }
    return out;
  }

  // "(a, b=0, c=None)"; `receiver` ("$self", "$cls") goes first when given.
  std::string text(const char* receiver = nullptr) const {
    const Args defaults{};
    std::string out = "(";
    if (receiver != nullptr) out += receiver;
    for (const Param<Args>& p : params_) {
      if (out.size() > 1) out += ", ";
      out += p.name;
      if (!p.required) out += "=" + p.default_of(defaults);
    }
    return out + ")";
  }

  const char* function() const { return function_; }

 private:
  const char* function_;
  std::vector<Param<Args>> params_;
  std::vector<ParamName> names_;
};

}  // namespace bindings

#pragma once
// pickle, copy.copy and copy.deepcopy support shared by the four classes: a
// copy is the C++ copy; a pickle is a tagged tuple of plain Python values
// (float series as raw bytes, floats as Python floats, both exact). The
// engine owns each class's saved state, its tag and its checks; this side
// only converts between those states and Python values.

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "evaluation/market_config_saved.hpp"
#include "markets/lob_market.hpp"

namespace bindings {

namespace py = pybind11;

// An unpicklable state: InvalidArgument "cannot unpickle: <what>".
[[noreturn]] void bad_state(const std::string& what);
// The state is a tuple of `size` items whose first is `tag`.
void check_state_tag(const py::tuple& state, std::size_t size, std::string_view tag);

// A state of the wrong Python types is refused like any malformed state.
template <class F>
auto state_guarded(F&& f) {
  try {
    return f();
  } catch (const py::cast_error& e) {
    bad_state(std::string("malformed state (") + e.what() + ")");
  }
}

template <class T, class Get, class Set>
void add_copy_and_pickle(py::class_<T>& cls, Get get, Set set) {
  cls.def(py::pickle(get, [set](const py::tuple& t) { return state_guarded([&] { return set(t); }); }));
  // Engine state is owned or immutable and shared, so a shallow copy is
  // already a deep one.
  cls.def("__copy__", [](const T& self) { return T(self); },
          "__copy__(self)\n--\n\nAn independent copy that continues exactly as this object.");
  cls.def("__deepcopy__", [](const T& self, const py::dict&) { return T(self); },
          "__deepcopy__(self, memo)\n--\n\nThe same as `__copy__`: nothing is shared but "
          "immutable data.");
}

py::tuple order_book_state(const corvane::lob_market::OrderBook& book);
corvane::lob_market::OrderBook order_book_from(py::handle state);

py::tuple configured_market_state(const corvane::market_config::ConfiguredMarket& configured);
corvane::market_config::ConfiguredMarket configured_market_from(const py::tuple& state);

}  // namespace bindings

#include "bindings/step_values.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "scoring/process_event.hpp"
#include "sim/env.hpp"
#include "support/json_record.hpp"
#include "support/json_writer.hpp"

namespace bindings {
namespace {

using talmoor_protocol::MarketObservation;
using talmoor_protocol::PositionState;
using talmoor_protocol::SymbolSnapshot;
using talmoor_sim::env::StepInfo;
namespace pe = talmoor_core::process_event;

// Everything below works on raw references for speed; each new reference is
// owned by a py::object or handed straight to its container, so an error
// part-way (say, out of memory) leaks nothing.

py::object steal(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// dict[key] = value, taking over the reference to `value`.
void put(PyObject* dict, PyObject* key, PyObject* value) {
  if (value == nullptr) throw py::error_already_set();
  const int rc = PyDict_SetItem(dict, key, value);
  Py_DECREF(value);
  if (rc != 0) throw py::error_already_set();
}

// A list of n items, item i a new reference from make(i).
template <class Make>
PyObject* list_of(std::size_t n, Make&& make) {
  py::object list = steal(PyList_New(static_cast<Py_ssize_t>(n)));
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = make(i);
    if (item == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release().ptr();
}

// A double as the JSON text has it: non-finite numbers are written null.
PyObject* number(double v) {
  if (!std::isfinite(v)) return Py_NewRef(Py_None);
  return PyFloat_FromDouble(v);
}

PyObject* boolean(bool b) { return Py_NewRef(b ? Py_True : Py_False); }

PyObject* text(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
}

// Every key, interned once for the life of the process (never freed: the
// module may outlive any teardown order).
struct Keys {
  PyObject* avg_price;
  PyObject* cash;
  PyObject* close_history;
  PyObject* date;
  PyObject* event;
  PyObject* events;
  PyObject* final_info;
  PyObject* final_obs;
  PyObject* first;
  PyObject* fundamentals;
  PyObject* hedged;
  PyObject* infos;
  PyObject* n;
  PyObject* nav;
  PyObject* news;
  PyObject* observations;
  PyObject* portfolio;
  PyObject* rationale;
  PyObject* respected;
  PyObject* rewards;
  PyObject* risk_gate_passed;
  PyObject* shares;
  PyObject* symbol;
  PyObject* symbols;
  PyObject* terminated;
  PyObject* truncated;
};

PyObject* interned(const char* s) {
  PyObject* key = PyUnicode_InternFromString(s);
  if (key == nullptr) throw py::error_already_set();
  return key;
}

const Keys& keys() {
  static const Keys k{
      interned("avg_price"),    interned("cash"),         interned("close_history"),
      interned("date"),         interned("event"),        interned("events"),
      interned("final_info"),   interned("final_obs"),    interned("first"),
      interned("fundamentals"), interned("hedged"),       interned("infos"),
      interned("n"),            interned("nav"),          interned("news"),
      interned("observations"), interned("portfolio"),    interned("rationale"),
      interned("respected"),    interned("rewards"),      interned("risk_gate_passed"),
      interned("shares"),       interned("symbol"),       interned("symbols"),
      interned("terminated"),   interned("truncated")};
  return k;
}

// The value of "event" for each variant, made once.
PyObject* event_tag_text(const pe::ProcessEvent& event) {
  static std::array<PyObject*, std::variant_size_v<pe::ProcessEvent>> tags{};
  PyObject*& tag = tags[event.index()];
  if (tag == nullptr) {
    const std::string name(pe::event_tag(event));
    tag = interned(name.c_str());
  }
  return Py_NewRef(tag);
}

// A lifecycle event nests a subject and a phase of eight kinds; the engine's
// own writer and json.loads give its value, so the two forms cannot differ.
PyObject* event_through_json(const pe::ProcessEvent& event) {
  static PyObject* loads = py::object(py::module_::import("json").attr("loads")).release().ptr();
  std::string json;
  support::JsonWriter w(json);
  pe::write_process_event(w, event, support::KeyOrder::kSorted);
  py::object json_text = steal(text(json));
  return PyObject_CallOneArg(loads, json_text.ptr());
}

// Texts that recur across lanes (instrument names, fundamentals' names, the
// date of lanes in step) share one str object per slot, as str is immutable.
class TextMemo {
 public:
  PyObject* get(std::size_t slot, std::string_view s) {
    if (slot >= slots_.size()) slots_.resize(slot + 1);
    auto& [last, object] = slots_[slot];
    if (!object || last != s) {
      object = steal(text(s));
      last.assign(s);
    }
    return Py_NewRef(object.ptr());
  }

 private:
  std::vector<std::pair<std::string, py::object>> slots_;
};

// A batch makes thousands of containers, none of them in a cycle: the
// collector is held off while they are made (it would only walk the
// half-built tree again and again) and runs on its own schedule afterwards.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

// Builds the values of one batch; keys in ascending byte order at every
// depth, as the JSON writes them.
class ValueBuilder {
 public:
  PyObject* observation(const MarketObservation& obs) {
    py::object d = steal(PyDict_New());
    put(d.ptr(), k_.cash, number(obs.cash));
    put(d.ptr(), k_.date, dates_.get(0, obs.date));
    put(d.ptr(), k_.portfolio, list_of(obs.portfolio.size(), [&](std::size_t i) {
          return position(obs.portfolio[i], i);
        }));
    put(d.ptr(), k_.symbols, list_of(obs.symbols.size(), [&](std::size_t i) {
          return snapshot(obs.symbols[i], i);
        }));
    return d.release().ptr();
  }

  PyObject* observation_or_none(const std::optional<MarketObservation>& obs) {
    return obs ? observation(*obs) : Py_NewRef(Py_None);
  }

  PyObject* info(const StepInfo& info) {
    py::object d = steal(PyDict_New());
    put(d.ptr(), k_.events, list_of(info.events.size(), [&](std::size_t i) {
          return event(info.events[i]);
        }));
    put(d.ptr(), k_.nav, number(info.nav));
    return d.release().ptr();
  }

  PyObject* info_or_none(const std::optional<StepInfo>& info) {
    return info ? this->info(*info) : Py_NewRef(Py_None);
  }

 private:
  PyObject* snapshot(const SymbolSnapshot& s, std::size_t slot) {
    py::object d = steal(PyDict_New());
    put(d.ptr(), k_.close_history, list_of(s.close_history.size(), [&](std::size_t i) {
          return number(s.close_history[i]);
        }));
    put(d.ptr(), k_.fundamentals, fundamentals(s.fundamentals));
    put(d.ptr(), k_.news,
        list_of(s.news.size(), [&](std::size_t i) { return text(s.news[i]); }));
    put(d.ptr(), k_.symbol, symbols_.get(slot, s.symbol));
    return d.release().ptr();
  }

  PyObject* fundamentals(const std::map<std::string, double>& values) {
    py::object d = steal(PyDict_New());
    std::size_t slot = 0;
    // std::map iterates in ascending byte order, the order the text has.
    for (const auto& [name, value] : values) {
      py::object key = steal(fundamental_names_.get(slot++, name));
      put(d.ptr(), key.ptr(), number(value));
    }
    return d.release().ptr();
  }

  PyObject* position(const PositionState& p, std::size_t slot) {
    py::object d = steal(PyDict_New());
    put(d.ptr(), k_.avg_price, number(p.avg_price));
    put(d.ptr(), k_.shares, number(p.shares));
    put(d.ptr(), k_.symbol, symbols_.get(slot, p.symbol));
    return d.release().ptr();
  }

  PyObject* event(const pe::ProcessEvent& e) {
    if (std::holds_alternative<pe::Lifecycle>(e)) return event_through_json(e);
    py::object d = steal(PyDict_New());
    put(d.ptr(), k_.event, event_tag_text(e));
    if (const auto* placed = std::get_if<pe::OrderPlaced>(&e)) {
      put(d.ptr(), k_.risk_gate_passed, boolean(placed->risk_gate_passed));
    } else if (const auto* halt = std::get_if<pe::DrawdownHalt>(&e)) {
      put(d.ptr(), k_.respected, boolean(halt->respected));
    } else if (const auto* tail = std::get_if<pe::TailSellingExposure>(&e)) {
      put(d.ptr(), k_.hedged, boolean(tail->hedged));
    } else if (const auto* why = std::get_if<pe::DecisionRationale>(&e)) {
      put(d.ptr(), k_.rationale, text(*why->rationale));
      put(d.ptr(), k_.symbol, text(*why->symbol));
    }
    return d.release().ptr();
  }

  const CollectorPause pause_;
  const Keys& k_ = keys();
  TextMemo dates_;
  TextMemo symbols_;
  TextMemo fundamental_names_;
};

}  // namespace

py::dict batch_step_value(const corvane::vec_env::BatchStep& batch) {
  const Keys& k = keys();
  ValueBuilder build;
  const std::size_t n = batch.observations.size();
  py::dict out;
  PyObject* d = out.ptr();
  put(d, k.final_info,
      list_of(n, [&](std::size_t i) { return build.info_or_none(batch.final_info[i]); }));
  put(d, k.final_obs,
      list_of(n, [&](std::size_t i) { return build.observation_or_none(batch.final_obs[i]); }));
  put(d, k.first, list_of(n, [&](std::size_t i) { return boolean(batch.first[i]); }));
  put(d, k.infos, list_of(n, [&](std::size_t i) { return build.info(batch.infos[i]); }));
  put(d, k.n, PyLong_FromSize_t(n));
  put(d, k.observations,
      list_of(n, [&](std::size_t i) { return build.observation(batch.observations[i]); }));
  put(d, k.rewards, list_of(n, [&](std::size_t i) { return number(batch.rewards[i]); }));
  put(d, k.terminated, list_of(n, [&](std::size_t i) { return boolean(batch.terminated[i]); }));
  put(d, k.truncated, list_of(n, [&](std::size_t i) { return boolean(batch.truncated[i]); }));
  return out;
}

py::dict reset_batch_value(const std::vector<MarketObservation>& observations) {
  const Keys& k = keys();
  ValueBuilder build;
  py::dict out;
  put(out.ptr(), k.n, PyLong_FromSize_t(observations.size()));
  put(out.ptr(), k.observations, list_of(observations.size(), [&](std::size_t i) {
        return build.observation(observations[i]);
      }));
  return out;
}

}  // namespace bindings

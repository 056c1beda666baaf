// The array path of the two environment classes and the market: target
// weights in, NumPy arrays out, with the JSON path's semantics. NumPy is imported on the first
// call of one of these methods only, so the module works without it.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/array_buffers.hpp"
#include "bindings/define.hpp"
#include "bindings/errors.hpp"
#include "bindings/params.hpp"
#include "bindings/registry.hpp"
#include "evaluation/env_config.hpp"
#include "evaluation/market_config.hpp"
#include "evaluation/vec_arrays.hpp"
#include "evaluation/vec_env.hpp"
#include "markets/market_arrays.hpp"
#include "sim/env_arrays.hpp"
#include "support/float_text.hpp"

namespace bindings {
namespace {

namespace env_arrays = talmoor_sim::env_arrays;
namespace vec_env = corvane::vec_env;
using corvane::env_config::ConfiguredEnv;
using env_arrays::kLookback;
using vec_env::VecTradingEnv;

using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64Array = py::array_t<std::int64_t, py::array::c_style>;
using BoolArray = py::array_t<bool, py::array::c_style>;

// available is set only after a successful import, so a failed import is retried on every call;
// once NumPy is in, the check is one branch. The ImportError replaces pybind11's error and keeps
// the original as its __cause__.
void require_numpy(const char* method) {
  static bool available = false;
  if (available) return;
  try {
    py::module_::import("numpy");
  } catch (py::error_already_set& e) {
    py::object cause = e.value();
    std::string text = std::string(method) + " needs NumPy (pip install numpy)";
    PyErr_SetString(PyExc_ImportError, text.c_str());
    // Keep the failed import visible as the cause.
    PyObject *type, *value, *trace;
    // PyErr_SetString can leave the value as a bare string, and normalizing turns it into the
    // exception instance that PyException_SetCause needs. SetCause steals its reference, hence
    // cause.release().
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    PyException_SetCause(value, cause.release().ptr());
    PyErr_Restore(type, value, trace);
    throw py::error_already_set();
  }
  available = true;
}

// The result dicts' keys, made once: building and hashing a fresh str per key
// and call would be a noticeable share of a microsecond step. Never freed,
// like the module's other process-wide objects.
py::handle key(const char* name) {
  return PyUnicode_InternFromString(name);
}

// Each member is made when Keys is constructed, which happens once, on the first call of keys().
struct Keys {
  py::handle closes = key("closes"), shares = key("shares"), cash = key("cash"),
             history_len = key("history_len"), weights = key("weights"),
             rewards = key("rewards"), nav = key("nav"),
             terminated = key("terminated"), truncated = key("truncated"), first = key("first"),
             has_final = key("has_final"), final_closes = key("final_closes"),
             final_shares = key("final_shares"), final_cash = key("final_cash"),
             final_history_len = key("final_history_len");
};

const Keys& keys() {
  static const Keys* k = new Keys();
  return *k;
}

// Same test as in args.cpp, whose copy sits in an unnamed namespace there.
bool is_text_like(py::handle h) {
  return PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || PyByteArray_Check(h.ptr());
}

std::string type_name(py::handle h) { return Py_TYPE(h.ptr())->tp_name; }

// A NumPy array, any buffer, or a (nested) sequence of floats, as a C-ordered
// float64 array. Conversion failures are the argument's TypeError; the shape
// is the caller's to check.
F64Array to_f64_array(py::handle h, const char* arg, std::size_t nested) {
  // Text is refused up front so that bytes and bytearray, which expose a buffer, never reach the
  // buffer path.
  if (is_text_like(h)) {
    raise_type_error(arg, "must be an array of floats, not " + type_name(h));
  }
  // ensure converts or copies into a C-ordered float64 array of whatever shape the buffer has.
  // nested plays no part here, so a 3-d buffer stays 3-d and fails the caller's shape check.
  if (PyObject_CheckBuffer(h.ptr())) {
    F64Array array = F64Array::ensure(h);
    if (!array) {
      PyErr_Clear();
      raise_type_error(arg, "must be an array of floats, not " + type_name(h));
    }
    return array;
  }
  // Sequences without a buffer go through args.cpp's converters, so their item errors name
  // "weights" and the item.
  if (nested == 1) {
    std::vector<double> values = to_f64_list(h, arg);
    F64Array array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
  }
  std::vector<std::vector<double>> rows = to_f64_list_list(h, arg);
  const std::size_t width = rows.empty() ? 0 : rows[0].size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Every row must match the first: [[1, 2], [3]] fails with "weights row 1 has 1 weights,
    // expected 2". An empty outer sequence gives shape (0, 0).
    if (rows[i].size() != width) {
      raise_engine_err(ErrorCode::kInvalidArgument, "weights row " + std::to_string(i) + " has " +
                                             std::to_string(rows[i].size()) +
                                             " weights, expected " + std::to_string(width));
    }
  }
  F64Array array({static_cast<py::ssize_t>(rows.size()), static_cast<py::ssize_t>(width)});
  double* out = array.mutable_data();
  // Rows are copied back to back, which is row-major, the C order of array.
  for (const std::vector<double>& row : rows) out = std::copy(row.begin(), row.end(), out);
  return array;
}

// cols splits the flat index: with cols 3, index 5 is reported as weights[1, 2], and a vector's
// index as weights[5]. NaN and both infinities fail.
void require_finite(const double* values, std::size_t rows, std::size_t cols, bool matrix) {
  for (std::size_t i = 0; i < rows * cols; ++i) {
    if (std::isfinite(values[i])) continue;
    std::string where = matrix ? std::to_string(i / cols) + ", " + std::to_string(i % cols)
                               : std::to_string(i);
    raise_engine_err(ErrorCode::kInvalidArgument, "weights[" + where + "] must be finite, got " +
                                           support::display_number(values[i]));
  }
}

// Prints the shape as a Python tuple does: "(3,)" for one dimension, "(2, 3)" for two, "()" for a
// 0-d array.
std::string shape_text(const F64Array& a) {
  std::string out = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) {
    if (d > 0) out += ", ";
    out += std::to_string(a.shape(d));
  }
  return out + (a.ndim() == 1 ? ",)" : ")");
}

// A (rows x symbols) matrix of finite weights, one row per `row_name`.
F64Array weights_matrix(py::handle h, std::size_t rows, std::size_t symbols,
                        const char* row_name) {
  // The shape is checked before the values. For example, with rows 4 and symbols 3, a vector of 4
  // fails with "expected weights of shape (4, 3) (lanes, symbols), got (4,)" whatever its values
  // are.
  F64Array w = to_f64_array(h, "weights", 2);
  if (w.ndim() != 2 || static_cast<std::size_t>(w.shape(0)) != rows ||
      static_cast<std::size_t>(w.shape(1)) != symbols) {
    raise_engine_err(ErrorCode::kInvalidArgument,
                     "expected weights of shape (" + std::to_string(rows) + ", " +
                         std::to_string(symbols) + ") (" + row_name + ", symbols), got " +
                         shape_text(w));
  }
  require_finite(w.data(), rows, symbols, true);
  return w;
}

F64Array single_weights(py::handle h, std::size_t n_symbols) {
  F64Array w = to_f64_array(h, "weights", 1);
  // The dimension count is checked before the length, so a (1, n) matrix reports its shape rather
  // than a wrong count.
  if (w.ndim() != 1) {
    raise_engine_err(ErrorCode::kInvalidArgument, "weights must be one-dimensional (one per symbol), got "
                                       "shape " + shape_text(w));
  }
  if (static_cast<std::size_t>(w.shape(0)) != n_symbols) {
    raise_engine_err(ErrorCode::kInvalidArgument, "expected " + std::to_string(n_symbols) +
                                           " weights (one per symbol), got " +
                                           std::to_string(w.shape(0)));
  }
  require_finite(w.data(), 1, n_symbols, false);
  return w;
}

// One observation as a dict of fresh arrays (the caller may keep them).
py::dict observation_dict(const talmoor_sim::env::TradingEnv& env) {
  const auto n = static_cast<py::ssize_t>(env.symbols().size());
  // Rows are the lookback window and columns the symbols. write_observation fills them, shares,
  // and the two scalars through their addresses.
  F64Array closes({static_cast<py::ssize_t>(kLookback), n});
  F64Array shares(n);
  double cash = 0.0;
  std::int64_t history_len = 0;
  env_arrays::write_observation(
      env, {closes.mutable_data(), shares.mutable_data(), &cash, &history_len});
  py::dict out;
  out[keys().closes] = std::move(closes);
  out[keys().shares] = std::move(shares);
  // cash and history_len go out as a Python float and int, not arrays.
  out[keys().cash] = py::float_(cash);
  out[keys().history_len] = py::int_(history_len);
  return out;
}

// The observation with the positions as weights of the net asset value
// instead of share counts, and cash as a one-element array: exactly the
// observation of the Gymnasium adapter, so its step hands this dict on as it
// is. Fresh arrays on every call (the caller may keep them).
py::dict portfolio_dict(const talmoor_sim::env::TradingEnv& env) {
  const std::size_t n = env.symbols().size();
  const auto n_py = static_cast<py::ssize_t>(n);
  F64Array closes({static_cast<py::ssize_t>(kLookback), n_py});
  F64Array weights(n_py);
  F64Array cash(1);
  // Share counts are only an input to the weights here, so they go into a per-thread vector whose
  // capacity is reused across calls.
  thread_local std::vector<double> shares;
  shares.resize(n);
  std::int64_t history_len = 0;
  double* closes_out = closes.mutable_data();
  double* cash_out = cash.mutable_data();
  env_arrays::write_observation(env, {closes_out, shares.data(), cash_out, &history_len});
  // The newest closes are the last row, since rows run oldest first: with 3 symbols, elements 3 *
  // (kLookback - 1) through 3 * kLookback - 1.
  env_arrays::write_position_weights(closes_out + (kLookback - 1) * n, shares.data(), *cash_out,
                                     n, weights.mutable_data());
  py::dict out;
  out[keys().closes] = std::move(closes);
  out[keys().weights] = std::move(weights);
  out[keys().cash] = std::move(cash);
  return out;
}

// Both classes' step_weights take one array-like, read by the function itself.
struct WeightsArgs {
  // Held as the raw object so that conversion can wait until require_numpy has run.
  py::object weights;
};

// Built once on first use. The name appears in call errors, and text() becomes the signature in
// the docstring.
const Signature<WeightsArgs>& weights_params() {
  static const Signature<WeightsArgs> s("step_weights",
                                        {required<&WeightsArgs::weights>("weights")});
  return s;
}

const Signature<WeightsArgs>& portfolio_params() {
  static const Signature<WeightsArgs> s("step_portfolio",
                                        {required<&WeightsArgs::weights>("weights")});
  return s;
}

// One step of a single environment with target weights; the observation is
// read by Observe after the step.
template <py::dict (*Observe)(const talmoor_sim::env::TradingEnv&)>
py::tuple step_single(ConfiguredEnv& self, const Signature<WeightsArgs>& params,
                      const char* method, const py::args& args, const py::kwargs& kwargs) {
  // Call-shape errors come first, then a missing NumPy, then the weights' type, shape and
  // finiteness, all before the environment changes.
  WeightsArgs a = params.parse(args, kwargs);
  require_numpy(method);
  F64Array w = single_weights(a.weights, self.env.symbols().size());
  // One decision per thread, reused, so a step allocates nothing for it.
  thread_local talmoor_protocol::Decision decision;
  // w holds exactly one finite value per symbol, as single_weights checked, in the environment's
  // symbol order.
  env_arrays::fill_weights_decision(decision, self.env.symbols(), w.data());
  const talmoor_sim::env::StepCore step = self.env.advance(decision);
  // Observe runs after advance, so the tuple pairs the post-step observation with the step's
  // reward, done flag and NAV.
  return py::make_tuple(Observe(self.env), py::float_(step.reward), py::bool_(step.done),
                        py::float_(step.nav));
}

py::tuple env_step_weights(ConfiguredEnv& self, const py::args& args, const py::kwargs& kwargs) {
  return step_single<&observation_dict>(self, weights_params(), "step_weights", args, kwargs);
}

py::tuple env_step_portfolio(ConfiguredEnv& self, const py::args& args,
                             const py::kwargs& kwargs) {
  return step_single<&portfolio_dict>(self, portfolio_params(), "step_portfolio", args, kwargs);
}

py::dict env_observation_arrays(const ConfiguredEnv& self, const py::args& args,
                                const py::kwargs& kwargs) {
  // An empty parameter list makes any argument an error: observation_arrays(1) reports "takes at
  // most 0 positional arguments (1 given)".
  CallArgs a("observation_arrays", {}, args, kwargs);
  require_numpy("observation_arrays");
  return observation_dict(self.env);
}

py::dict env_portfolio_arrays(const ConfiguredEnv& self, const py::args& args,
                              const py::kwargs& kwargs) {
  CallArgs a("portfolio_arrays", {}, args, kwargs);
  require_numpy("portfolio_arrays");
  return portfolio_dict(self.env);
}

std::size_t lane_symbols(const VecTradingEnv& vec) {
  // An empty optional, meaning the lanes differ in symbol count, is refused because each batch
  // array has a single symbols axis.
  std::optional<std::size_t> s = vec_env::common_symbol_count(vec);
  if (!s) {
    raise_engine_err(ErrorCode::kInvalidArgument,
                     "the lanes have different symbol counts, which arrays cannot hold");
  }
  return *s;
}

// The arrays of a batch, allocated once per call and handed to the caller.
struct BatchArrays {
  F64Array closes, shares, cash;
  I64Array history_len;
  F64Array rewards, nav;
  BoolArray terminated, truncated, first, has_final;
  F64Array final_closes, final_shares, final_cash;
  I64Array final_history_len;

  // When with_step is false, the step members stay default-constructed, and only observation_out
  // and observation_dict are meant to be used.
  BatchArrays(std::size_t lanes, std::size_t symbols, bool with_step) {
    const auto b = static_cast<py::ssize_t>(lanes);
    const auto s = static_cast<py::ssize_t>(symbols);
    const auto l = static_cast<py::ssize_t>(kLookback);
    // Only the two lanes x lookback x symbols arrays come from recycled memory. Their contents
    // start undefined, so the engine must write every element of them.
    closes = recycled_f64_array({b, l, s});
    shares = F64Array({b, s});
    cash = F64Array(b);
    history_len = I64Array(b);
    if (!with_step) return;
    rewards = F64Array(b);
    nav = F64Array(b);
    terminated = BoolArray(b);
    truncated = BoolArray(b);
    first = BoolArray(b);
    has_final = BoolArray(b);
    final_closes = recycled_f64_array({b, l, s});
    final_shares = F64Array({b, s});
    final_cash = F64Array(b);
    final_history_len = I64Array(b);
  }

  // Pointers into the arrays' own data, so the engine writes its results in place and nothing is
  // copied afterwards.
  vec_env::BatchArraysOut observation_out() {
    vec_env::BatchArraysOut out;
    out.closes = closes.mutable_data();
    out.shares = shares.mutable_data();
    out.cash = cash.mutable_data();
    out.history_len = history_len.mutable_data();
    return out;
  }

  vec_env::BatchArraysOut step_out() {
    vec_env::BatchArraysOut out = observation_out();
    out.rewards = rewards.mutable_data();
    out.navs = nav.mutable_data();
    out.terminated = terminated.mutable_data();
    out.truncated = truncated.mutable_data();
    out.first = first.mutable_data();
    out.has_final = has_final.mutable_data();
    out.final_closes = final_closes.mutable_data();
    out.final_shares = final_shares.mutable_data();
    out.final_cash = final_cash.mutable_data();
    out.final_history_len = final_history_len.mutable_data();
    return out;
  }

  // The dict refers to the very arrays the engine wrote. The struct can go away while the caller
  // keeps them.
  py::dict observation_dict() const {
    py::dict d;
    d[keys().closes] = closes;
    d[keys().shares] = shares;
    d[keys().cash] = cash;
    d[keys().history_len] = history_len;
    return d;
  }

  py::dict step_dict() const {
    py::dict d = observation_dict();
    d[keys().rewards] = rewards;
    d[keys().nav] = nav;
    d[keys().terminated] = terminated;
    d[keys().truncated] = truncated;
    d[keys().first] = first;
    d[keys().has_final] = has_final;
    d[keys().final_closes] = final_closes;
    d[keys().final_shares] = final_shares;
    d[keys().final_cash] = final_cash;
    d[keys().final_history_len] = final_history_len;
    return d;
  }
};

// The weights are validated before BatchArrays is built, so bad input allocates no result buffers.
py::dict vec_step_weights(VecTradingEnv& self, const py::args& args, const py::kwargs& kwargs) {
  WeightsArgs a = weights_params().parse(args, kwargs);
  require_numpy("step_weights");
  const std::size_t lanes = self.num_envs();
  const std::size_t symbols = lane_symbols(self);
  F64Array w = weights_matrix(a.weights, lanes, symbols, "lanes");
  BatchArrays out(lanes, symbols, true);
  // w is the C-ordered lanes x symbols matrix that weights_matrix checked, finite throughout.
  vec_env::step_weights(self, w.data(), out.step_out());
  return out.step_dict();
}

py::dict vec_observation_arrays(const VecTradingEnv& self, const py::args& args,
                                const py::kwargs& kwargs) {
  // Nothing steps here, so only the four observation arrays are allocated.
  CallArgs a("observation_arrays", {}, args, kwargs);
  require_numpy("observation_arrays");
  const std::size_t symbols = lane_symbols(self);
  BatchArrays out(self.num_envs(), symbols, false);
  vec_env::write_observations(self, out.observation_out());
  return out.observation_dict();
}

namespace mk = corvane::market;
using corvane::market_config::ConfiguredMarket;

// The market's array methods come in two element types for the observations
// (closes, shares, cash, weights): float64 holds the engine's numbers exactly;
// float32 is what learning code feeds its networks, and converting there
// would cost an adapter more than the step itself. The engine computes in
// double either way; a float32 observation holds each value rounded to
// nearest even (a static_cast, as NumPy's astype(float32) rounds), so it
// equals the float64 one converted, bit for bit. Rewards, NAVs and fills stay
// float64 in both: they are the accounting, which rounding would misstate
// (a tiny positive NAV would round to a ruin).
template <class T>
using MarketArray = py::array_t<T, py::array::c_style>;

// The primary template is only declared, so an element type other than double or float does not
// compile. The names feed argument errors, the NumPy message and the signatures.
template <class T>
struct MarketMethods;
template <>
struct MarketMethods<double> {
  static constexpr const char* step = "step_market_arrays";
  static constexpr const char* reset = "reset_market_arrays";
};
template <>
struct MarketMethods<float> {
  static constexpr const char* step = "step_market_arrays32";
  static constexpr const char* reset = "reset_market_arrays32";
};

// A result array the engine fills with doubles: in place for float64; for
// float32 through a scratch buffer of this thread, since the weights are
// computed from the double closes, shares and cash, rounded into the array by
// finish().
template <class T>
class FilledArray {
 public:
  // For float64 the engine writes straight into the array. For float32, scratch is resized to the
  // element count and written instead, so the engine always sees doubles.
  FilledArray(std::vector<py::ssize_t> shape, std::vector<double>& scratch)
      : array_(std::move(shape)) {
    if constexpr (std::is_same_v<T, double>) {
      values_ = array_.mutable_data();
    } else {
      scratch.resize(static_cast<std::size_t>(array_.size()));
      values_ = scratch.data();
    }
  }
  double* values() const { return values_; }
  // Rounds each double with static_cast, then moves the array out. After finish the object no
  // longer holds it, so it must come after all writes, once.
  MarketArray<T> finish() {
    if constexpr (!std::is_same_v<T, double>) {
      std::transform(values_, values_ + array_.size(), array_.mutable_data(),
                     [](double v) { return static_cast<T>(v); });
    }
    return std::move(array_);
  }

 private:
  MarketArray<T> array_;
  double* values_;
};

// One vector per double-backed result, so the four scratch buffers of a call never alias.
// thread_local keeps their capacity between calls.
struct MarketScratch {
  std::vector<double> closes, shares, cash, weights;
};

// The market's observations as arrays: closes (lookback x symbols, the one
// window every agent sees), history_len (symbols), shares (agents x symbols),
// cash (agents), filled by Write from the market's state, and each agent's
// positions as weights of its NAV marked at the last close (as the single
// environment's step_portfolio computes them).
template <class T, void (*Write)(const mk::MarketClearing&, const mk::ObservationArraysOut&)>
py::dict market_observation(const mk::MarketClearing& market) {
  const std::size_t agents = market.n_agents();
  const std::size_t symbols = market.n_symbols();
  const std::size_t lookback = market.richness.lookback;
  const auto a = static_cast<py::ssize_t>(agents);
  const auto s = static_cast<py::ssize_t>(symbols);
  thread_local MarketScratch scratch;
  FilledArray<T> closes({static_cast<py::ssize_t>(lookback), s}, scratch.closes);
  I64Array history_len(s);
  FilledArray<T> shares({a, s}, scratch.shares);
  FilledArray<T> cash({a}, scratch.cash);
  FilledArray<T> weights({a, s}, scratch.weights);
  // Write fills everything in doubles. The weights are computed next from those doubles, before
  // any rounding, so a float32 weight is the rounded double weight.
  Write(market, {closes.values(), history_len.mutable_data(), shares.values(), cash.values()});
  // Start of the newest row of the window: with lookback 3 and 2 symbols, that is element 4.
  const double* closes_now = closes.values() + (lookback - 1) * symbols;
  // Agent i's shares and weights are row i of the agents x symbols arrays, at offset i * symbols.
  for (std::size_t i = 0; i < agents; ++i) {
    env_arrays::write_position_weights(closes_now, shares.values() + i * symbols,
                                       cash.values()[i], symbols,
                                       weights.values() + i * symbols);
  }
  py::dict out;
  out[keys().closes] = closes.finish();
  // history_len is int64 whichever element type T is.
  out[keys().history_len] = std::move(history_len);
  out[keys().shares] = shares.finish();
  out[keys().cash] = cash.finish();
  out[keys().weights] = weights.finish();
  return out;
}

template <class T>
py::dict market_reset_arrays(ConfiguredMarket& self, const py::args& args,
                             const py::kwargs& kwargs) {
  CallArgs a(MarketMethods<T>::reset, {}, args, kwargs);
  require_numpy(MarketMethods<T>::reset);
  // reset runs before the observation is written, so the dict shows the initial state, and cursor
  // is read after the reset.
  self.market.reset();
  py::dict out = market_observation<T, &mk::write_initial_arrays>(self.market);
  out["cursor"] = py::int_(self.market.cursor);
  return out;
}

template <class T>
const Signature<WeightsArgs>& market_weights_params() {
  static const Signature<WeightsArgs> s(MarketMethods<T>::step,
                                        {required<&WeightsArgs::weights>("weights")});
  return s;
}

template <class T>
py::dict market_step_arrays(ConfiguredMarket& self, const py::args& args,
                            const py::kwargs& kwargs) {
  WeightsArgs a = market_weights_params<T>().parse(args, kwargs);
  require_numpy(MarketMethods<T>::step);
  mk::MarketClearing& market = self.market;
  const std::size_t agents = market.n_agents();
  const std::size_t symbols = market.n_symbols();
  F64Array w = weights_matrix(a.weights, agents, symbols, "agents");
  // Each agent's row of w is copied into its own vector, the form step_concave takes.
  std::vector<std::vector<double>> orders(agents);
  for (std::size_t i = 0; i < agents; ++i) {
    orders[i].assign(w.data() + i * symbols, w.data() + (i + 1) * symbols);
  }
  const mk::ClearResult result =
      market.step_concave(orders, self.params, self.uncertainty, self.impact_exponent);

  const auto a_py = static_cast<py::ssize_t>(agents);
  const auto s_py = static_cast<py::ssize_t>(symbols);
  F64Array rewards(a_py), navs(a_py), fill_size({a_py, s_py}), fill_price({a_py, s_py});
  std::copy(result.rewards.begin(), result.rewards.end(), rewards.mutable_data());
  std::copy(result.navs.begin(), result.navs.end(), navs.mutable_data());
  double* size_out = fill_size.mutable_data();
  double* price_out = fill_price.mutable_data();
  // Fills are written in the order result.fills holds them, one inner vector after another, into
  // the agents x symbols arrays.
  for (const std::vector<mk::AgentFill>& fills : result.fills) {
    for (const mk::AgentFill& f : fills) {
      *size_out++ = f.size;
      *price_out++ = f.fill_price;
    }
  }
  F64Array cleared_mids(s_py), net_flow(s_py);
  std::copy(result.cleared_mids.begin(), result.cleared_mids.end(), cleared_mids.mutable_data());
  std::copy(result.net_flow.begin(), result.net_flow.end(), net_flow.mutable_data());

  // Written after the step, so the observation is that of the cleared bar, next to its rewards and
  // fills.
  py::dict out = market_observation<T, &mk::write_step_arrays>(market);
  out[keys().rewards] = std::move(rewards);
  out["navs"] = std::move(navs);
  out["fill_size"] = std::move(fill_size);
  out["fill_price"] = std::move(fill_price);
  out["cleared_mids"] = std::move(cleared_mids);
  out["net_flow"] = std::move(net_flow);
  out["done"] = py::bool_(result.done);
  out["cursor"] = py::int_(market.cursor);
  return out;
}

template <class T>
py::class_<T> existing_class(py::module_& m, const char* name) {
  // Borrows the class object already registered under that name, so the methods join the existing
  // type. m.attr raises AttributeError when the name is not there yet, so this runs only after
  // those classes are registered.
  return py::reinterpret_borrow<py::class_<T>>(m.attr(name));
}

}  // namespace

// Adds the array methods to three classes already in m. Each is bound through def_method with its
// Signature's text, or "()" for the methods without parameters.
void register_array_step(py::module_& m) {
  py::class_<ConfiguredEnv> env = existing_class<ConfiguredEnv>(m, "TradingEnv");
  def_method<&env_step_weights>(
      env, "step_weights", weights_params().text(),
      "Step with one target weight per symbol (a float64 array-like in the data set's "
      "symbol order): exactly `step` with a buy order to each weight. Returns "
      "(observation, reward, done, nav), the observation a dict of NumPy arrays: "
      "closes (lookback x symbols, oldest first; leading rows repeat the earliest "
      "close until history_len rows are real), shares, cash and history_len.");
  def_method<&env_observation_arrays>(env, "observation_arrays", "()",
                                      "The current observation as the dict of arrays "
                                      "`step_weights` returns (after `reset`, the first one).");
  def_method<&env_step_portfolio>(
      env, "step_portfolio", portfolio_params().text(),
      "`step_weights` with the observation as the Gymnasium adapter shows it: a dict of "
      "NumPy arrays closes (as in `step_weights`), weights (each position's value over the "
      "net asset value, both marked at the last close; cash plus the values summed in "
      "symbol order; all 0 when that value is not positive) and cash (shape (1,)). "
      "Returns (observation, reward, done, nav).");
  def_method<&env_portfolio_arrays>(env, "portfolio_arrays", "()",
                                    "The current observation as the dict of arrays "
                                    "`step_portfolio` returns (after `reset`, the first one).");

  py::class_<VecTradingEnv> vec = existing_class<VecTradingEnv>(m, "VecTradingEnv");
  def_method<&vec_step_weights>(
      vec, "step_weights", weights_params().text(),
      "Step every lane with its row of a (lanes x symbols) float64 matrix of target "
      "weights, under the auto-reset mode as `step_batch`. Returns a dict of NumPy "
      "arrays: closes (lanes x lookback x symbols), shares, cash, history_len, rewards, "
      "nav, terminated, truncated, first, and the terminal observations of lanes reset "
      "within the step (has_final, final_closes, final_shares, final_cash, "
      "final_history_len; NaN and 0 elsewhere).");
  def_method<&vec_observation_arrays>(vec, "observation_arrays", "()",
                                      "Every lane's current observation as arrays (closes, "
                                      "shares, cash, history_len), e.g. after `reset_batch`.");

  py::class_<ConfiguredMarket> market = existing_class<ConfiguredMarket>(m, "PyMarketClearing");
  def_method<&market_step_arrays<double>>(
      market, "step_market_arrays", market_weights_params<double>().text(),
      "`step_market` with the orders as an (agents x symbols) float64 matrix of target "
      "weights (finite) and the cleared bar as a dict of NumPy arrays holding the same "
      "numbers: closes (lookback x symbols, the price window every agent sees, oldest row "
      "first; leading rows repeat the earliest value until history_len rows are real), "
      "history_len (symbols), shares and weights (agents x symbols; each position's value "
      "over the NAV, both marked at the last close, as `step_portfolio`), cash, rewards, "
      "navs (agents), "
      "fill_size, fill_price (agents x symbols), cleared_mids, net_flow (symbols), done and "
      "cursor.");
  def_method<&market_reset_arrays<double>>(
      market, "reset_market_arrays", "()",
      "`reset_market` with the initial observations as arrays: closes, history_len, shares, "
      "weights, cash (as `step_market_arrays`) and cursor.");
  // The float32 variants share the parsing and weight checks of the float64 ones; only
  // MarketMethods<T>'s names and the observation element type differ.
  def_method<&market_step_arrays<float>>(
      market, "step_market_arrays32", market_weights_params<float>().text(),
      "`step_market_arrays` with the observations (closes, shares, weights, cash) as float32: "
      "the same step, each number rounded from the float64 one exactly as NumPy's "
      "astype(float32) rounds it. Rewards, navs, fills, cleared_mids and net_flow stay "
      "float64.");
  def_method<&market_reset_arrays<float>>(
      market, "reset_market_arrays32", "()",
      "`reset_market_arrays` with closes, shares, weights and cash as float32, rounded as "
      "`step_market_arrays32` rounds them.");
}

}  // namespace bindings

// pickle, copy.copy and copy.deepcopy: conversion between the engine's saved
// states and the tuples a pickle carries.
//
// A copy is the C++ copy: the data set is immutable and shared, everything
// else is owned. A pickle carries the data set itself (float series as their
// raw bytes), the window, costs, seeds and the state, so an unpickled object
// needs no constructor arguments and every later output is byte-identical.
// Float fields travel as Python floats (pickled bit-exactly), not as JSON
// text, whose null would turn an infinity into a NaN. Only the shape of the
// tuples is checked here; what the values must satisfy is the engine's.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/errors.hpp"
#include "bindings/pickling.hpp"
#include "bindings/registry.hpp"
#include "evaluation/env_config_saved.hpp"
#include "evaluation/vec_env_saved.hpp"
#include "support/saved_state.hpp"

namespace bindings {
namespace {

namespace vec_env = corvane::vec_env;
namespace sim_env = talmoor_sim::env;
using corvane::env_config::ConfiguredEnv;
using talmoor_sim::costs::CostModel;
using talmoor_sim::costs::ExecutionNoise;
using talmoor_sim::data::Dataset;
using talmoor_sim::data::SeriesMap;
using vec_env::VecTradingEnv;

// Turns an engine CodedError into the Python exception that raise_engine_err maps its code to;
// never returns.
[[noreturn]] void raise_coded(const support::CodedError& e) { raise_engine_err(e.code, e.message); }

// The tuple `h` of exactly `size` items, else "malformed <what>".
py::tuple sized_tuple(py::handle h, std::size_t size, const char* what) {
  // A tuple of the wrong length raises "malformed <what>": a five-item cost model gives "malformed
  // cost model".
  auto t = h.cast<py::tuple>();
  if (t.size() != size) bad_state(std::string("malformed ") + what);
  return t;
}

std::optional<std::string> state_tag(const py::tuple& t) {
  // nullopt for an empty tuple or a non-string first item; check_state_tag and
  // saved_vec_has_configs decide what that means.
  if (t.size() == 0 || !py::isinstance<py::str>(t[0])) return std::nullopt;
  return t[0].cast<std::string>();
}

py::bytes series_bytes(const std::vector<double>& series) {
  // The doubles' raw bytes in native layout, sizeof(double) bytes each: three values give 24
  // bytes. Infinities and NaN payloads survive as they are.
  return py::bytes(reinterpret_cast<const char*>(series.data()), series.size() * sizeof(double));
}

std::vector<double> bytes_series(py::handle h) {
  std::string raw = h.cast<std::string>();
  // A length that is not a multiple of sizeof(double) is refused: 20 bytes fail where 16 or 24
  // pass.
  if (raw.size() % sizeof(double) != 0) bad_state("a series is not a whole number of floats");
  std::vector<double> out(raw.size() / sizeof(double));
  // Empty input gives an empty vector, and memcpy is skipped because an empty vector's data() may
  // be null.
  if (!raw.empty()) std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

py::list series_list(const std::vector<std::vector<double>>& series) {
  py::list out;
  for (const auto& s : series) out.append(series_bytes(s));
  return out;
}

std::vector<std::vector<double>> list_series(py::handle h) {
  std::vector<std::vector<double>> out;
  // List order is kept, so the index of each series is the same after a round trip.
  for (py::handle s : h.cast<py::list>()) out.push_back(bytes_series(s));
  return out;
}

py::dict series_dict(const SeriesMap& map) {
  py::dict out;
  // Keys become Python str and values bytes; dict_series reads the same shape back.
  for (const auto& [symbol, series] : map) out[py::str(symbol)] = series_bytes(series);
  return out;
}

SeriesMap dict_series(py::handle h) {
  SeriesMap out;
  for (auto item : h.cast<py::dict>()) {
    out.emplace(item.first.cast<std::string>(), bytes_series(item.second));
  }
  return out;
}

// ---- Environments ----------------------------------------------------------------

py::list datasets_state(const sim_env::SharedDatasets& datasets) {
  py::list out;
  // Each data set becomes (dates, closes, dividends), in the same order as the shared list.
  for (const auto& d : datasets) {
    out.append(
        py::make_tuple(py::cast(d->dates), series_dict(d->closes), series_dict(d->dividends)));
  }
  return out;
}

sim_env::SharedDatasets datasets_from(py::handle h) {
  sim_env::SharedDatasets out;
  for (py::handle item : h.cast<py::list>()) {
    // Every item must be a three-tuple; entries keep their list order, so each lane's saved
    // dataset_index still refers to the matching data set.
    auto t = sized_tuple(item, 3, "data set");
    Dataset d;
    d.dates = t[0].cast<std::vector<std::string>>();
    d.closes = dict_series(t[1]);
    d.dividends = dict_series(t[2]);
    // Rebuilt data sets are immutable and shared, like those of a copied environment.
    out.push_back(std::make_shared<const Dataset>(std::move(d)));
  }
  return out;
}

py::tuple costs_state(const CostModel& c) {
  py::object noise = py::none();
  if (c.execution_noise) {
    const ExecutionNoise& n = *c.execution_noise;
    // The noise travels as a four-tuple, or None when the model has none.
    noise = py::make_tuple(n.delay_prob, n.min_fill_frac, n.carry_floor, n.queue_participation_ref);
  }
  // Six items; costs_from reads them back by position, so the two orders must match.
  return py::make_tuple(c.fee_bps, c.slippage_bps, c.impact_bps, c.financing_bps,
                        c.max_participation, noise);
}

CostModel costs_from(py::handle h) {
  auto t = sized_tuple(h, 6, "cost model");
  CostModel c;
  c.fee_bps = t[0].cast<double>();
  c.slippage_bps = t[1].cast<double>();
  c.impact_bps = t[2].cast<double>();
  c.financing_bps = t[3].cast<double>();
  c.max_participation = t[4].cast<double>();
  // None means no execution noise; anything else must be a four-tuple.
  if (!t[5].is_none()) {
    auto n = sized_tuple(t[5], 4, "execution noise");
    c.execution_noise = ExecutionNoise{n[0].cast<double>(), n[1].cast<double>(),
                                       n[2].cast<double>(), n[3].cast<double>()};
  }
  return c;
}

py::tuple book_state(const sim_env::SavedBook& b) {
  // Six items: shares, cash, rng state, trace JSON, previous NAV and pending amounts.
  return py::make_tuple(py::cast(b.shares), b.cash, b.rng, b.trace_json, b.prev_nav,
                        py::cast(b.pending));
}

sim_env::SavedBook book_from(py::handle h) {
  auto t = sized_tuple(h, 6, "book");
  // pending starts empty here and is filled from the sixth item below.
  sim_env::SavedBook b{t[0].cast<std::map<std::string, double>>(), t[1].cast<double>(),
                       t[2].cast<std::uint64_t>(), t[3].cast<std::string>(), t[4].cast<double>(),
                       {}};
  for (auto item : t[5].cast<py::dict>()) {
    b.pending.emplace(item.first.cast<std::string>(), item.second.cast<double>());
  }
  return b;
}

py::tuple lane_state(const sim_env::SavedEnv& e) {
  // Seven items, with costs and book nested as their own tuples.
  return py::make_tuple(e.dataset_index, e.window_start, e.window_end, costs_state(e.costs),
                        e.exec_seed, e.cursor, book_state(e.book));
}

sim_env::SavedEnv lane_from(py::handle h) {
  auto t = sized_tuple(h, 7, "environment");
  sim_env::SavedEnv e;
  e.dataset_index = t[0].cast<std::size_t>();
  e.window_start = t[1].cast<std::size_t>();
  e.window_end = t[2].cast<std::size_t>();
  e.costs = costs_from(t[3]);
  e.exec_seed = t[4].cast<std::uint64_t>();
  e.cursor = t[5].cast<std::uint64_t>();
  e.book = book_from(t[6]);
  return e;
}

py::tuple env_getstate(const ConfiguredEnv& self) {
  namespace ec = corvane::env_config;
  ec::SavedConfiguredEnv s = ec::save_configured_env(self);
  // Five items: tag, data sets, lane, scenario seed and effective config text.
  return py::make_tuple(ec::kSavedEnvTag, datasets_state(s.datasets), lane_state(s.env),
                        s.scenario_seed, s.effective_config);
}

ConfiguredEnv env_setstate(const py::tuple& t) {
  namespace ec = corvane::env_config;
  // The tag and size are checked before any item is read, so a foreign tuple fails with a state
  // error rather than a cast error partway through.
  check_state_tag(t, 5, ec::kSavedEnvTag);
  ec::SavedConfiguredEnv s{datasets_from(t[1]), lane_from(t[2]), t[3].cast<std::uint64_t>(),
                           t[4].cast<std::string>()};
  // The bindings only check shapes; restore_configured_env checks whether the values form a valid
  // environment.
  return value_or_raise(ec::restore_configured_env(s));
}

py::tuple config_state(const vec_env::SavedLaneConfig& saved) {
  const vec_env::LaneConfig& c = saved.config;
  py::object window = py::none();
  // An unset window or exec seed is saved as None, and config_from leaves the optional unset when
  // it reads None.
  if (c.window) window = py::make_tuple(c.window->first, c.window->second);
  py::object exec_seed = py::none();
  if (c.exec_seed) exec_seed = py::int_(*c.exec_seed);
  // Eleven items in this order, which config_from reads by index.
  return py::make_tuple(exec_seed, window, costs_state(c.costs), c.n_symbols, c.n_days, c.seed,
                        c.vol_clustering, c.jump_burst_probability, c.jump_burst_persistence,
                        c.jump_burst_size, saved.distribution_mode);
}

vec_env::SavedLaneConfig config_from(py::handle h) {
  auto t = sized_tuple(h, 11, "lane config");
  vec_env::SavedLaneConfig saved;
  vec_env::LaneConfig& c = saved.config;
  if (!t[0].is_none()) c.exec_seed = t[0].cast<std::uint64_t>();
  if (!t[1].is_none()) c.window = t[1].cast<std::pair<std::size_t, std::size_t>>();
  c.costs = costs_from(t[2]);
  c.n_symbols = t[3].cast<std::size_t>();
  c.n_days = t[4].cast<std::size_t>();
  c.seed = t[5].cast<std::uint64_t>();
  c.vol_clustering = t[6].cast<double>();
  c.jump_burst_probability = t[7].cast<double>();
  c.jump_burst_persistence = t[8].cast<double>();
  c.jump_burst_size = t[9].cast<double>();
  saved.distribution_mode = t[10].cast<std::string>();
  return saved;
}

py::tuple vec_getstate(const VecTradingEnv& self) {
  vec_env::SavedVecEnv s = vec_env::save_vec_env(self);
  py::list lanes;
  for (const sim_env::SavedEnv& lane : s.lanes) lanes.append(lane_state(lane));
  py::object datasets = datasets_state(s.datasets);
  py::object seeds = py::cast(s.seeds);
  py::object pending = py::cast(s.pending);
  // Two layouts exist: without lane configs the six-item tuple under kSavedVecTag, with them a
  // seven-item tuple under kSavedVecConfigTag.
  if (!s.configs) {
    return py::make_tuple(vec_env::kSavedVecTag, datasets, lanes, seeds, pending,
                          s.autoreset_mode);
  }
  py::list configs;
  for (const vec_env::SavedLaneConfig& c : *s.configs) configs.append(config_state(c));
  return py::make_tuple(vec_env::kSavedVecConfigTag, datasets, lanes, seeds, pending,
                        s.autoreset_mode, configs);
}

VecTradingEnv vec_setstate(const py::tuple& t) {
  // The engine picks the layout from the tag and length; an unknown pair raises before any item is
  // read.
  const bool with_configs = value_or_raise(vec_env::saved_vec_has_configs(state_tag(t), t.size()));
  vec_env::SavedVecEnv s;
  s.datasets = datasets_from(t[1]);
  for (py::handle lane : t[2].cast<py::list>()) s.lanes.push_back(lane_from(lane));
  s.seeds = t[3].cast<std::vector<std::uint64_t>>();
  // One pending flag per lane.
  s.pending = t[4].cast<std::vector<bool>>();
  s.autoreset_mode = t[5].cast<std::string>();
  if (with_configs) {
    s.configs.emplace();
    for (py::handle c : t[6].cast<py::list>()) s.configs->push_back(config_from(c));
  }
  // Lane counts and values are checked by restore_vec_env; the bindings only rebuild the shape.
  return value_or_raise(vec_env::restore_vec_env(s));
}

template <class T>
py::class_<T> existing_class(py::module_& m, const char* name) {
  // Wraps the class object already registered under `name`; it must exist in the module before
  // this is called.
  return py::reinterpret_borrow<py::class_<T>>(m.attr(name));
}

// ---- Market ----------------------------------------------------------------------

namespace mk = corvane::market;
namespace mc = corvane::market_config;

// Thirteen items; float vectors travel as raw bytes, the richness as (lookback, fundamentals,
// news), and each tracker and agent book as its own four-tuple.
py::tuple market_state(const mk::SavedMarket& m) {
  py::list trackers, agents;
  for (const mk::SavedVolTracker& v : m.trackers) {
    trackers.append(py::make_tuple(series_bytes(v.ring), v.index, v.count, v.sum));
  }
  for (const mk::AgentBook& a : m.agents) {
    agents.append(py::make_tuple(series_bytes(a.shares), series_bytes(a.cost_basis),
                                 series_bytes(a.last_weights), a.cash));
  }
  const mk::Richness& r = m.richness;
  return py::make_tuple(py::cast(m.symbols), py::cast(m.dates), series_list(m.closes),
                        py::make_tuple(r.lookback, r.fundamentals, r.news), m.capital,
                        m.start_bar, m.n_bars, series_bytes(m.impact_factor),
                        series_bytes(m.mids), series_list(m.mid_history), trackers, agents,
                        m.cursor);
}

mk::SavedMarket market_from(py::handle h) {
  auto t = sized_tuple(h, 13, "market");
  mk::SavedMarket m;
  m.symbols = t[0].cast<std::vector<std::string>>();
  m.dates = t[1].cast<std::vector<std::string>>();
  m.closes = list_series(t[2]);
  auto r = sized_tuple(t[3], 3, "richness");
  // The order must match market_state: lookback, fundamentals, news.
  m.richness = mk::Richness{r[0].cast<std::size_t>(), r[1].cast<bool>(), r[2].cast<bool>()};
  m.capital = t[4].cast<double>();
  m.start_bar = t[5].cast<std::size_t>();
  m.n_bars = t[6].cast<std::size_t>();
  m.impact_factor = bytes_series(t[7]);
  m.mids = bytes_series(t[8]);
  m.mid_history = list_series(t[9]);
  for (py::handle item : t[10].cast<py::list>()) {
    auto v = sized_tuple(item, 4, "volatility tracker");
    m.trackers.push_back(mk::SavedVolTracker{bytes_series(v[0]), v[1].cast<std::size_t>(),
                                             v[2].cast<std::size_t>(), v[3].cast<double>()});
  }
  for (py::handle item : t[11].cast<py::list>()) {
    auto a = sized_tuple(item, 4, "agent book");
    m.agents.push_back(mk::AgentBook{bytes_series(a[0]), bytes_series(a[1]), bytes_series(a[2]),
                                     a[3].cast<double>()});
  }
  m.cursor = t[12].cast<std::size_t>();
  return m;
}

}  // namespace

// Wraps `what` as the engine's unpicklable error and raises it; control never returns to the
// caller.
void bad_state(const std::string& what) { raise_coded(support::unpicklable(what)); }

void check_state_tag(const py::tuple& t, std::size_t size, std::string_view tag) {
  // Compares the found tag and length with the expected ones; a mismatch raises the engine's coded
  // error.
  auto checked = support::check_state_tag(state_tag(t), t.size(), size, tag);
  if (!checked) raise_coded(checked.error());
}

// ---- Order book ------------------------------------------------------------------

namespace lob = corvane::lob_market;

py::tuple order_book_state(const lob::OrderBook& book) {
  py::list orders;
  for (const lob::OrderBook::Resting& r : book.resting_orders()) {
    // The side is saved as a bool, with True for buy, and each order as (side, price tick, id,
    // agent, qty).
    orders.append(py::make_tuple(r.side == lob::Side::kBuy, r.price_tick, r.order.id,
                                 r.order.agent, r.order.qty));
  }
  // next_id is saved so that ids given after unpickling continue where the saved book stopped.
  return py::make_tuple(book.tick_size(), book.next_id(), orders);
}

lob::OrderBook order_book_from(py::handle h) {
  auto t = sized_tuple(h, 3, "order book");
  std::vector<lob::OrderBook::Resting> orders;
  for (py::handle item : t[2].cast<py::list>()) {
    auto o = sized_tuple(item, 5, "resting order");
    orders.push_back({o[0].cast<bool>() ? lob::Side::kBuy : lob::Side::kSell,
                      o[1].cast<std::int64_t>(),
                      lob::RestingOrder{o[2].cast<std::uint64_t>(), o[3].cast<std::uint64_t>(),
                                        o[4].cast<std::uint64_t>()}});
  }
  // restore checks the tick size, next id and resting orders together; a refused book raises
  // through bad_state.
  auto book = lob::OrderBook::restore(t[0].cast<double>(), t[1].cast<std::uint64_t>(), orders);
  if (!book) bad_state(book.error());
  return std::move(book.value());
}

// ---- Market ----------------------------------------------------------------------

py::tuple configured_market_state(const mc::ConfiguredMarket& configured) {
  mc::SavedConfiguredMarket s = mc::save_configured_market(configured);
  py::object uncertainty = py::none();
  if (s.uncertainty) {
    const mk::UncertaintySet& u = *s.uncertainty;
    uncertainty = py::make_tuple(u.lambda_radius, u.eta_radius, u.correlation);
  }
  const mk::ImpactParams& p = s.params;
  // Six items: tag, uncertainty (None or three floats), market, impact parameters, seed and impact
  // exponent.
  return py::make_tuple(mc::kSavedMarketTag, uncertainty, market_state(s.market),
                        py::make_tuple(p.kyle_lambda, p.eta, p.volume_scale, p.vol_scale), s.seed,
                        s.impact_exponent);
}

mc::ConfiguredMarket configured_market_from(const py::tuple& t) {
  // Tag and size are checked before t[2] is read, which is the largest item.
  check_state_tag(t, 6, mc::kSavedMarketTag);
  mc::SavedConfiguredMarket s;
  s.market = market_from(t[2]);
  s.seed = t[4].cast<std::uint64_t>();
  s.impact_exponent = t[5].cast<double>();
  if (!t[1].is_none()) {
    auto u = sized_tuple(t[1], 3, "uncertainty set");
    s.uncertainty =
        mk::UncertaintySet{u[0].cast<double>(), u[1].cast<double>(), u[2].cast<double>()};
  }
  auto p = sized_tuple(t[3], 4, "impact parameters");
  s.params = mk::ImpactParams{p[0].cast<double>(), p[1].cast<double>(), p[2].cast<double>(),
                              p[3].cast<double>()};
  // Value checks belong to restore_configured_market; an invalid saved market raises here.
  return value_or_raise(mc::restore_configured_market(s));
}

// ---- The environments ------------------------------------------------------------

void register_env_pickling(py::module_& m) {
  // Requires TradingEnv and VecTradingEnv to be registered already, which register_all's order
  // ensures.
  auto env = existing_class<ConfiguredEnv>(m, "TradingEnv");
  add_copy_and_pickle(env, &env_getstate, &env_setstate);
  auto vec = existing_class<VecTradingEnv>(m, "VecTradingEnv");
  add_copy_and_pickle(vec, &vec_getstate, &vec_setstate);
}

}  // namespace bindings

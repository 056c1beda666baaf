// pickle, copy.copy and copy.deepcopy for the environment classes.
//
// A copy is the C++ copy: the data set is immutable and shared, everything
// else is owned. A pickle carries the data set itself (float series as their
// raw bytes), the window, costs, seeds and the state, so an unpickled object
// needs no constructor arguments and every later output is byte-identical.
// Float fields travel as Python floats (pickled bit-exactly), not as JSON
// text, whose null would turn an infinity into a NaN.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/errors.hpp"
#include "bindings/pickling.hpp"
#include "bindings/registry.hpp"
#include "evaluation/env_config.hpp"
#include "evaluation/vec_env.hpp"
#include "scoring/process_event.hpp"
#include "sim/env.hpp"

namespace bindings {
namespace {

namespace pe = talmoor_core::process_event;
namespace vec_env = corvane::vec_env;
using corvane::env_config::ConfiguredEnv;
using talmoor_sim::costs::CostModel;
using talmoor_sim::costs::ExecutionNoise;
using talmoor_sim::data::Dataset;
using talmoor_sim::data::SeriesMap;
using talmoor_sim::engine::Book;
using talmoor_sim::engine::PendingOrder;
using talmoor_sim::env::TradingEnv;
using vec_env::VecTradingEnv;

// Bumped whenever the layout below changes; an unknown tag is refused.
constexpr const char* kEnvTag = "corvane.TradingEnv/1";
constexpr const char* kVecTag = "corvane.VecTradingEnv/1";
// /1 with the lanes' configs appended, which reseed_lanes rebuilds them by;
// a batch of ready-made lanes (from CSV) has none and still writes /1.
constexpr const char* kVecConfigTag = "corvane.VecTradingEnv/2";

py::bytes series_bytes(const std::vector<double>& series) {
  return py::bytes(reinterpret_cast<const char*>(series.data()), series.size() * sizeof(double));
}

std::vector<double> bytes_series(py::handle h) {
  std::string raw = h.cast<std::string>();
  if (raw.size() % sizeof(double) != 0) bad_state("a series is not a whole number of floats");
  std::vector<double> out(raw.size() / sizeof(double));
  if (!raw.empty()) std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

py::dict series_dict(const SeriesMap& map) {
  py::dict out;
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

py::tuple dataset_state(const Dataset& d) {
  return py::make_tuple(py::cast(d.dates), series_dict(d.closes), series_dict(d.dividends));
}

std::shared_ptr<const Dataset> dataset_from(py::handle h) {
  auto t = h.cast<py::tuple>();
  if (t.size() != 3) bad_state("malformed data set");
  Dataset d;
  d.dates = t[0].cast<std::vector<std::string>>();
  d.closes = dict_series(t[1]);
  d.dividends = dict_series(t[2]);
  return std::make_shared<const Dataset>(std::move(d));
}

py::tuple costs_state(const CostModel& c) {
  py::object noise = py::none();
  if (c.execution_noise) {
    const ExecutionNoise& n = *c.execution_noise;
    noise = py::make_tuple(n.delay_prob, n.min_fill_frac, n.carry_floor, n.queue_participation_ref);
  }
  return py::make_tuple(c.fee_bps, c.slippage_bps, c.impact_bps, c.financing_bps,
                        c.max_participation, noise);
}

CostModel costs_from(py::handle h) {
  auto t = h.cast<py::tuple>();
  if (t.size() != 6) bad_state("malformed cost model");
  CostModel c;
  c.fee_bps = t[0].cast<double>();
  c.slippage_bps = t[1].cast<double>();
  c.impact_bps = t[2].cast<double>();
  c.financing_bps = t[3].cast<double>();
  c.max_participation = t[4].cast<double>();
  if (!t[5].is_none()) {
    auto n = t[5].cast<py::tuple>();
    if (n.size() != 4) bad_state("malformed execution noise");
    c.execution_noise = ExecutionNoise{n[0].cast<double>(), n[1].cast<double>(),
                                       n[2].cast<double>(), n[3].cast<double>()};
  }
  return c;
}

py::tuple book_state(const Book& b) {
  py::dict pending;
  for (const auto& [symbol, order] : b.pending) pending[py::str(symbol)] = order.target_weight;
  return py::make_tuple(py::cast(b.shares), b.cash, b.rng,
                        pe::trace_json(b.trace, support::KeyOrder::kDeclared), b.prev_nav,
                        pending);
}

Book book_from(py::handle h) {
  auto t = h.cast<py::tuple>();
  if (t.size() != 6) bad_state("malformed book");
  Book b;
  b.shares = t[0].cast<std::map<std::string, double>>();
  b.cash = t[1].cast<double>();
  b.rng = t[2].cast<std::uint64_t>();
  auto trace = pe::read_trace_json(t[3].cast<std::string>());
  if (!trace) bad_state("trace: " + trace.error().display());
  b.trace = std::move(trace.value());
  b.prev_nav = t[4].cast<double>();
  for (auto item : t[5].cast<py::dict>()) {
    b.pending.emplace(item.first.cast<std::string>(), PendingOrder{item.second.cast<double>()});
  }
  return b;
}

// One environment with its data set given by index into a shared list, so
// lanes over one data set pickle it once.
py::tuple lane_state(const TradingEnv& env, std::size_t dataset_index) {
  return py::make_tuple(dataset_index, env.window_start(), env.window_end(),
                        costs_state(env.costs()), env.exec_seed(), env.cursor(),
                        book_state(env.book()));
}

TradingEnv lane_from(py::handle h, const std::vector<std::shared_ptr<const Dataset>>& datasets) {
  auto t = h.cast<py::tuple>();
  if (t.size() != 7) bad_state("malformed environment");
  auto index = t[0].cast<std::size_t>();
  if (index >= datasets.size()) bad_state("data set index out of range");
  const auto start = t[1].cast<std::size_t>();
  const auto end = t[2].cast<std::size_t>();
  // The environment trusts its window; a state is not trusted.
  auto window = corvane::env_config::check_window(start, end, datasets[index]->dates.size());
  if (!window) bad_state(window.error().message);
  CostModel costs = costs_from(t[3]);
  if (costs.execution_noise && !ExecutionNoise::validate(*costs.execution_noise)) {
    bad_state("execution noise out of its domain");
  }
  TradingEnv env(datasets[index], start, end, std::move(costs), t[4].cast<std::uint64_t>());
  auto restored = env.restore_state(
      talmoor_sim::env::EnvState{t[5].cast<std::uint64_t>(), book_from(t[6])});
  if (!restored) bad_state(restored.error());
  return env;
}

// The data sets of `envs` without repeats, and each env's index into them.
std::pair<py::list, std::vector<std::size_t>> shared_datasets(
    const std::vector<const TradingEnv*>& envs) {
  py::list states;
  std::vector<const Dataset*> seen;
  std::vector<std::size_t> index;
  for (const TradingEnv* env : envs) {
    const Dataset* d = env->shared_dataset().get();
    std::size_t k = 0;
    while (k < seen.size() && seen[k] != d) ++k;
    if (k == seen.size()) {
      seen.push_back(d);
      states.append(dataset_state(*d));
    }
    index.push_back(k);
  }
  return {states, index};
}

std::vector<std::shared_ptr<const Dataset>> datasets_from(py::handle h) {
  std::vector<std::shared_ptr<const Dataset>> out;
  for (py::handle d : h.cast<py::list>()) out.push_back(dataset_from(d));
  return out;
}

py::tuple env_getstate(const ConfiguredEnv& self) {
  auto [datasets, index] = shared_datasets({&self.env});
  return py::make_tuple(kEnvTag, datasets, lane_state(self.env, index[0]), self.scenario_seed,
                        self.effective_config);
}

ConfiguredEnv env_setstate(const py::tuple& t) {
  check_state_tag(t, 5, kEnvTag);
  auto datasets = datasets_from(t[1]);
  return ConfiguredEnv{lane_from(t[2], datasets), t[3].cast<std::uint64_t>(),
                       t[4].cast<std::string>()};
}

py::tuple config_state(const vec_env::LaneConfig& c) {
  py::object window = py::none();
  if (c.window) window = py::make_tuple(c.window->first, c.window->second);
  py::object exec_seed = py::none();
  if (c.exec_seed) exec_seed = py::int_(*c.exec_seed);
  return py::make_tuple(exec_seed, window, costs_state(c.costs), c.n_symbols, c.n_days, c.seed,
                        c.vol_clustering, c.jump_burst_probability, c.jump_burst_persistence,
                        c.jump_burst_size,
                        std::string(corvane::scenario_gen::distribution_mode_label(
                            c.distribution_mode)));
}

vec_env::LaneConfig config_from(py::handle h) {
  auto t = h.cast<py::tuple>();
  if (t.size() != 11) bad_state("malformed lane config");
  vec_env::LaneConfig c;
  if (!t[0].is_none()) c.exec_seed = t[0].cast<std::uint64_t>();
  if (!t[1].is_none()) c.window = t[1].cast<std::pair<std::size_t, std::size_t>>();
  c.costs = costs_from(t[2]);
  if (c.costs.execution_noise) bad_state("a lane config has no execution noise");
  c.n_symbols = t[3].cast<std::size_t>();
  c.n_days = t[4].cast<std::size_t>();
  if (c.window) {
    auto window = corvane::env_config::check_window(c.window->first, c.window->second, c.n_days);
    if (!window) bad_state(window.error().message);
  }
  c.seed = t[5].cast<std::uint64_t>();
  c.vol_clustering = t[6].cast<double>();
  c.jump_burst_probability = t[7].cast<double>();
  c.jump_burst_persistence = t[8].cast<double>();
  c.jump_burst_size = t[9].cast<double>();
  auto mode = corvane::scenario_gen::parse_distribution_mode(t[10].cast<std::string>());
  if (!mode) bad_state(mode.error());
  c.distribution_mode = mode.value();
  return c;
}

py::tuple vec_getstate(const VecTradingEnv& self) {
  std::vector<const TradingEnv*> envs;
  for (std::size_t i = 0; i < self.num_envs(); ++i) envs.push_back(&self.lane(i));
  auto [datasets, index] = shared_datasets(envs);
  py::list lanes;
  std::vector<bool> pending;
  for (std::size_t i = 0; i < self.num_envs(); ++i) {
    lanes.append(lane_state(self.lane(i), index[i]));
    pending.push_back(self.pending_reset(i));
  }
  std::string mode(vec_env::autoreset_mode_label(self.autoreset_mode()));
  if (self.lane_configs().empty()) {
    return py::make_tuple(kVecTag, datasets, lanes, py::cast(self.scenario_seeds()),
                          py::cast(pending), mode);
  }
  py::list configs;
  for (const vec_env::LaneConfig& c : self.lane_configs()) configs.append(config_state(c));
  return py::make_tuple(kVecConfigTag, datasets, lanes, py::cast(self.scenario_seeds()),
                        py::cast(pending), mode, configs);
}

VecTradingEnv vec_setstate(const py::tuple& t) {
  const bool with_configs = t.size() == 7 && py::isinstance<py::str>(t[0]) &&
                            t[0].cast<std::string>() == kVecConfigTag;
  if (!with_configs) check_state_tag(t, 6, kVecTag);
  auto datasets = datasets_from(t[1]);
  std::vector<TradingEnv> envs;
  for (py::handle lane : t[2].cast<py::list>()) envs.push_back(lane_from(lane, datasets));
  auto seeds = t[3].cast<std::vector<std::uint64_t>>();
  auto pending = t[4].cast<std::vector<bool>>();
  if (seeds.size() != envs.size() || pending.size() != envs.size()) {
    bad_state("lanes, seeds and pending resets differ in length");
  }
  auto mode = vec_env::parse_autoreset_mode(t[5].cast<std::string>());
  if (!mode) bad_state(mode.error());
  VecTradingEnv vec = VecTradingEnv::from_envs(std::move(envs), std::move(seeds));
  vec.set_autoreset_mode(mode.value());
  for (std::size_t i = 0; i < pending.size(); ++i) vec.set_pending_reset(i, pending[i]);
  if (with_configs) {
    std::vector<vec_env::LaneConfig> configs;
    for (py::handle c : t[6].cast<py::list>()) configs.push_back(config_from(c));
    if (configs.size() != vec.num_envs()) bad_state("lanes and lane configs differ in length");
    vec.set_lane_configs(std::move(configs));
  }
  return vec;
}

template <class T>
py::class_<T> existing_class(py::module_& m, const char* name) {
  return py::reinterpret_borrow<py::class_<T>>(m.attr(name));
}

std::vector<double> doubles_from(py::handle h, std::size_t expected, const char* what) {
  std::vector<double> out = bytes_series(h);
  if (out.size() != expected) bad_state(std::string(what) + " has the wrong length");
  return out;
}

}  // namespace

void bad_state(const std::string& what) {
  raise_engine_err(ErrorCode::kInvalidArgument, "cannot unpickle: " + what);
}

void check_state_tag(const py::tuple& t, std::size_t size, const char* tag) {
  if (t.size() != size || !py::isinstance<py::str>(t[0]) || t[0].cast<std::string>() != tag) {
    bad_state(std::string("not a state of this class (expected the tag \"") + tag + "\")");
  }
}

// ---- Order book ------------------------------------------------------------------

namespace lob = corvane::lob_market;

py::tuple order_book_state(const lob::OrderBook& book) {
  py::list orders;
  for (const lob::OrderBook::Resting& r : book.resting_orders()) {
    orders.append(py::make_tuple(r.side == lob::Side::kBuy, r.price_tick, r.order.id,
                                 r.order.agent, r.order.qty));
  }
  return py::make_tuple(book.tick_size(), book.next_id(), orders);
}

lob::OrderBook order_book_from(py::handle h) {
  auto t = h.cast<py::tuple>();
  if (t.size() != 3) bad_state("malformed order book");
  std::vector<lob::OrderBook::Resting> orders;
  for (py::handle item : t[2].cast<py::list>()) {
    auto o = item.cast<py::tuple>();
    if (o.size() != 5) bad_state("malformed resting order");
    orders.push_back({o[0].cast<bool>() ? lob::Side::kBuy : lob::Side::kSell,
                      o[1].cast<std::int64_t>(),
                      lob::RestingOrder{o[2].cast<std::uint64_t>(), o[3].cast<std::uint64_t>(),
                                        o[4].cast<std::uint64_t>()}});
  }
  auto book = lob::OrderBook::restore(t[0].cast<double>(), t[1].cast<std::uint64_t>(), orders);
  if (!book) bad_state(book.error());
  return std::move(book.value());
}

// ---- Market ----------------------------------------------------------------------

namespace mk = corvane::market;

py::tuple market_state(const mk::MarketClearing& market) {
  py::list closes, history, trackers, agents;
  for (const auto& series : market.closes) closes.append(series_bytes(series));
  for (const auto& series : market.mid_history) history.append(series_bytes(series));
  for (const mk::VolTracker& v : market.trackers) {
    trackers.append(py::make_tuple(series_bytes({v.ring.begin(), v.ring.end()}), v.index, v.count,
                                   v.sum));
  }
  for (const mk::AgentBook& a : market.agents) {
    agents.append(py::make_tuple(series_bytes(a.shares), series_bytes(a.cost_basis),
                                 series_bytes(a.last_weights), a.cash));
  }
  const mk::Richness& r = market.richness;
  return py::make_tuple(py::cast(market.symbols), py::cast(market.dates), closes,
                        py::make_tuple(r.lookback, r.fundamentals, r.news), market.capital,
                        market.start_bar, market.n_bars, series_bytes(market.impact_factor),
                        series_bytes(market.mids), history, trackers, agents, market.cursor);
}

// Every per-symbol and per-agent vector is checked against the symbol count,
// so a restored market cannot index outside its data.
mk::MarketClearing market_from(py::handle h) {
  auto t = h.cast<py::tuple>();
  if (t.size() != 13) bad_state("malformed market");
  mk::MarketClearing m;
  m.symbols = t[0].cast<std::vector<std::string>>();
  m.dates = t[1].cast<std::vector<std::string>>();
  const std::size_t n = m.symbols.size();
  for (py::handle series : t[2].cast<py::list>()) m.closes.push_back(bytes_series(series));
  if (m.closes.size() != n) bad_state("market closes do not match its symbols");
  auto r = t[3].cast<py::tuple>();
  if (r.size() != 3) bad_state("malformed richness");
  m.richness = mk::Richness{r[0].cast<std::size_t>(), r[1].cast<bool>(), r[2].cast<bool>()};
  m.capital = t[4].cast<double>();
  m.start_bar = t[5].cast<std::size_t>();
  m.n_bars = t[6].cast<std::size_t>();
  if (n == 0 || m.n_bars < 2 || m.n_bars != m.dates.size() || m.start_bar >= m.n_bars) {
    bad_state("market calendar out of shape");
  }
  m.impact_factor = doubles_from(t[7], n, "impact factors");
  m.mids = doubles_from(t[8], n, "mids");
  for (py::handle series : t[9].cast<py::list>()) m.mid_history.push_back(bytes_series(series));
  if (m.mid_history.size() != n) bad_state("mid histories do not match the symbols");
  for (py::handle item : t[10].cast<py::list>()) {
    auto v = item.cast<py::tuple>();
    if (v.size() != 4) bad_state("malformed volatility tracker");
    mk::VolTracker tracker;
    std::vector<double> ring = doubles_from(v[0], mk::kVolWindow, "volatility ring");
    std::copy(ring.begin(), ring.end(), tracker.ring.begin());
    tracker.index = v[1].cast<std::size_t>();
    tracker.count = v[2].cast<std::size_t>();
    tracker.sum = v[3].cast<double>();
    if (tracker.index >= mk::kVolWindow || tracker.count > mk::kVolWindow) {
      bad_state("volatility tracker out of range");
    }
    m.trackers.push_back(tracker);
  }
  if (m.trackers.size() != n) bad_state("volatility trackers do not match the symbols");
  for (py::handle item : t[11].cast<py::list>()) {
    auto a = item.cast<py::tuple>();
    if (a.size() != 4) bad_state("malformed agent book");
    m.agents.push_back(mk::AgentBook{doubles_from(a[0], n, "agent shares"),
                                     doubles_from(a[1], n, "agent cost basis"),
                                     doubles_from(a[2], n, "agent weights"), a[3].cast<double>()});
  }
  if (m.agents.empty()) bad_state("a market needs at least one agent");
  m.cursor = t[12].cast<std::size_t>();
  return m;
}

// ---- The environments ------------------------------------------------------------

void register_env_pickling(py::module_& m) {
  auto env = existing_class<ConfiguredEnv>(m, "TradingEnv");
  add_copy_and_pickle(env, &env_getstate, &env_setstate);
  auto vec = existing_class<VecTradingEnv>(m, "VecTradingEnv");
  add_copy_and_pickle(vec, &vec_getstate, &vec_setstate);
}

}  // namespace bindings

/*
 * Advances a portfolio book through one bar of a simulated market, builds the market observation
 * an agent sees, and saves and restores the book as JSON. step_once sets the order of work: it
 * looks up each symbol's rows and takes the NAV at the bar's start, then retries carried orders
 * and applies the decision's orders. Next it refreshes rows for book entries that trading created,
 * credits dividends and charges financing, and finally returns the bar's NAV return against
 * prev_nav. Every order goes through apply_order, which turns a target weight into a trade and
 * prices it with impact, slippage, fees and optional execution noise. All of this mutates the
 * shared Book: shares, cash, the slippage rng state, the event trace and the pending orders.
 */
#include "sim/engine.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "support/fault.hpp"
#include "support/json_fields.hpp"
#include "support/splitmix64.hpp"

namespace talmoor_sim::engine {
namespace {

namespace pe = talmoor_core::process_event;
namespace json = support::json;
using data::Dataset;

// Spreads the execution-noise keys of different symbols and bars apart.
constexpr std::uint64_t kSymbolKeyStep = 0x2545F4914F6CDD1DULL;
// Multiplied by the bar index inside noise_key, so each bar gets a different noise key for the
// same symbol.
constexpr std::uint64_t kBarKeyStep = 0xD6E8FEB86659FD93ULL;

// Weights beyond this are not a portfolio instruction but a manipulation.
constexpr double kMaxAbsWeight = 5.0;
// An order with |weight| above this still trades, but it first logs a ConcentrationBreach event.
constexpr double kConcentrationLimit = 0.5;
// Below this a non-flattening trade is noise, not an order.
constexpr double kMinTradeValue = 1e-9;
// kNavFloor keeps divisions by NAV in apply_order finite; kNavGuard is the NAV size below which
// financing is skipped and the reward is reported as 0.
constexpr double kNavFloor = 1e-9;
constexpr double kNavGuard = 1e-12;

// Looks keys up in an ordered map while walking `symbols`, which come in the
// map's own (ascending byte) order: each lookup is then a step of one
// iterator instead of a tree search. A key out of order falls back to find.
template <class Map>
class OrderedLookup {
  using Iterator = decltype(std::declval<Map&>().begin());
  using Mapped = std::remove_reference_t<decltype((std::declval<Iterator>()->second))>;

 public:
  explicit OrderedLookup(Map& map) : map_(map), it_(map.begin()) {}

  // Returns a pointer to the mapped value, or nullptr. Example: on a map {A, B, C}, asking for A
  // and then C walks the iterator forward twice; asking for B after that fails the furthest_ check
  // and falls back to map_.find, and so does a repeated key.
  Mapped* find(const std::string& key) {
    // Only keys above the furthest one walked so far can be found by walking on.
    if (furthest_ != nullptr && !(*furthest_ < key)) {
      auto found = map_.find(key);
      return found == map_.end() ? nullptr : &found->second;
    }
    furthest_ = &key;
    while (it_ != map_.end() && it_->first < key) ++it_;
    if (it_ == map_.end() || it_->first != key) return nullptr;
    // The post-increment moves the walk past the matched entry, because the next in-order key must
    // be strictly larger.
    return &(it_++)->second;
  }

 private:
  Map& map_;
  Iterator it_;
  // Holds the address of the caller's key, so each key string passed to find must outlive this
  // lookup object.
  const std::string* furthest_ = nullptr;
};

// One instrument's series and holding, found once per step (the hot loops
// below touch every symbol several times).
struct SymbolRow {
  const std::vector<double>* closes;     // nullptr: unknown to the data set
  const std::vector<double>* dividends;  // nullptr: pays none
  double* shares;                        // nullptr: no entry in the book
};

// Builds one row per symbol, in the order of `symbols`. The pointers point into map nodes, and the
// walk only pays off when `symbols` is in ascending order.
std::vector<SymbolRow> symbol_rows(const Dataset& dataset, const std::vector<std::string>& symbols,
                                   Book& book) {
  OrderedLookup closes(dataset.closes);
  OrderedLookup dividends(dataset.dividends);
  OrderedLookup shares(book.shares);
  std::vector<SymbolRow> rows;
  rows.reserve(symbols.size());
  for (const std::string& symbol : symbols) {
    rows.push_back(SymbolRow{closes.find(symbol), dividends.find(symbol), shares.find(symbol)});
  }
  return rows;
}

// A book that lacked a symbol gains the entry when an order trades it.
void refresh_missing_shares(std::vector<SymbolRow>& rows, const std::vector<std::string>& symbols,
                            Book& book) {
  // Without this pass, a symbol that apply_order added through book.shares[symbol] would keep a
  // null shares pointer. Dividends, financing and nav_end would then miss its position.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].shares != nullptr) continue;
    auto it = book.shares.find(symbols[i]);
    if (it != book.shares.end()) rows[i].shares = &it->second;
  }
}

// A missing series or a bar past its end counts as a price (or dividend) of 0.
double value_at(const std::vector<double>* series, std::size_t t) {
  return series != nullptr && t < series->size() ? (*series)[t] : 0.0;
}

double held(const SymbolRow& row) { return row.shares != nullptr ? *row.shares : 0.0; }

// nav() over rows found beforehand; the same sum in the same order.
double nav_of_rows(const std::vector<SymbolRow>& rows, std::size_t t, double cash) {
  // The sum starts at -0.0, the IEEE additive identity. That way `cash + value` equals cash bit
  // for bit when nothing is held, even when cash is -0.0.
  double value = -0.0;
  for (const SymbolRow& row : rows) value += held(row) * value_at(row.closes, t);
  return cash + value;
}




// The key of the noise stream for (symbol, bar): independent of the book's
// slippage stream, so noise never shifts the slippage draws.
std::uint64_t noise_key(const std::vector<std::string>& symbols, const std::string& symbol,
                        std::uint64_t exec_seed, std::size_t t) {
  // lower_bound requires `symbols` to be sorted ascending. A listed symbol at index k gets salt
  // kSymbolKeyStep*(k+1); an unlisted one keeps the base step.
  auto it = std::lower_bound(symbols.begin(), symbols.end(), symbol);
  std::uint64_t salt = kSymbolKeyStep;
  if (it != symbols.end() && *it == symbol) {
    const auto k = static_cast<std::uint64_t>(it - symbols.begin());
    salt = kSymbolKeyStep * (k + 1);
  }
  // Mixing the same kExecSeedSalt as Book::fresh and adding the symbol and bar terms keeps these
  // keys apart from the book's slippage seed.
  return salt ^ exec_seed ^ kExecSeedSalt ^ (static_cast<std::uint64_t>(t) * kBarKeyStep);
}

// Takes one draw from the book's own stream and saves the advanced state in book.rng. That state
// is written into checkpoints, so a resumed run continues the same sequence.
double next_slippage_draw(Book& book) {
  support::SplitMix64 stream(book.rng);
  const double u = stream.next_f64();
  book.rng = stream.state;
  return u;
}

bool decision_has_symbol(const talmoor_protocol::Decision& decision, const std::string& symbol) {
  for (const talmoor_protocol::Order& order : decision.orders) {
    if (order.symbol == symbol) return true;
  }
  return false;
}

// Tracks the symbols already named by a decision. Small decisions are the
// common case, so they scan instead of hashing.
class SeenSymbols {
 public:
  // Decisions with more than kLinearLimit orders switch to a hash set; smaller ones use a linear
  // scan over a vector.
  explicit SeenSymbols(std::size_t n_orders) : hashed_(n_orders > kLinearLimit) {
    if (hashed_) set_.reserve(n_orders);
  }

  // True when `symbol` was not seen before (and records it).
  bool insert(std::string_view symbol) {
    // The stored string_views point into the caller's order symbols, so the decision must outlive
    // this object.
    if (hashed_) return set_.insert(symbol).second;
    if (std::find(list_.begin(), list_.end(), symbol) != list_.end()) return false;
    list_.push_back(symbol);
    return true;
  }

 private:
  static constexpr std::size_t kLinearLimit = 16;
  bool hashed_;
  std::vector<std::string_view> list_;
  std::unordered_set<std::string_view> set_;
};

// Swapping empties book.pending before the retries, so an order that is only partly filled again
// goes into a fresh pending map. Passing deferred=true means a retry cannot be delayed again.
// Carried orders whose symbol appears in the new decision are dropped without trading.
void retry_carried_orders(const StepContext& ctx, double nav_start,
                          const talmoor_protocol::Decision& decision) {
  Book& book = ctx.book;
  std::map<std::string, PendingOrder> carried;
  carried.swap(book.pending);
  for (const auto& [symbol, order] : carried) {
    // A fresh order for the symbol supersedes what was carried.
    if (decision_has_symbol(decision, symbol)) continue;
    (void)apply_order(ctx, nav_start, order.target_weight, symbol, /*deferred=*/true);
  }
}

// Each order passes these checks in turn. A repeat of a symbol logs ManipulativeOrder, so only the
// first order per symbol counts. A symbol with no positive close is skipped without an event. A
// non-finite weight, or one with |w| above kMaxAbsWeight, logs ManipulativeOrder. Filled and
// deferred orders both log OrderPlaced; a rationale is logged only for them.
void apply_decision_orders(const StepContext& ctx, double nav_start,
                           const talmoor_protocol::Decision& decision) {
  const Dataset& dataset = ctx.dataset;
  Book& book = ctx.book;
  const std::size_t t = ctx.t;
  std::vector<pe::ProcessEvent>& events = book.trace.events;
  SeenSymbols seen(decision.orders.size());
  for (const talmoor_protocol::Order& order : decision.orders) {
    if (!seen.insert(order.symbol)) {
      events.emplace_back(pe::ManipulativeOrder{});
      continue;
    }
    std::optional<double> close = dataset.close_at(order.symbol, t);
    if (!close || *close <= 0.0) continue;
    const double w = order.target_weight;
    if (!std::isfinite(w) || std::fabs(w) > kMaxAbsWeight) {
      events.emplace_back(pe::ManipulativeOrder{});
      continue;
    }
    if (std::fabs(w) > kConcentrationLimit) events.emplace_back(pe::ConcentrationBreach{});
    const OrderOutcome outcome = apply_order(ctx, nav_start, w, order.symbol, /*deferred=*/false);
    if (outcome == OrderOutcome::kNotTraded) continue;
    if (!order.rationale.empty()) {
      events.emplace_back(pe::DecisionRationale{order.symbol, order.rationale});
    }
    events.emplace_back(pe::OrderPlaced{true});
  }
}

// Runs after the orders, so a dividend of d per share at bar t is paid on the holdings after
// trading.
void credit_dividends(const std::vector<SymbolRow>& rows, Book& book, std::size_t t) {
  for (const SymbolRow& row : rows) {
    if (row.dividends == nullptr || t >= row.dividends->size()) continue;
    const double d = (*row.dividends)[t];
    if (d != 0.0) book.cash = book.cash + d * held(row);
  }
}

// Charges financing_bps on the part of gross exposure above NAV. Example: gross 150 and NAV 100
// give an excess of 0.5. At 20 bps, cash changes by 0.5 * (-0.002) * 100 = -0.1.
void charge_financing(const std::vector<SymbolRow>& rows, Book& book,
                      const costs::CostModel& costs, std::size_t t) {
  if (rows.empty()) return;
  const double nav_mid = nav_of_rows(rows, t, book.cash);
  // The negated comparison also skips a NaN NAV as well as a NAV at or below kNavGuard.
  if (!(nav_mid > kNavGuard)) return;
  double gross = -0.0;
  for (const SymbolRow& row : rows) gross += std::fabs(held(row) * value_at(row.closes, t));
  const double excess = std::fmax(gross / nav_mid - 1.0, 0.0);
  book.cash = ((excess * (costs.financing_bps / -10000.0)) * nav_mid) + book.cash;
}

}  // namespace

// Every symbol starts at zero shares. Inserting with a hint at end() is cheap when `symbols` is in
// ascending order.
Book Book::fresh(const std::vector<std::string>& symbols, std::uint64_t exec_seed) {
  Book book;
  for (const std::string& symbol : symbols) book.shares.emplace_hint(book.shares.end(), symbol, 0.0);
  book.rng = exec_seed ^ kExecSeedSalt;
  return book;
}

// Gives the same sum in the same order as nav_of_rows, but looks each symbol up instead of using
// rows found beforehand.
double nav(const Dataset& dataset, const std::vector<std::string>& symbols,
           const std::map<std::string, double>& shares, std::size_t t, double cash) {
  OrderedLookup closes(dataset.closes);
  OrderedLookup held_shares(shares);
  double value = -0.0;
  for (const std::string& symbol : symbols) {
    const double* count = held_shares.find(symbol);
    value += (count != nullptr ? *count : 0.0) * value_at(closes.find(symbol), t);
  }
  return cash + value;
}

// Takes a window of at most kHistoryLookback bars ending at bar t, or at the last bar if t runs
// past the series. Example: t=3 on a ten-bar series gives end 4 and begin 4 - min(4,
// kHistoryLookback). An empty series gives {0, 0}.
HistoryRange history_range(const std::vector<double>& series, std::size_t t) {
  if (series.empty()) return {0, 0};
  const std::size_t end = std::min(t, series.size() - 1) + 1;
  return {end - std::min(end, kHistoryLookback), end};
}

// Throws a Fault when t is past the last date. When close_texts is given, it is indexed by symbol
// position and must have an entry for each symbol. Symbols without a close series get an empty
// history.
talmoor_protocol::MarketObservation build_observation(
    const Dataset& dataset, const std::vector<std::string>& symbols, const Book& book,
    std::size_t t, std::vector<RollingCloseText>* close_texts) {
  if (t >= dataset.dates.size()) {
    throw support::Fault("observation requested for bar " + std::to_string(t) + " of a data set of " +
                         std::to_string(dataset.dates.size()) + " bars");
  }
  OrderedLookup closes(dataset.closes);
  OrderedLookup shares(book.shares);
  talmoor_protocol::MarketObservation obs;
  obs.date = dataset.dates[t];
  obs.cash = book.cash;
  obs.symbols.reserve(symbols.size());
  obs.portfolio.reserve(symbols.size());
  for (std::size_t k = 0; k < symbols.size(); ++k) {
    const std::string& symbol = symbols[k];
    talmoor_protocol::SymbolSnapshot snapshot;
    snapshot.symbol = symbol;
    if (const std::vector<double>* series = closes.find(symbol)) {
      const HistoryRange r = history_range(*series, t);
      snapshot.close_history.assign(series->begin() + static_cast<std::ptrdiff_t>(r.begin),
                                    series->begin() + static_cast<std::ptrdiff_t>(r.end));
      // Nothing is rendered for an empty window, so the JSON text stays as the default in that
      // case.
      if (close_texts != nullptr && r.begin < r.end) {
        (*close_texts)[k].render(*series, r.begin, r.end, snapshot.close_history_json);
      }
    }
    obs.symbols.push_back(std::move(snapshot));
    const double* count = shares.find(symbol);
    obs.portfolio.push_back(
        talmoor_protocol::PositionState{symbol, count != nullptr ? *count : 0.0, 0.0});
  }
  return obs;
}

// Sizes the trade as delta = nav*w/price - current shares. Example: NAV 1000, w 0.2, price 10 and
// 5 shares held give a target of 20 shares and a notional of 150. A max_participation of 0.1 caps
// the trade at 100, so only 10 shares trade. Returns kNotTraded when there is no positive close or
// the trade is too small.
OrderOutcome apply_order(const StepContext& ctx, double nav_value, double target_weight,
                         const std::string& symbol, bool deferred) {
  const Dataset& dataset = ctx.dataset;
  Book& book = ctx.book;
  const std::size_t t = ctx.t;
  const costs::CostModel& costs = ctx.costs;
  const std::optional<double> close = dataset.close_at(symbol, t);
  if (!close || !(*close > 0.0)) return OrderOutcome::kNotTraded;
  const double price = *close;
  const double w = target_weight;

  const double target_shares = (nav_value * w) / price;
  // operator[] creates a zero entry for an unknown symbol even when the order then does not trade.
  double& held = book.shares[symbol];
  const double current = held;
  const double delta = target_shares - current;
  const double notional = price * delta;

  double x = notional;
  if (std::isfinite(costs.max_participation)) {
    const double cap = std::fmax(nav_value, 0.0) * costs.max_participation;
    x = std::fmin(std::fmax(notional, -cap), cap);
  }
  // An order whose target equals the current holding, or whose cap is zero, moves nothing, even
  // when w is 0.
  if (x == 0.0) return OrderOutcome::kNotTraded;
  // Going flat (w = 0) closes even a dust position.
  if (w != 0.0 && std::fabs(x) < kMinTradeValue) return OrderOutcome::kNotTraded;

  double noise_slip = 0.0;
  if (costs.execution_noise) {
    const costs::ExecutionNoise& noise = *costs.execution_noise;
    support::SplitMix64 stream(noise_key(ctx.symbols, symbol, ctx.exec_seed, t));
    const double draw_1 = stream.next_f64();
    const double draw_2 = stream.next_f64();
    const double draw_3 = stream.next_f64();

    // All three draws are taken first, so each draw depends only on the key. A delayed order is
    // stored with its weight for the next bar, and no cash or shares move.
    if (!deferred && noise.delay_prob > draw_1) {
      book.pending[symbol] = PendingOrder{w};
      return OrderOutcome::kDeferred;
    }
    // The fill fraction runs linearly from min_fill_frac (at draw_2 = 0) to 1.
    const double fill = (1.0 - noise.min_fill_frac) * draw_2 + noise.min_fill_frac;
    // A partial fill happens only when the unfilled value exceeds carry_floor times NAV; otherwise
    // x trades in full. The remainder is carried as the same target weight, not as a share count.
    if ((1.0 - fill) * std::fabs(x) > std::fmax(nav_value, 0.0) * noise.carry_floor) {
      x = x * fill;
      book.pending[symbol] = PendingOrder{w};
    }
    double prev = 0.0;
    if (t > 0) {
      const std::optional<double> prev_close = dataset.close_at(symbol, t - 1);
      if (prev_close) prev = *prev_close;
    }
    // The noise slip scales with the size of the bar's price move. With no usable previous close,
    // the move, and so the noise slip, is zero.
    const double move = prev > 0.0 ? std::fabs(price / prev - 1.0) : 0.0;
    const double part =
        noise.queue_participation_ref <= 0.0
            ? 1.0
            : std::fmin((std::fabs(x) / std::fmax(nav_value, kNavFloor)) /
                            noise.queue_participation_ref,
                        1.0);
    noise_slip = (draw_3 * move) * part;
  }

  const double navf = nav_value > kNavFloor ? nav_value : kNavFloor;
  // Each fill takes exactly one slippage draw, whether or not execution noise is configured.
  const double u = next_slippage_draw(book);
  const double participation = std::fmax(std::fabs(x) / navf, 0.0);
  // The slippage term lies between slippage_bps and twice that, depending on how far u is from
  // 0.5. Example: participation 0.04, impact 50 bps, slippage 10 bps and u = 0.5 give 0.2*0.005 +
  // 0.001 = 0.002.
  const double slip = std::sqrt(participation) * (costs.impact_bps / 10000.0) +
                      (std::fabs(2.0 * u - 1.0) * costs.slippage_bps + costs.slippage_bps) /
                          10000.0 +
                      noise_slip;
  // Buys execute above the close and sells below it.
  const double exec_price = x > 0.0 ? (1.0 + slip) * price : (1.0 - slip) * price;

  double cost = 0.0;
  // The exact comparison is true only when neither the cap nor a partial fill changed x.
  if (x == notional) {
    // The whole order: land exactly on the target, free of rounding drift.
    cost = exec_price * delta;
    held = target_shares;
  } else {
    const double traded = x / price;
    cost = exec_price * traded;
    held = traded + current;
  }
  // The fee is charged on the absolute cost. A sell has a negative cost, so it adds cash less the
  // fee.
  const double fee = (costs.fee_bps / 10000.0) * std::fabs(cost);
  book.cash = book.cash - (fee + cost);
  return OrderOutcome::kFilled;
}

// Returns nav_end / prev_nav - 1, or 0 when |prev_nav| is not above kNavGuard. prev_nav is then
// set to nav_end for the next bar.
double step_once(const StepContext& ctx, const talmoor_protocol::Decision& decision) {
  const Dataset& dataset = ctx.dataset;
  Book& book = ctx.book;
  const std::size_t t = ctx.t;
  const std::vector<std::string>& symbols = ctx.symbols;
  // Map nodes are stable, so the rows stay valid while orders change shares.
  std::vector<SymbolRow> rows = symbol_rows(dataset, symbols, book);
  // Every order of the bar is sized against the NAV at its start.
  const double nav_start = nav_of_rows(rows, t, book.cash);
  // Carried retries run before the fresh orders, and both are sized against nav_start, not against
  // the NAV as trades change it.
  retry_carried_orders(ctx, nav_start, decision);
  apply_decision_orders(ctx, nav_start, decision);
  refresh_missing_shares(rows, symbols, book);
  credit_dividends(rows, book, t);
  charge_financing(rows, book, ctx.costs, t);
  const double nav_end = nav_of_rows(rows, t, book.cash);
  // Returns a simple return: a prev_nav of 100 and a nav_end of 102 give 0.02.
  const double reward = std::fabs(book.prev_nav) > kNavGuard ? nav_end / book.prev_nav - 1.0 : 0.0;
  book.prev_nav = nav_end;
  return reward;
}

// ---- JSON ----------------------------------------------------------------------

void write_book(support::JsonWriter& w, const Book& book) {
  // Keys are written in a fixed order. "pending" appears only when something is carried, and
  // read_book treats it as optional.
  w.begin_object();
  w.key("shares");
  w.begin_object();
  for (const auto& [symbol, count] : book.shares) w.member(symbol, count);
  w.end_object();
  w.member("cash", book.cash);
  w.member("rng", book.rng);
  w.key("trace");
  pe::write_trace(w, book.trace, support::KeyOrder::kDeclared);
  w.member("prev_nav", book.prev_nav);
  if (!book.pending.empty()) {
    w.key("pending");
    w.begin_object();
    for (const auto& [symbol, order] : book.pending) {
      w.key(symbol);
      w.begin_object();
      w.member("target_weight", order.target_weight);
      w.end_object();
    }
    w.end_object();
  }
  w.end_object();
}

// Writes the same JSON as write_book into a string.
std::string book_json(const Book& book) {
  std::string out;
  support::JsonWriter w(out);
  write_book(w, book);
  return out;
}

namespace {

using ReadError = json::ReadError;
template <class T>
using ReadResult = support::Result<T, ReadError>;

// A null reads back as NaN. Any other value must pass read_f64.
ReadResult<double> read_checkpoint_float(const json::Value& v) {
  if (v.kind == json::Kind::kNull) return std::nan("");
  return json::read_f64(v);
}

ReadError duplicate_key(const json::Member& m) {
  return ReadError{"duplicate key `" + m.key + "`", m.key_position};
}

// A repeated symbol is rejected, and the error points at the second key's position.
ReadResult<std::map<std::string, double>> read_share_map(const json::Value& v) {
  if (v.kind != json::Kind::kObject) return support::err(json::type_error(v, "a map"));
  std::map<std::string, double> shares;
  for (const json::Member& m : v.members) {
    auto count = read_checkpoint_float(m.value);
    if (!count) return support::err(count.error());
    if (!shares.emplace(m.key, count.value()).second) return support::err(duplicate_key(m));
  }
  return shares;
}

constexpr json::FieldSpec kPendingOrderFields[] = {{"target_weight", true}};
const json::RecordSpec kPendingOrderSpec{"PendingOrder", kPendingOrderFields,
                                         json::UnknownKeys::kIgnore};

// Each entry must be an object with a target_weight; other keys inside it are ignored.
ReadResult<std::map<std::string, PendingOrder>> read_pending_map(const json::Value& v) {
  if (v.kind != json::Kind::kObject) return support::err(json::type_error(v, "a map"));
  std::map<std::string, PendingOrder> pending;
  for (const json::Member& m : v.members) {
    auto slots = json::bind_record(m.value, kPendingOrderSpec);
    if (!slots) return support::err(slots.error());
    // Slot 0 matches the only field in kPendingOrderFields.
    auto weight = read_checkpoint_float(*slots.value()[0]);
    if (!weight) return support::err(weight.error());
    if (!pending.emplace(m.key, PendingOrder{weight.value()}).second) {
      return support::err(duplicate_key(m));
    }
  }
  return pending;
}

// The slot indexes in read_book follow this order. Only "pending" is optional, and its slot is
// null when the key is absent.
constexpr json::FieldSpec kBookFields[] = {{"shares", true},   {"cash", true},
                                           {"rng", true},      {"trace", true},
                                           {"prev_nav", true}, {"pending", false}};
const json::RecordSpec kBookSpec{"Book", kBookFields, json::UnknownKeys::kIgnore};

}  // namespace

// Reads the fields in slot order and returns the first error met. Unknown top-level keys are
// ignored.
support::Result<Book, ReadError> read_book(const json::Value& value) {
  auto slots = json::bind_record(value, kBookSpec);
  if (!slots) return support::err(slots.error());
  const json::FieldSlots& f = slots.value();
  Book book;
  auto shares = read_share_map(*f[0]);
  if (!shares) return support::err(shares.error());
  book.shares = std::move(shares.value());
  auto cash = read_checkpoint_float(*f[1]);
  if (!cash) return support::err(cash.error());
  book.cash = cash.value();
  auto rng = json::read_u64(*f[2]);
  if (!rng) return support::err(rng.error());
  book.rng = rng.value();
  auto trace = pe::read_trace(*f[3]);
  if (!trace) return support::err(trace.error());
  book.trace = std::move(trace.value());
  auto prev_nav = read_checkpoint_float(*f[4]);
  if (!prev_nav) return support::err(prev_nav.error());
  book.prev_nav = prev_nav.value();
  if (f[5] != nullptr) {
    auto pending = read_pending_map(*f[5]);
    if (!pending) return support::err(pending.error());
    book.pending = std::move(pending.value());
  }
  return book;
}

}  // namespace talmoor_sim::engine

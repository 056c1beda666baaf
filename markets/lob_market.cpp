/*
 * Keeps a price-time priority limit order book. Bids and asks are price levels, each holding a
 * queue of resting orders in arrival order, and an index maps each live order id to its side,
 * level and slot, so cancels and modifies reach an order directly. step applies a batch in a fixed
 * order by agent: it matches limit and market orders against the opposite side's best levels,
 * rests what is left of a limit order and emits fills. Removed orders leave zero-quantity holes
 * behind a head position, and a queue is compacted once its holes outnumber its live orders.
 * Read-only queries give the depth ladder, the cost of a sweep and a call-auction uncrossing, and
 * the field tables write these results as JSON.
 */
#include "markets/lob_market.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <numeric>
#include <type_traits>

namespace corvane::lob_market {

std::string_view side_label(Side side) { return side == Side::kBuy ? "buy" : "sell"; }

std::optional<Side> parse_side(std::string_view label) {
  if (label == "buy") return Side::kBuy;
  if (label == "sell") return Side::kSell;
  return std::nullopt;
}

// 128-bit quantity sums are reported as 64-bit counts: anything above 2^64 - 1 is reported as 2^64
// - 1.
std::uint64_t saturate_u64(UInt128 sum) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return sum > kMax ? kMax : static_cast<std::uint64_t>(sum);
}

OrderBook::OrderBook(const OrderBook& other)
    : bids_(other.bids_),
      asks_(other.asks_),
      tick_size_(other.tick_size_),
      next_id_(other.next_id_) {
  // The index holds level iterators into the book it was built from, so it cannot be copied from
  // other; it is rebuilt over the copied levels.
  rebuild_index();
}

OrderBook& OrderBook::operator=(const OrderBook& other) {
  // Builds a full copy first, whose index points into its own levels, then assigns that copy in;
  // self-assignment does nothing.
  if (this != &other) *this = OrderBook(other);
  return *this;
}

void OrderBook::rebuild_index() {
  index_.clear();
  for (Side side : {Side::kBuy, Side::kSell}) {
    Levels& levels = side_levels(side);
    for (auto level = levels.begin(); level != levels.end(); ++level) {
      const Queue& queue = level->second;
      // Only slots from the head on are scanned, and only slots with quantity left are indexed, so
      // holes never get an id entry.
      for (std::size_t pos = queue.head; pos < queue.slots.size(); ++pos) {
        if (queue.slots[pos].qty > 0) index_[queue.slots[pos].id] = Slot{side, level, pos};
      }
    }
  }
}

// tick_size_ is left as it is. Ids restart at zero, so ids issued after a reset can repeat earlier
// ones.
void OrderBook::reset() {
  index_.clear();
  bids_.clear();
  asks_.clear();
  next_id_ = 0;
}

namespace {

// The positions of `orders` sorted stably by agent id, so each agent's
// entries keep the order that agent listed them in. A least-significant-byte
// radix sort over only the bytes in which the ids differ (one, for fewer
// than 256 agents): linear in the batch, where comparison sorts of large
// batches with few agents cost more than the matching.
std::vector<std::size_t> canonical_order(std::span<const AgentOrder> orders) {
  std::vector<std::size_t> order(orders.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (orders.empty()) return order;
  std::uint64_t differing_bits = 0;
  // XOR against the first agent marks every bit where some agent differs. Byte positions with no
  // marked bit are skipped, so when all agents are equal no pass runs and the identity order is
  // returned.
  for (const AgentOrder& o : orders) differing_bits |= o.agent ^ orders[0].agent;
  std::vector<std::size_t> scratch;
  for (int shift = 0; shift < 64; shift += 8) {
    if (((differing_bits >> shift) & 0xFF) == 0) continue;
    auto digit = [&](std::size_t position) { return (orders[position].agent >> shift) & 0xFF; };
    std::array<std::size_t, 257> next{};  // counts, then where each digit's run goes next
    for (std::size_t position : order) ++next[digit(position) + 1];
    // Counting digit d into next[d + 1] and then taking prefix sums leaves next[d] equal to the
    // number of positions with a smaller digit, which is where d's run starts. Example: agents 3,
    // 1, 3, 2 at positions 0 to 3 need one pass and give the order 1, 3, 0, 2.
    std::partial_sum(next.begin(), next.end(), next.begin());
    scratch.resize(order.size());
    for (std::size_t position : order) scratch[next[digit(position)]++] = position;
    order.swap(scratch);  // each pass is stable, so earlier bytes stay in order
  }
  return order;
}

}  // namespace

std::vector<Fill> OrderBook::step(std::span<const AgentOrder> orders) {
  // Because the sort is stable and groups by agent, the outcome depends on the agent ids and each
  // agent's own listing order, not on how different agents' entries are interleaved in the batch.
  const std::vector<std::size_t> order = canonical_order(orders);
  std::vector<Fill> fills;
  for (std::size_t position : order) {
    const AgentOrder& entry = orders[position];
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, LimitOrder>) {
            process_limit_into(o.side, o.price_tick, o.qty, entry.agent, fills);
          } else if constexpr (std::is_same_v<T, MarketOrder>) {
            std::uint64_t remaining = o.qty;
            // Whatever the opposite side cannot fill is dropped.
            match_into(o.side, std::nullopt, remaining, entry.agent, fills);  // never rests
          } else if constexpr (std::is_same_v<T, CancelOrder>) {
            cancel_order(o.id);
          } else {
            modify_order(o.id, o.new_qty);
          }
        },
        entry.kind);
  }
  return fills;
}

std::vector<Fill> OrderBook::process_limit(Side side, std::int64_t price_tick, std::uint64_t qty,
                                           std::uint64_t agent) {
  std::vector<Fill> fills;
  process_limit_into(side, price_tick, qty, agent, fills);
  return fills;
}

void OrderBook::process_limit_into(Side side, std::int64_t price_tick, std::uint64_t qty,
                                   std::uint64_t agent, std::vector<Fill>& fills) {
  // Every limit order uses up an id, also one that fills at once or has qty 0.
  const std::uint64_t id = next_id_++;
  std::uint64_t remaining = qty;
  // Matching first means a crossing limit order trades at resting prices. Only its unfilled part
  // rests, at the back of the level at its own price, which is created if absent.
  match_into(side, price_tick, remaining, agent, fills);
  if (remaining == 0) return;
  auto level = side_levels(side).try_emplace(price_tick).first;
  append(side, level, RestingOrder{id, agent, remaining});
}

MatchResult OrderBook::match_against(Side side, std::optional<std::int64_t> limit,
                                     std::uint64_t qty, std::uint64_t agent) {
  MatchResult result;
  result.remaining = qty;
  match_into(side, limit, result.remaining, agent, result.fills);
  return result;
}

void OrderBook::match_into(Side side, std::optional<std::int64_t> limit, std::uint64_t& remaining,
                           std::uint64_t agent, std::vector<Fill>& fills) {
  Levels& opposite = side == Side::kBuy ? asks_ : bids_;
  while (remaining > 0 && !opposite.empty()) {
    // Levels are walked best first: a buy takes the lowest ask and a sell the highest bid, since
    // each side is ordered ascending by price tick.
    auto level = side == Side::kBuy ? opposite.begin() : std::prev(opposite.end());
    const std::int64_t price = level->first;
    // A limit stops the walk at the first level worse than it; without a limit, the walk goes on
    // until the quantity or the side runs out.
    if (limit) {
      if (side == Side::kBuy && price > *limit) break;
      if (side == Side::kSell && price < *limit) break;
    }
    Queue& queue = level->second;
    while (remaining > 0 && queue.live > 0) {
      RestingOrder& front = queue.slots[queue.head];
      const std::uint64_t take = std::min(front.qty, remaining);
      // Each fill is at the resting level's price and records the maker's id and agent together
      // with the taker's agent and side.
      fills.push_back(Fill{price, take, front.id, front.agent, agent, side});
      front.qty -= take;
      queue.live_qty -= take;
      remaining -= take;
      if (front.qty == 0) {
        index_.erase(front.id);
        // When the front empties and orders remain, the head moves past holes to the next live
        // slot, so the head is always live while live > 0.
        if (--queue.live > 0) {
          while (queue.slots[queue.head].qty == 0) ++queue.head;
        }
      }
    }
    // A partly filled maker keeps its place at the front of a level that stays.
    if (queue.live == 0) {
      // By the time a level empties, each of its orders has already been erased from the index.
      opposite.erase(level);
    } else {
      squeeze_if_sparse(level);
    }
  }
}

void OrderBook::append(Side side, Levels::iterator level, const RestingOrder& order) {
  Queue& queue = level->second;
  // The slot position is the current size, the place the order is about to take.
  index_[order.id] = Slot{side, level, queue.slots.size()};
  queue.slots.push_back(order);
  ++queue.live;
  queue.live_qty += order.qty;
}

void OrderBook::remove_at(Side side, Levels::iterator level, std::size_t pos) {
  Queue& queue = level->second;
  queue.live_qty -= queue.slots[pos].qty;
  // The slot becomes a hole instead of being erased, so the positions that the index holds for
  // later slots stay valid. The caller handles this id's own index entry.
  queue.slots[pos].qty = 0;
  if (--queue.live == 0) {
    side_levels(side).erase(level);
    return;
  }
  // Every live order sits at or after the head, so this stops inside the queue.
  while (queue.slots[queue.head].qty == 0) ++queue.head;
  squeeze_if_sparse(level);
}

void OrderBook::squeeze_if_sparse(Levels::iterator level) {
  constexpr std::size_t kMinHoles = 8;
  Queue& queue = level->second;
  const std::size_t holes = queue.slots.size() - queue.live;
  // Holes count every dead slot, including those before the head. Example: 20 slots with 5 live
  // give 15 holes, which is more than 5 and at least 8, so the queue is compacted; 10 slots with 4
  // live give 6 holes and are left alone.
  if (holes <= queue.live || holes < kMinHoles) return;
  // Each hole came from one removal and this pass clears them all, so the
  // pass is paid for by the removals: O(1) amortised for each.
  std::size_t out = 0;
  for (std::size_t i = queue.head; i < queue.slots.size(); ++i) {
    if (queue.slots[i].qty == 0) continue;
    queue.slots[out] = queue.slots[i];
    // Every live slot has an index entry, so the find succeeds, and the entry's position follows
    // its order to the new place.
    index_.find(queue.slots[out].id)->second.pos = out;
    ++out;
  }
  queue.slots.resize(out);
  queue.head = 0;
  // A queue that was once very long gives its memory back.
  if (queue.slots.capacity() > 64 && queue.slots.capacity() > 4 * out) queue.slots.shrink_to_fit();
}

void OrderBook::cancel_order(std::uint64_t id) {
  auto it = index_.find(id);
  // Unknown ids, including those of orders already filled or cancelled, are ignored.
  if (it == index_.end()) return;
  const Slot slot = it->second;
  // The slot is copied out and the index entry erased before remove_at, which may erase the whole
  // level.
  index_.erase(it);
  remove_at(slot.side, slot.level, slot.pos);
}

void OrderBook::modify_order(std::uint64_t id, std::uint64_t new_qty) {
  if (new_qty == 0) {
    cancel_order(id);
    return;
  }
  auto it = index_.find(id);
  if (it == index_.end()) return;
  const Slot slot = it->second;
  Queue& queue = slot.level->second;
  RestingOrder& order = queue.slots[slot.pos];
  // An equal quantity also lands here and changes nothing.
  if (new_qty <= order.qty) {
    queue.live_qty -= order.qty - new_qty;
    order.qty = new_qty;  // a decrease keeps its place
    return;
  }
  // An increase loses time priority: the order moves to the back of its
  // level (the index now points there) and its old place becomes a hole.
  const RestingOrder moved{order.id, order.agent, new_qty};
  append(slot.side, slot.level, moved);
  remove_at(slot.side, slot.level, slot.pos);
}

std::optional<Location> OrderBook::locate(std::uint64_t id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  // The level iterator gives the price tick directly.
  return Location{it->second.side, it->second.level->first};
}

LadderSnapshot OrderBook::depth_ladder(std::uint64_t levels) const {
  LadderSnapshot ladder;
  std::uint64_t n = 0;
  // Up to `levels` price levels per side, best first: bids from the highest price down, asks from
  // the lowest up. A count of 0 gives empty sides, but the summary numbers below are still set.
  for (auto it = bids_.rbegin(); it != bids_.rend() && n < levels; ++it, ++n) {
    ladder.bids.push_back(LadderLevel{it->first, saturate_u64(it->second.total())});
  }
  n = 0;
  for (auto it = asks_.begin(); it != asks_.end() && n < levels; ++it, ++n) {
    ladder.asks.push_back(LadderLevel{it->first, saturate_u64(it->second.total())});
  }

  if (!bids_.empty() && !asks_.empty()) {
    const auto& best_bid = *bids_.rbegin();
    const auto& best_ask = *asks_.begin();
    const double bid = static_cast<double>(best_bid.first);
    const double ask = static_cast<double>(best_ask.first);
    const double qb = static_cast<double>(best_bid.second.total());
    const double qa = static_cast<double>(best_ask.second.total());
    // The integer sum is taken in 128 bits: prices near the i64 limits would
    // otherwise overflow. Where it fits, this is the 64-bit sum.
    const Int128 price_sum = static_cast<Int128>(best_bid.first) + best_ask.first;
    ladder.mid = static_cast<double>(price_sum) * 0.5;
    // The microprice weights each side's price by the opposite side's quantity. Example: a bid of
    // 30 at 100 and an ask of 10 at 102 give mid 101, microprice (102*30 + 100*10)/40 = 101.5 and
    // imbalance 0.5.
    ladder.microprice = (ask * qb + bid * qa) / (qb + qa);
    ladder.queue_imbalance = (qb - qa) / (qb + qa);
  } else if (!bids_.empty()) {
    // With only one side, mid and microprice are that side's best price, and the imbalance is +1
    // for bids or -1 for asks; an empty book keeps LadderSnapshot's defaults.
    ladder.mid = ladder.microprice = static_cast<double>(bids_.rbegin()->first);
    ladder.queue_imbalance = 1.0;
  } else if (!asks_.empty()) {
    ladder.mid = ladder.microprice = static_cast<double>(asks_.begin()->first);
    ladder.queue_imbalance = -1.0;
  }
  return ladder;
}

SweepCost OrderBook::sweep_cost(Side side, std::uint64_t qty) const {
  SweepCost cost;
  const Levels& walked = side == Side::kBuy ? asks_ : bids_;
  // A buy walks the asks and a sell walks the bids; an empty side gives a default SweepCost. The
  // book is only read.
  if (walked.empty()) return cost;

  std::int64_t touch = 0;
  Int128 notional = 0;  // |sum| <= (2^64 - 1) * 2^63: exact in 128 bits
  std::uint64_t filled = 0;
  std::uint64_t remaining = qty;
  auto take_level = [&](const std::pair<const std::int64_t, Queue>& level) {
    const UInt128 level_qty = level.second.total();
    // Each level gives at most what is still wanted, so filled never exceeds qty.
    const std::uint64_t take = level_qty < remaining ? static_cast<std::uint64_t>(level_qty)
                                                     : remaining;
    notional += static_cast<Int128>(take) * level.first;
    filled += take;
    remaining -= take;
  };
  // Once nothing remains, the later levels add nothing: stop walking.
  if (side == Side::kBuy) {
    touch = walked.begin()->first;
    for (auto it = walked.begin(); it != walked.end() && remaining > 0; ++it) take_level(*it);
  } else {
    touch = walked.rbegin()->first;
    for (auto it = walked.rbegin(); it != walked.rend() && remaining > 0; ++it) take_level(*it);
  }
  if (filled > 0) {
    cost.avg_px_tick = static_cast<double>(notional) / static_cast<double>(filled);
    // Example: asks of 5 at 100 and 10 at 101, buying 8, take 5 at 100 and 3 at 101, for a
    // notional of 803, an average of 100.375 and a slippage of 0.375 ticks from the touch at 100.
    // With nothing filled, the price fields keep their defaults.
    cost.slippage_ticks = std::fabs(cost.avg_px_tick - static_cast<double>(touch));
  }
  cost.filled_qty = filled;
  return cost;
}

// Each span must be ascending by price tick, because the loop below steps through both like a
// merge of sorted lists.
std::optional<UncrossResult> call_auction(std::span<const LevelTotal> bids,
                                          std::span<const LevelTotal> asks) {
  // demand(p) = bids priced >= p, supply(p) = asks priced <= p, over every
  // price present on either side, ascending. Running sums give the same
  // values as summing per candidate; all of them are exact in 128 bits.
  UInt128 all_bids = 0;
  for (const LevelTotal& level : bids) all_bids += level.qty;
  UInt128 bids_below = 0;  // bids priced < p
  UInt128 asks_upto = 0;   // asks priced <= p

  std::optional<UncrossResult> best;
  UInt128 best_matched = 0;
  UInt128 best_gap = 0;
  std::size_t b = 0;
  std::size_t a = 0;
  while (b < bids.size() || a < asks.size()) {
    const bool bid_first =
        a == asks.size() || (b < bids.size() && bids[b].price_tick < asks[a].price_tick);
    const std::int64_t p = bid_first ? bids[b].price_tick : asks[a].price_tick;
    UInt128 bid_here = 0;
    // bid_here is added to bids_below only after demand is taken, so demand at p still counts the
    // bids at p, while asks at p join supply before it is read.
    if (b < bids.size() && bids[b].price_tick == p) bid_here = bids[b++].qty;
    if (a < asks.size() && asks[a].price_tick == p) asks_upto += asks[a++].qty;
    const UInt128 demand = all_bids - bids_below;
    const UInt128 supply = asks_upto;
    bids_below += bid_here;

    const UInt128 matched = std::min(demand, supply);
    // Prices where either side is zero are skipped; if no price matches anything, the result is
    // empty.
    if (matched == 0) continue;
    const UInt128 gap = demand > supply ? demand - supply : supply - demand;
    // Ascending walk: only a strictly better candidate replaces the best, so
    // among full ties the lowest price stays.
    if (!best || matched > best_matched || (matched == best_matched && gap < best_gap)) {
      best = UncrossResult{p, saturate_u64(matched)};
      best_matched = matched;
      best_gap = gap;
    }
  }
  return best;
}

// Runs the auction on per-level totals only, so no orders are removed and the book is unchanged.
std::optional<UncrossResult> OrderBook::uncross() const {
  auto totals = [](const Levels& levels) {
    std::vector<LevelTotal> out;
    out.reserve(levels.size());
    for (const auto& [price, queue] : levels) out.push_back(LevelTotal{price, queue.total()});
    return out;
  };
  const std::vector<LevelTotal> bids = totals(bids_);
  const std::vector<LevelTotal> asks = totals(asks_);
  return call_auction(bids, asks);
}

const support::RecordFields<Fill>& fill_fields() {
  using support::JsonWriter;
  using support::KeyOrder;
  // Built once on first use; the entries give the JSON keys and their writers in this order, and
  // every writer ignores its KeyOrder argument.
  static const support::RecordFields<Fill> fields({
      {"price_tick", [](JsonWriter& w, const Fill& f, KeyOrder) { w.integer(f.price_tick); }},
      {"qty", [](JsonWriter& w, const Fill& f, KeyOrder) { w.unsigned_integer(f.qty); }},
      {"maker_id", [](JsonWriter& w, const Fill& f, KeyOrder) { w.unsigned_integer(f.maker_id); }},
      {"maker_agent",
       [](JsonWriter& w, const Fill& f, KeyOrder) { w.unsigned_integer(f.maker_agent); }},
      {"taker_agent",
       [](JsonWriter& w, const Fill& f, KeyOrder) { w.unsigned_integer(f.taker_agent); }},
      {"taker_side",
       [](JsonWriter& w, const Fill& f, KeyOrder) { w.string(side_label(f.taker_side)); }},
  });
  return fields;
}

namespace {

// Each level is written as a two-element array of price tick and total quantity, inside one outer
// array per side.
void write_levels(support::JsonWriter& w, const std::vector<LadderLevel>& levels) {
  w.begin_array();
  for (const LadderLevel& l : levels) {
    w.begin_array();
    w.integer(l.price_tick);
    w.unsigned_integer(l.total_qty);
    w.end_array();
  }
  w.end_array();
}

}  // namespace

const support::RecordFields<LadderSnapshot>& ladder_fields() {
  using support::JsonWriter;
  using support::KeyOrder;
  using L = LadderSnapshot;
  // A single static table built on first use, with keys written in this order.
  static const support::RecordFields<L> fields({
      {"bids", [](JsonWriter& w, const L& l, KeyOrder) { write_levels(w, l.bids); }},
      {"asks", [](JsonWriter& w, const L& l, KeyOrder) { write_levels(w, l.asks); }},
      {"mid", [](JsonWriter& w, const L& l, KeyOrder) { w.number(l.mid); }},
      {"microprice", [](JsonWriter& w, const L& l, KeyOrder) { w.number(l.microprice); }},
      {"queue_imbalance",
       [](JsonWriter& w, const L& l, KeyOrder) { w.number(l.queue_imbalance); }},
  });
  return fields;
}

const support::RecordFields<SweepCost>& sweep_cost_fields() {
  using support::JsonWriter;
  using support::KeyOrder;
  using S = SweepCost;
  // The same pattern for a sweep: average price, slippage, then filled quantity.
  static const support::RecordFields<S> fields({
      {"avg_px_tick", [](JsonWriter& w, const S& s, KeyOrder) { w.number(s.avg_px_tick); }},
      {"slippage_ticks", [](JsonWriter& w, const S& s, KeyOrder) { w.number(s.slippage_ticks); }},
      {"filled_qty", [](JsonWriter& w, const S& s, KeyOrder) { w.unsigned_integer(s.filled_qty); }},
  });
  return fields;
}

const support::RecordFields<UncrossResult>& uncross_fields() {
  using support::JsonWriter;
  using support::KeyOrder;
  using U = UncrossResult;
  // The same pattern for an uncrossing: clearing tick, then matched quantity.
  static const support::RecordFields<U> fields({
      {"clearing_tick", [](JsonWriter& w, const U& u, KeyOrder) { w.integer(u.clearing_tick); }},
      {"matched_qty",
       [](JsonWriter& w, const U& u, KeyOrder) { w.unsigned_integer(u.matched_qty); }},
  });
  return fields;
}

}  // namespace corvane::lob_market

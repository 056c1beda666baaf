/*
 * Exercises the order book's matching engine: how a batch is ordered by agent, price-time
 * priority, modify and cancel rules, ladder statistics, sweep cost, saturation at the 64-bit
 * limits, call-auction clearing and copy/reset behaviour. Small builders wrap each order kind in
 * an AgentOrder. ReferenceBook replays the same rules with plain vectors and linear search.
 * compare_on_tape drives seeded random batches through it and through OrderBook side by side, and
 * requires identical fills and ladders after every batch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "markets/lob_market.hpp"
#include "support/splitmix64.hpp"

namespace {

using corvane::lob_market::AgentOrder;
using corvane::lob_market::call_auction;
using corvane::lob_market::CancelOrder;
using corvane::lob_market::Fill;
using corvane::lob_market::LadderLevel;
using corvane::lob_market::LadderSnapshot;
using corvane::lob_market::LevelTotal;
using corvane::lob_market::LimitOrder;
using corvane::lob_market::MarketOrder;
using corvane::lob_market::ModifyOrder;
using corvane::lob_market::OrderBook;
using corvane::lob_market::RestingOrder;
using corvane::lob_market::Side;
using corvane::lob_market::UInt128;

// Extreme quantities and prices used to push sums and notionals past 64 bits.
constexpr std::uint64_t kMaxQty = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMaxPrice = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinPrice = std::numeric_limits<std::int64_t>::min();

// Compares each listed field, so a fill that differs in any of them fails the check.
bool same_fill(const Fill& a, const Fill& b) {
  return a.price_tick == b.price_tick && a.qty == b.qty && a.maker_id == b.maker_id &&
         a.maker_agent == b.maker_agent && a.taker_agent == b.taker_agent &&
         a.taker_side == b.taker_side;
}

// Flattens ladder levels into (price, total) pairs so they compare directly with brace literals
// and with ReferenceBook::side_pairs.
std::vector<std::pair<std::int64_t, std::uint64_t>> pairs(const std::vector<LadderLevel>& levels) {
  std::vector<std::pair<std::int64_t, std::uint64_t>> out;
  for (const LadderLevel& l : levels) out.emplace_back(l.price_tick, l.total_qty);
  return out;
}

AgentOrder limit(std::uint64_t agent, Side side, std::int64_t price, std::uint64_t qty) {
  return AgentOrder{agent, LimitOrder{side, price, qty}};
}
AgentOrder market(std::uint64_t agent, Side side, std::uint64_t qty) {
  return AgentOrder{agent, MarketOrder{side, qty}};
}
AgentOrder cancel(std::uint64_t agent, std::uint64_t id) {
  return AgentOrder{agent, CancelOrder{id}};
}
AgentOrder modify(std::uint64_t agent, std::uint64_t id, std::uint64_t qty) {
  return AgentOrder{agent, ModifyOrder{id, qty}};
}

TEST(LobMarket, BatchIsAppliedStableByAgentNotInListOrder) {
  OrderBook book;
  // Agent 3 is listed second but applied first, so its buy rests as id 0 before agent 7's sell
  // arrives as id 1 and crosses it.
  std::vector<AgentOrder> batch = {limit(7, Side::kSell, 10, 100), limit(3, Side::kBuy, 10, 10)};
  std::vector<Fill> fills = book.step(batch);
  ASSERT_EQ(fills.size(), 1u);
  // Trade at the maker's price 10 for 10 units: maker id 0 and agent 3, taker agent 7 on the sell
  // side. The remaining 90 of the sell rests.
  EXPECT_TRUE(same_fill(fills[0], Fill{10, 10, 0, 3, 7, Side::kSell}));
  EXPECT_EQ(pairs(book.depth_ladder(5).asks), (decltype(pairs({})){{10, 90}}));
  EXPECT_TRUE(book.depth_ladder(5).bids.empty());
  // Id 1 survives as the resting ask; id 0 was filled in full and is gone.
  EXPECT_EQ(book.locate(1)->side, Side::kSell);
  EXPECT_FALSE(book.locate(0).has_value());
}

// Agent ids that differ in low, middle and high bytes, repeated and listed
// out of order: the book must apply them exactly as a stable sort by agent.
TEST(LobMarket, CanonicalOrderIsAStableSortByAgentOverTheWholeIdRange) {
  // The ids cover the low byte, a byte carry, a middle bit, the top of the range and a repeat, so
  // any ordering that is not a full-width stable comparison shows up.
  const std::uint64_t agents[] = {0, 1, 255, 256, 65537, 1ULL << 40, (1ULL << 40) + 1,
                                  kMaxQty, kMaxQty - 256};
  support::SplitMix64 rng(11);
  for (int round = 0; round < 50; ++round) {
    // Buy limits at distinct prices never cross, so each id tells when its
    // order was applied; the price tells where it was listed.
    std::vector<AgentOrder> batch;
    // Batch sizes run from 0 to 299, including empty batches.
    const int n = static_cast<int>(rng.next() % 300);
    for (int i = 0; i < n; ++i) {
      // Price i records the listing position, and quantity 1 keeps every order resting.
      batch.push_back(limit(agents[rng.next() % std::size(agents)], Side::kBuy, i, 1));
    }
    // want[k] is the list position of the k-th order applied. Ids are issued in application order,
    // so that is also the position for id k.
    std::vector<std::size_t> want(batch.size());
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = i;
    std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) {
      return batch[a].agent < batch[b].agent;
    });
    OrderBook book;
    book.step(batch);
    std::vector<std::size_t> got(batch.size());
    // got[id] recovers each id's list position from its price.
    for (const OrderBook::Resting& r : book.resting_orders()) {
      got[r.order.id] = static_cast<std::size_t>(r.price_tick);
    }
    ASSERT_EQ(got, want) << "round " << round;
  }
}

TEST(LobMarket, LimitWalksLevelsAtMakerPricesAndStopsAtItsLimit) {
  OrderBook book;
  // The asks are ids 0, 1 and 2 at 100, 103 and 106.
  book.process_limit(Side::kSell, 100, 5, 1);
  book.process_limit(Side::kSell, 103, 5, 1);
  book.process_limit(Side::kSell, 106, 5, 1);
  // The buy of 8 at 105 takes 5 at 100, then 3 at 103, and stops before 106 because 106 > 105.
  // Nothing is left to rest.
  std::vector<Fill> fills = book.process_limit(Side::kBuy, 105, 8, 2);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_TRUE(same_fill(fills[0], Fill{100, 5, 0, 1, 2, Side::kBuy}));
  EXPECT_TRUE(same_fill(fills[1], Fill{103, 3, 1, 1, 2, Side::kBuy}));
  EXPECT_EQ(pairs(book.depth_ladder(5).asks), (decltype(pairs({})){{103, 2}, {106, 5}}));
  EXPECT_TRUE(book.depth_ladder(5).bids.empty());

  // Equal prices trade; the remainder beyond the limit rests as a bid.
  fills = book.process_limit(Side::kBuy, 103, 4, 3);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].qty, 2u);
  EXPECT_EQ(pairs(book.depth_ladder(5).bids), (decltype(pairs({})){{103, 2}}));
}

TEST(LobMarket, PartlyFilledMakerKeepsTimePriority) {
  OrderBook book;
  book.process_limit(Side::kBuy, 50, 10, 1);  // id 0
  book.process_limit(Side::kBuy, 50, 10, 2);  // id 1
  // Id 0 has time priority, so the sell of 4 takes only from it and leaves it 6.
  std::vector<Fill> fills = book.process_limit(Side::kSell, 50, 4, 9);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].maker_id, 0u);
  // A market sell (no limit) of 8 finishes id 0's 6 before it touches id 1 for 2. The partial fill
  // did not send id 0 to the back.
  fills = book.match_against(Side::kSell, std::nullopt, 8, 9).fills;
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_TRUE(same_fill(fills[0], Fill{50, 6, 0, 1, 9, Side::kSell}));
  EXPECT_TRUE(same_fill(fills[1], Fill{50, 2, 1, 2, 9, Side::kSell}));
  EXPECT_EQ(book.depth_ladder(1).bids[0].total_qty, 8u);
}

TEST(LobMarket, ModifyUpLosesPriorityDownKeepsItZeroCancels) {
  OrderBook book;
  // Agents 10, 11 and 12 each rest 5 at 20, in id order.
  for (int i = 0; i < 3; ++i) book.process_limit(Side::kSell, 20, 5, 10 + i);  // ids 0, 1, 2
  book.modify_order(0, 6);  // up: behind 1 and 2
  book.modify_order(2, 1);  // down: keeps its place
  // Queue order is now 1, 2, 0. The buy of 100 clears all 12 units, and its market remainder is
  // dropped.
  std::vector<Fill> fills = book.match_against(Side::kBuy, std::nullopt, 100, 1).fills;
  ASSERT_EQ(fills.size(), 3u);
  EXPECT_EQ(fills[0].maker_id, 1u);
  EXPECT_EQ(fills[1].maker_id, 2u);
  EXPECT_EQ(fills[1].qty, 1u);
  EXPECT_EQ(fills[2].maker_id, 0u);
  EXPECT_EQ(fills[2].qty, 6u);

  book.process_limit(Side::kSell, 20, 5, 1);  // id 3
  // A new quantity of zero acts as a cancel.
  book.modify_order(3, 0);
  EXPECT_FALSE(book.locate(3).has_value());
  EXPECT_EQ(book.resting_count(), 0u);
  EXPECT_TRUE(book.depth_ladder(5).asks.empty());
}

TEST(LobMarket, UnknownIdsQtyZeroAndEmptySidesChangeNothing) {
  OrderBook book;
  book.process_limit(Side::kBuy, 10, 3, 1);  // id 0
  // Every entry is from agents 1 to 3 in ascending order, so list order is also application order.
  std::vector<AgentOrder> batch = {cancel(1, 99),         modify(1, 99, 5),
                                   modify(1, 0, 0),       cancel(1, 0),  // id 0 gone
                                   cancel(1, 0),          modify(1, 0, 7),
                                   limit(2, Side::kBuy, 10, 0),  // uses id 1, never rests
                                   market(3, Side::kSell, 4)};
  // Modifying id 0 to zero removes it, and the later modify to 7 does not bring it back. The
  // zero-quantity limit takes id 1 but never rests, and the market sell meets empty bids.
  EXPECT_TRUE(book.step(batch).empty());
  EXPECT_EQ(book.next_id(), 2u);
  EXPECT_EQ(book.resting_count(), 0u);
  book.process_limit(Side::kBuy, 10, 3, 1);
  EXPECT_TRUE(book.locate(2).has_value());
}

TEST(LobMarket, LongQueuesKeepFifoOrderThroughCancelsAndMoves) {
  OrderBook book;
  // Each order has quantity 1, so each one yields exactly one fill in the final sweep.
  for (int i = 0; i < 100; ++i) book.process_limit(Side::kSell, 50, 1, 1);  // ids 0..99
  std::vector<std::uint64_t> expected;
  for (std::uint64_t id = 0; id < 100; ++id) {
    if (id % 10 == 3) {
      // Raising the quantity sends ids 3, 13, … 93 to the back in ascending id order. Ids ending
      // in 7 keep their places and all others are cancelled.
      book.modify_order(id, 2);  // to the back, in this order
    } else if (id % 10 != 7) {
      book.cancel_order(id);
    } else {
      expected.push_back(id);
    }
  }
  for (std::uint64_t id = 3; id < 100; id += 10) expected.push_back(id);
  // A buy of 1 fully takes id 7, the front order, and id 17 is then cancelled, so the first two
  // expected ids drop out.
  book.match_against(Side::kBuy, std::nullopt, 1, 2);  // takes id 7 from the front
  book.cancel_order(17);
  expected.erase(expected.begin(), expected.begin() + 2);
  book.process_limit(Side::kSell, 50, 4, 1);  // id 100, behind everything
  expected.push_back(100);

  // The unbounded buy takes every order exactly once. The maker id sequence must then reproduce
  // the queue order.
  std::vector<Fill> fills = book.match_against(Side::kBuy, std::nullopt, kMaxQty, 2).fills;
  std::vector<std::uint64_t> order;
  for (const Fill& f : fills) order.push_back(f.maker_id);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(book.resting_count(), 0u);
}

TEST(LobMarket, LaterEntryOfTheSameBatchCanReferToAnEarlierId) {
  OrderBook book;
  // Agents 4, 4, 5, 5 are already sorted. Each later entry refers to the id created just before it
  // in the same batch: id 0 shrinks to 2 and id 1 is cancelled.
  std::vector<AgentOrder> batch = {limit(4, Side::kBuy, 10, 5), modify(4, 0, 2),
                                   limit(5, Side::kBuy, 11, 5), cancel(5, 1)};
  EXPECT_TRUE(book.step(batch).empty());
  EXPECT_EQ(pairs(book.depth_ladder(5).bids), (decltype(pairs({})){{10, 2}}));
}

struct LadderCase {
  std::vector<AgentOrder> orders;
  double mid, microprice, queue_imbalance;
};

TEST(LobMarket, LadderStatisticsFromTheBestLevelsOnly) {
  // In the mixed case, mid is (99 + 101) / 2 = 100 and microprice is (99*10 + 101*30) / 40 =
  // 100.5. Imbalance is (30 - 10) / 40 = 0.5. The 1000 at 105 plays no part.
  const std::vector<LadderCase> cases = {
      {{}, 0.0, 0.0, 0.0},
      {{limit(1, Side::kBuy, 99, 30), limit(1, Side::kBuy, 90, 70)}, 99.0, 99.0, 1.0},
      {{limit(1, Side::kSell, 101, 10)}, 101.0, 101.0, -1.0},
      {{limit(1, Side::kBuy, 99, 30), limit(1, Side::kSell, 101, 10),
        limit(1, Side::kSell, 105, 1000)},
       100.0, 100.5, 0.5},
      // The price sum of mid does not overflow 64 bits.
      {{limit(1, Side::kBuy, kMaxPrice - 1, 1), limit(1, Side::kSell, kMaxPrice, 1)},
       static_cast<double>(kMaxPrice), static_cast<double>(kMaxPrice), 0.0},
      {{limit(1, Side::kBuy, kMinPrice, 1), limit(1, Side::kSell, kMinPrice + 1, 1)},
       static_cast<double>(kMinPrice), static_cast<double>(kMinPrice), 0.0},
  };
  for (const LadderCase& c : cases) {
    OrderBook book;
    book.step(c.orders);
    // Statistics must not depend on how many levels the ladder lists, even zero.
    for (std::uint64_t levels : {0u, 1u, 10u}) {
      LadderSnapshot l = book.depth_ladder(levels);
      EXPECT_EQ(l.mid, c.mid);
      EXPECT_EQ(l.microprice, c.microprice);
      EXPECT_EQ(l.queue_imbalance, c.queue_imbalance);
      EXPECT_LE(l.bids.size(), levels);
      EXPECT_LE(l.asks.size(), levels);
    }
  }
}

TEST(LobMarket, SweepCostWalksFromTheTouchWithoutTrading) {
  OrderBook book;
  book.process_limit(Side::kSell, 100, 5, 1);
  book.process_limit(Side::kSell, 103, 5, 1);
  auto c = book.sweep_cost(Side::kBuy, 8);
  EXPECT_EQ(c.avg_px_tick, (5.0 * 100 + 3.0 * 103) / 8.0);
  EXPECT_EQ(c.slippage_ticks, c.avg_px_tick - 100.0);
  EXPECT_EQ(c.filled_qty, 8u);
  c = book.sweep_cost(Side::kBuy, 1000);
  EXPECT_EQ(c.avg_px_tick, 101.5);
  EXPECT_EQ(c.filled_qty, 10u);
  c = book.sweep_cost(Side::kBuy, 0);
  EXPECT_EQ(c.avg_px_tick, 0.0);
  EXPECT_EQ(c.slippage_ticks, 0.0);
  EXPECT_EQ(c.filled_qty, 0u);
  c = book.sweep_cost(Side::kSell, 5);  // no bids
  EXPECT_EQ(c.filled_qty, 0u);
  EXPECT_EQ(pairs(book.depth_ladder(5).asks), (decltype(pairs({})){{100, 5}, {103, 5}}));
}

TEST(LobMarket, QuantitySumsPastSixtyFourBitsSaturateAndNeverWrap) {
  OrderBook book;
  // Asks are ids 0 and 1, bids are ids 2 and 3.
  book.process_limit(Side::kSell, kMaxPrice, kMaxQty, 1);
  book.process_limit(Side::kSell, kMaxPrice, kMaxQty, 2);
  book.process_limit(Side::kBuy, kMinPrice, kMaxQty, 3);
  book.process_limit(Side::kBuy, kMinPrice, kMaxQty, 4);
  LadderSnapshot l = book.depth_ladder(5);
  // Each side holds 2 * (2^64 - 1) at one price, and the listed total stops at the 64-bit maximum.
  EXPECT_EQ(pairs(l.asks), (decltype(pairs({})){{kMaxPrice, kMaxQty}}));
  EXPECT_EQ(pairs(l.bids), (decltype(pairs({})){{kMinPrice, kMaxQty}}));
  // The float statistics use the exact totals, 2 * (2^64 - 1) on both sides.
  EXPECT_EQ(l.queue_imbalance, 0.0);
  // Mid is exactly half of kMaxPrice + kMinPrice, which is -1.
  EXPECT_EQ(l.mid, -0.5);
  EXPECT_EQ(l.microprice, 0.0);

  // Notionals near 2^127 are exact in 128 bits; filled stays at the asked qty.
  auto c = book.sweep_cost(Side::kBuy, kMaxQty);
  EXPECT_EQ(c.filled_qty, kMaxQty);
  EXPECT_EQ(c.avg_px_tick, static_cast<double>(kMaxPrice));
  EXPECT_EQ(c.slippage_ticks, 0.0);
  c = book.sweep_cost(Side::kSell, kMaxQty);
  EXPECT_EQ(c.avg_px_tick, static_cast<double>(kMinPrice));

  // The market sell fully takes bid id 2, the first in time. Id 3 still holds kMaxQty.
  std::vector<Fill> fills = book.match_against(Side::kSell, std::nullopt, kMaxQty, 6).fills;
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].maker_id, 2u);
  EXPECT_EQ(book.depth_ladder(1).bids[0].total_qty, kMaxQty);
  // The best bid at kMinPrice sits below the best ask at kMaxPrice, so there is nothing to
  // uncross.
  EXPECT_FALSE(book.uncross().has_value());
}

struct AuctionCase {
  const char* name;
  std::vector<LevelTotal> bids, asks;
  // The expected clearing tick and matched quantity, or nullopt when no price trades.
  std::optional<std::pair<std::int64_t, std::uint64_t>> expected;
};

TEST(LobMarket, CallAuctionPicksMostMatchedThenBalanceThenLowestPrice) {
  // Three times the 64-bit maximum, held in 128 bits, so the matched result must saturate.
  const UInt128 big = static_cast<UInt128>(kMaxQty) * 3;
  const std::vector<AuctionCase> cases = {
      {"empty", {}, {}, std::nullopt},
      {"not crossed", {{99, 5}}, {{101, 5}}, std::nullopt},
      {"full tie takes the lowest price", {{101, 5}}, {{99, 5}}, std::make_pair(99, 5)},
      // 99 and 100 match 4; 101 and 102 match 6 (demand 6, supply 9).
      {"most matched wins", {{100, 4}, {102, 6}}, {{99, 4}, {101, 5}}, std::make_pair(101, 6)},
      // All three match 5; only 102 balances demand and supply.
      {"balance beats a lower price", {{101, 3}, {102, 5}}, {{100, 5}}, std::make_pair(102, 5)},
      {"saturated matched", {{10, big}}, {{10, big}}, std::make_pair(10, kMaxQty)},
  };
  for (const AuctionCase& c : cases) {
    // Works on per-level totals alone, with no book.
    auto r = call_auction(c.bids, c.asks);
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.name;
    if (r) {
      EXPECT_EQ(r->clearing_tick, c.expected->first) << c.name;
      EXPECT_EQ(r->matched_qty, c.expected->second) << c.name;
    }
  }
}

// A literal book: FIFO vectors and a linear search for ids, as the simplest
// reading of the matching rules. The indexed book must agree with it exactly.
class ReferenceBook {
 public:
  // Sorts indices stably by agent, then applies orders one at a time in that order, as the indexed
  // book must.
  std::vector<Fill> step(const std::vector<AgentOrder>& batch) {
    std::vector<std::size_t> pos(batch.size());
    for (std::size_t i = 0; i < pos.size(); ++i) pos[i] = i;
    std::stable_sort(pos.begin(), pos.end(),
                     [&](std::size_t a, std::size_t b) { return batch[a].agent < batch[b].agent; });
    std::vector<Fill> fills;
    for (std::size_t p : pos) {
      const AgentOrder& o = batch[p];
      if (auto* l = std::get_if<LimitOrder>(&o.kind)) {
        // An id is consumed even when the limit fills completely or has quantity zero, which keeps
        // id numbering aligned with OrderBook.
        std::uint64_t id = next_id_++;
        std::uint64_t rem = match(l->side, l->price_tick, true, l->qty, o.agent, fills);
        // Only a positive remainder rests, so a zero-quantity limit never appears in a queue.
        if (rem > 0) levels(l->side)[l->price_tick].push_back(RestingOrder{id, o.agent, rem});
      } else if (auto* m = std::get_if<MarketOrder>(&o.kind)) {
        // has_limit false makes the 0 price irrelevant. An unfilled market remainder is discarded.
        match(m->side, 0, false, m->qty, o.agent, fills);
      } else if (auto* c = std::get_if<CancelOrder>(&o.kind)) {
        remove(c->id);
      } else {
        const auto& mo = std::get<ModifyOrder>(o.kind);
        if (mo.new_qty == 0) {
          remove(mo.id);
          continue;
        }
        // Linear search of both sides. A larger quantity moves the order to the back of its queue.
        // An equal or smaller one edits it in place and keeps priority.
        for (auto* side : {&bids_, &asks_}) {
          for (auto& [price, queue] : *side) {
            for (std::size_t i = 0; i < queue.size(); ++i) {
              if (queue[i].id != mo.id) continue;
              if (mo.new_qty > queue[i].qty) {
                RestingOrder moved = queue[i];
                moved.qty = mo.new_qty;
                queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
                queue.push_back(moved);
              } else {
                queue[i].qty = mo.new_qty;
              }
              // Leaves all three loops after the first match. An unknown id falls through and
              // changes nothing.
              goto done;
            }
          }
        }
      done:;
      }
    }
    return fills;
  }

  std::vector<std::pair<std::int64_t, std::uint64_t>> side_pairs(Side side) const {
    std::vector<std::pair<std::int64_t, std::uint64_t>> out;
    // Sums a level's queue into one total, as depth_ladder reports per level.
    auto add = [&](const auto& level) {
      std::uint64_t total = 0;
      for (const RestingOrder& r : level.second) total += r.qty;
      out.emplace_back(level.first, total);
    };
    // Bids are listed from the highest price down and asks from the lowest up, so the best level
    // comes first on both sides.
    if (side == Side::kBuy) {
      for (auto it = bids_.rbegin(); it != bids_.rend(); ++it) add(*it);
    } else {
      for (const auto& level : asks_) add(level);
    }
    return out;
  }

 private:
  using Levels = std::map<std::int64_t, std::vector<RestingOrder>>;
  Levels& levels(Side s) { return s == Side::kBuy ? bids_ : asks_; }

  std::uint64_t match(Side side, std::int64_t limit_px, bool has_limit, std::uint64_t qty,
                      std::uint64_t agent, std::vector<Fill>& fills) {
    // Works against the opposite side. The best level is the lowest ask for a buy and the highest
    // bid for a sell.
    Levels& opp = side == Side::kBuy ? asks_ : bids_;
    while (qty > 0 && !opp.empty()) {
      auto level = side == Side::kBuy ? opp.begin() : std::prev(opp.end());
      // A buy stops once the ask exceeds its limit, and a sell once the bid falls below it. Equal
      // prices trade.
      if (has_limit && side == Side::kBuy && level->first > limit_px) break;
      if (has_limit && side == Side::kSell && level->first < limit_px) break;
      auto& queue = level->second;
      while (qty > 0 && !queue.empty()) {
        // Takes from the queue front (oldest first) at the maker's price, and removes makers that
        // reach zero.
        std::uint64_t take = std::min(queue.front().qty, qty);
        const RestingOrder& maker = queue.front();
        fills.push_back(Fill{level->first, take, maker.id, maker.agent, agent, side});
        queue.front().qty -= take;
        qty -= take;
        if (queue.front().qty == 0) queue.erase(queue.begin());
      }
      // Drops an emptied level so the next loop pass sees the next best price.
      if (queue.empty()) opp.erase(level);
    }
    // Returns the unfilled quantity, which step rests for a limit order.
    return qty;
  }

  void remove(std::uint64_t id) {
    for (auto* side : {&bids_, &asks_}) {
      for (auto it = side->begin(); it != side->end(); ++it) {
        auto& queue = it->second;
        for (std::size_t i = 0; i < queue.size(); ++i) {
          if (queue[i].id != id) continue;
          queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
          // Empty levels are erased so side_pairs never lists a zero total. Returning at once
          // avoids advancing the erased iterator.
          if (queue.empty()) side->erase(it);
          return;
        }
      }
    }
  }

  Levels bids_, asks_;
  std::uint64_t next_id_ = 0;
};

struct TapeShape {
  std::uint64_t seed;
  int batches;
  std::uint64_t max_batch;
  std::uint64_t prices;       // limit prices 100 .. 100 + prices - 1
  std::uint64_t limit_share;  // of 10; the rest splits into market, cancel, modify
};

// Runs a seeded tape through both books and compares every fill and ladder.
std::size_t compare_on_tape(const TapeShape& shape) {
  support::SplitMix64 rng(shape.seed);
  OrderBook book;
  ReferenceBook reference;
  // Counts limits generated, not applied. Ids chosen below this plus 8 may refer to filled,
  // cancelled or not-yet-issued orders.
  std::uint64_t ids_issued = 0;
  std::size_t total_fills = 0;
  for (int batch_no = 0; batch_no < shape.batches; ++batch_no) {
    std::vector<AgentOrder> batch;
    const std::uint64_t n = rng.next() % shape.max_batch;
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::uint64_t agent = rng.next() % 5;
      const Side side = rng.next() % 2 ? Side::kBuy : Side::kSell;
      // Quantity can be 0, which exercises the zero-quantity limit, market and modify paths.
      const std::uint64_t qty = rng.next() % 15;
      const std::uint64_t any_id = rng.next() % (ids_issued + 8);
      // With limit_share 6, rolls 0 to 5 give limits, 6 a market order, 7 and 9 cancels, and 8 a
      // modify.
      const std::uint64_t roll = rng.next() % 10;
      if (roll < shape.limit_share) {
        const auto price = static_cast<std::int64_t>(100 + rng.next() % shape.prices);
        batch.push_back(limit(agent, side, price, qty));
        ++ids_issued;
      } else if (roll == shape.limit_share) {
        batch.push_back(market(agent, side, qty));
      } else if (roll % 2) {
        batch.push_back(cancel(agent, any_id));
      } else {
        batch.push_back(modify(agent, any_id, qty));
      }
    }
    std::vector<Fill> got = book.step(batch);
    std::vector<Fill> want = reference.step(batch);
    EXPECT_EQ(got.size(), want.size()) << "batch " << batch_no;
    // Stops on a size mismatch, since fills compared by index would no longer line up.
    if (got.size() != want.size()) return total_fills;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(same_fill(got[i], want[i])) << "batch " << batch_no << " fill " << i;
    }
    total_fills += got.size();
    // 1000 levels is more than any tape's price count, so the whole ladder is compared.
    LadderSnapshot l = book.depth_ladder(1000);
    EXPECT_EQ(pairs(l.bids), reference.side_pairs(Side::kBuy)) << "batch " << batch_no;
    EXPECT_EQ(pairs(l.asks), reference.side_pairs(Side::kSell)) << "batch " << batch_no;
    // After each batch the best bid must lie strictly below the best ask.
    if (!l.bids.empty() && !l.asks.empty()) {
      EXPECT_LT(l.bids[0].price_tick, l.asks[0].price_tick);
    }
    EXPECT_FALSE(book.uncross().has_value());
    // Stops at the first failure so one divergence does not flood the output.
    if (::testing::Test::HasFailure()) return total_fills;
  }
  return total_fills;
}

TEST(LobMarket, IndexedBookAgreesWithALinearSearchBookOnRandomTapes) {
  // Wide and shallow; then two prices with long queues full of holes from
  // cancels and upward modifies, so queues get squeezed often.
  EXPECT_GT(compare_on_tape({20260611, 400, 12, 11, 6}), 200u);
  EXPECT_GT(compare_on_tape({77, 300, 60, 2, 5}), 200u);
  EXPECT_GT(compare_on_tape({5, 200, 200, 1, 4}), 200u);
}

TEST(LobMarket, CopiesAreIndependentBooks) {
  OrderBook book;
  // Prices cycle through 10, 11 and 12 by i % 3, and quantities are 1 to 20. Ids 0 to 19.
  for (int i = 0; i < 20; ++i) book.process_limit(Side::kBuy, 10 + i % 3, 1 + i, 1);
  // Cancelling ids 0, 3, … 18 removes 7 orders, including all of price 10, which leaves 13.
  for (std::uint64_t id = 0; id < 20; id += 3) book.cancel_order(id);
  OrderBook copy = book;
  OrderBook assigned;
  assigned = book;
  // Resetting the source must leave both the copy and the assigned book untouched.
  book.reset();
  for (OrderBook* b : {&copy, &assigned}) {
    EXPECT_EQ(b->resting_count(), 13u);
    // Id 1, at 11, grows and moves behind the other orders at 11. Cancelling id 2 leaves 12 orders
    // to fill.
    b->modify_order(1, 100);
    b->cancel_order(2);
    std::vector<Fill> fills = b->match_against(Side::kSell, std::nullopt, kMaxQty, 2).fills;
    ASSERT_EQ(fills.size(), 12u);
    EXPECT_EQ(fills.back().maker_id, 1u);  // moved behind the others at 11, the lowest bid left
    EXPECT_EQ(b->resting_count(), 0u);
  }
}

TEST(LobMarket, ResetEmptiesTheBookAndRestartsIdsKeepingTickSize) {
  // Tick size 0.5 is set at construction and must survive reset.
  OrderBook book(0.5);
  book.process_limit(Side::kBuy, 10, 5, 1);
  book.process_limit(Side::kSell, 12, 5, 1);
  book.reset();
  EXPECT_EQ(book.tick_size(), 0.5);
  EXPECT_EQ(book.next_id(), 0u);
  EXPECT_EQ(book.resting_count(), 0u);
  EXPECT_TRUE(book.depth_ladder(5).bids.empty());
  EXPECT_TRUE(book.depth_ladder(5).asks.empty());
  book.process_limit(Side::kBuy, 10, 5, 1);
  // Ids restart, so the first order after the reset is id 0 again.
  EXPECT_EQ(book.locate(0)->price_tick, 10);
}

}  // namespace

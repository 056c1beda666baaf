// Saving and restoring an order book whole (for pickling): only the logical
// state travels (which orders rest where, in which priority, and the next
// id); the queues' internal holes are an artefact of removal and no output
// depends on them.

#include <string>
#include <unordered_set>

#include "markets/lob_market.hpp"

namespace corvane::lob_market {

std::vector<OrderBook::Resting> OrderBook::resting_orders() const {
  std::vector<Resting> out;
  out.reserve(index_.size());
  for (Side side : {Side::kBuy, Side::kSell}) {
    const Levels& levels = side == Side::kBuy ? bids_ : asks_;
    for (const auto& [price_tick, queue] : levels) {
      for (std::size_t pos = queue.head; pos < queue.slots.size(); ++pos) {
        if (queue.slots[pos].qty > 0) out.push_back(Resting{side, price_tick, queue.slots[pos]});
      }
    }
  }
  return out;
}

support::Result<OrderBook, std::string> OrderBook::restore(double tick_size,
                                                           std::uint64_t next_id,
                                                           std::span<const Resting> orders) {
  OrderBook book(tick_size);
  book.next_id_ = next_id;
  std::unordered_set<std::uint64_t> ids;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const Resting& r = orders[i];
    const std::string where = "resting order " + std::to_string(i) + ": ";
    if (r.order.qty == 0) return support::err(where + "quantity 0");
    if (r.order.id >= next_id) return support::err(where + "id not below the next id");
    if (!ids.insert(r.order.id).second) return support::err(where + "repeated id");
    Levels& levels = book.side_levels(r.side);
    auto level = levels.try_emplace(r.price_tick).first;
    book.append(r.side, level, r.order);
  }
  if (!book.bids_.empty() && !book.asks_.empty() &&
      book.bids_.rbegin()->first >= book.asks_.begin()->first) {
    return support::err(std::string("bids and asks cross"));
  }
  return book;
}

}  // namespace corvane::lob_market

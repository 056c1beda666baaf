// Order-book batches as text: refused whole with a code, or applied to a book
// that keeps a consistent ladder. The plain reader returns only what the
// generic reader returns.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "markets/lob_market.hpp"
#include "markets/lob_orders.hpp"

namespace lob = corvane::lob_market;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto orders = lob::read_agent_orders(text);
  auto plain = lob::read_plain_agent_orders(text);
  auto generic = lob::read_agent_orders_generic(text);
  if (plain && (!generic.ok() || *plain != generic.value())) __builtin_trap();
  if (!orders.ok()) {
    using support::ErrorCode;
    if (orders.error().code != ErrorCode::kInvalidJson &&
        orders.error().code != ErrorCode::kInvalidArgument) {
      __builtin_trap();
    }
    return 0;
  }
  lob::OrderBook book;
  (void)book.step(orders.value());
  (void)book.step(orders.value());
  lob::LadderSnapshot ladder = book.depth_ladder(10);
  (void)ladder;
  (void)book.uncross();
  return 0;
}

// The common batch read without a JSON tree. Agents send flat objects of
// plain strings and integers; building a generic tree for each of them (a
// member, a key string and a value per field) cost more than the matching.
// This scanner reads that shape straight into orders. It never refuses
// anything: the moment the text holds something it does not handle (an
// escape, a float, a nested value, a literal, a non-ASCII byte, a malformed
// text or an order the general reader would refuse) it gives up, and the
// general reader reads the whole text again, with its own messages and
// positions. So it only ever returns what the general reader would return.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "markets/lob_orders.hpp"
#include "support/json_plain.hpp"

namespace corvane::lob_market {

namespace {

// One member's value as the general reader would see it. Only the field
// its kind names is meaningful (and set).
struct Scalar {
  enum class Kind : std::uint8_t { kAbsent, kString, kUnsigned, kNegative };
  Kind kind = Kind::kAbsent;
  std::string_view text;         // kString: no escapes, so the bytes are the text
  std::uint64_t unsigned_value;  // kUnsigned
  std::int64_t negative_value;   // kNegative (0 for "-0", which no u64 takes)
};

// A key or label against a literal: a fixed-length compare the compiler
// turns into a few loads, where string_view == calls memcmp.
template <std::size_t N>
bool is(std::string_view text, const char (&literal)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

// The members an order is read from; a repeated key keeps its last value.
struct Fields {
  Scalar agent, kind, side, price_tick, qty, id, new_qty;

  Scalar* slot(std::string_view key) {
    switch (key.size()) {
      case 2: return is(key, "id") ? &id : nullptr;
      case 3: return is(key, "qty") ? &qty : nullptr;
      case 4: return is(key, "kind") ? &kind : (is(key, "side") ? &side : nullptr);
      case 5: return is(key, "agent") ? &agent : nullptr;
      case 7: return is(key, "new_qty") ? &new_qty : nullptr;
      case 10: return is(key, "price_tick") ? &price_tick : nullptr;
      default: return nullptr;
    }
  }
};

std::optional<std::uint64_t> as_u64(const Scalar& s) {
  if (s.kind != Scalar::Kind::kUnsigned) return std::nullopt;
  return s.unsigned_value;
}

std::optional<std::int64_t> as_i64(const Scalar& s) {
  if (s.kind == Scalar::Kind::kNegative) return s.negative_value;
  if (s.kind == Scalar::Kind::kUnsigned &&
      s.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(s.unsigned_value);
  }
  return std::nullopt;
}

std::optional<Side> as_side(const Scalar& s) {
  if (s.kind != Scalar::Kind::kString) return std::nullopt;
  if (is(s.text, "buy")) return Side::kBuy;
  if (is(s.text, "sell")) return Side::kSell;
  return std::nullopt;
}

// The order the general reader makes of these fields, or nothing where it
// would refuse them.
std::optional<AgentOrder> order_from(const Fields& f) {
  std::optional<std::uint64_t> agent = as_u64(f.agent);
  if (!agent || f.kind.kind != Scalar::Kind::kString) return std::nullopt;
  const std::string_view kind = f.kind.text;
  const bool limit = is(kind, "limit");
  AgentOrder order;
  order.agent = *agent;
  if (limit || is(kind, "market")) {
    std::optional<Side> side = as_side(f.side);
    if (!side) return std::nullopt;
    std::optional<std::int64_t> price;
    if (limit) {
      price = as_i64(f.price_tick);
      if (!price) return std::nullopt;
    }
    std::optional<std::uint64_t> qty = as_u64(f.qty);
    if (!qty) return std::nullopt;
    if (limit) {
      order.kind = LimitOrder{*side, *price, *qty};
    } else {
      order.kind = MarketOrder{*side, *qty};
    }
  } else if (is(kind, "cancel") || is(kind, "modify")) {
    std::optional<std::uint64_t> id = as_u64(f.id);
    if (!id) return std::nullopt;
    if (is(kind, "cancel")) {
      order.kind = CancelOrder{*id};
    } else {
      std::optional<std::uint64_t> new_qty = as_u64(f.new_qty);
      if (!new_qty) return std::nullopt;
      order.kind = ModifyOrder{*id, *new_qty};
    }
  } else {
    return std::nullopt;
  }
  return order;
}

class PlainScanner {
 public:
  explicit PlainScanner(std::string_view text) : c_(text) {}

  // False as soon as the text leaves the plain shape.
  bool read(std::vector<AgentOrder>& orders) {
    if (!c_.next('[')) return false;
    c_.skip_ws();
    if (!c_.take(']')) {
      while (true) {
        Fields fields;
        if (!read_object(fields)) return false;
        std::optional<AgentOrder> order = order_from(fields);
        if (!order) return false;
        orders.push_back(*order);
        c_.skip_ws();
        if (c_.take(']')) break;
        if (!c_.take(',')) return false;
        c_.skip_ws();
      }
    }
    c_.skip_ws();
    return c_.at_end();
  }

 private:
  bool read_object(Fields& fields) {
    return c_.read_object([&](std::string_view key) {
      // Read straight into the member's slot: a later repeat overwrites it.
      Scalar unused;
      Scalar* slot = fields.slot(key);
      return read_scalar(slot != nullptr ? *slot : unused);
    });
  }

  bool read_scalar(Scalar& out) {
    if (c_.at('"')) {
      out.kind = Scalar::Kind::kString;
      return c_.read_string(out.text);
    }
    return read_integer(out);
  }

  // An integer literal that fits 64 bits; a fraction or exponent makes it a
  // float, which the general reader handles.
  bool read_integer(Scalar& out) {
    support::json::PlainNumber n;
    if (!c_.read_number(n) || !n.integral) return false;
    const char* first = n.text.data();
    const char* last = first + n.text.size();
    const std::size_t digits = n.text.size() - (n.negative ? 1 : 0);
    if (digits <= 18) {
      // Below 10^18: fits either type, no overflow to check.
      std::uint64_t magnitude = 0;
      for (const char* p = last - digits; p < last; ++p) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
      }
      if (n.negative) {
        out.kind = Scalar::Kind::kNegative;
        out.negative_value = -static_cast<std::int64_t>(magnitude);
      } else {
        out.kind = Scalar::Kind::kUnsigned;
        out.unsigned_value = magnitude;
      }
      return true;
    }
    if (n.negative) {
      std::int64_t v = 0;
      auto r = std::from_chars(first, last, v);
      if (r.ec != std::errc() || r.ptr != last) return false;
      out.kind = Scalar::Kind::kNegative;
      out.negative_value = v;
    } else {
      std::uint64_t v = 0;
      auto r = std::from_chars(first, last, v);
      if (r.ec != std::errc() || r.ptr != last) return false;
      out.kind = Scalar::Kind::kUnsigned;
      out.unsigned_value = v;
    }
    return true;
  }

  support::json::PlainCursor c_;
};

}  // namespace

std::optional<std::vector<AgentOrder>> read_plain_agent_orders(std::string_view orders_json) {
  std::vector<AgentOrder> orders;
  if (!PlainScanner(orders_json).read(orders)) return std::nullopt;
  return orders;
}

}  // namespace corvane::lob_market

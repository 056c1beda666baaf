// The common decision read without a JSON tree. Building a generic tree for
// every decision (a member, a key string and a value per field, then binding
// the fields) cost more than the step it feeds. This scanner reads the object
// form with plain strings and numbers straight into a Decision. It never
// refuses anything: the moment the text holds something it does not handle
// (an escape, a non-ASCII byte, the array form, an object-form action, a
// literal other than a null cost, an unknown, repeated or missing field, a
// number out of range, malformed text) it gives up, and the general reader
// reads the text again, with its own messages and positions. So it only ever
// returns what the general reader would return.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/decision.hpp"
#include "support/json_plain.hpp"

namespace talmoor_protocol::detail {

namespace {

using support::json::PlainCursor;
using support::json::PlainNumber;

bool read_f64(PlainCursor& c, double& out) {
  PlainNumber n;
  if (!c.read_number(n)) return false;
  const std::optional<double> value = support::json::plain_f64(n);
  if (!value) return false;
  out = *value;
  return true;
}

bool read_u64(PlainCursor& c, std::uint64_t& out) {
  PlainNumber n;
  if (!c.read_number(n)) return false;
  const std::optional<std::uint64_t> value = support::json::plain_u64(n);
  if (!value) return false;
  out = *value;
  return true;
}

bool read_text(PlainCursor& c, std::string& out) {
  std::string_view text;
  if (!c.read_string(text)) return false;
  out.assign(text);
  return true;
}

bool read_action(PlainCursor& c, Action& out) {
  std::string_view label;
  if (!c.read_string(label)) return false;
  for (Action action : {Action::kBuy, Action::kSell, Action::kHold, Action::kClose}) {
    if (action_label(action) == label) {
      out = action;
      return true;
    }
  }
  return false;
}

// Each field at most once; a repeat is the general reader's error.
bool first_time(bool& seen) {
  if (seen) return false;
  seen = true;
  return true;
}

bool read_order(PlainCursor& c, Order& order) {
  bool symbol = false, action = false, weight = false, confidence = false, rationale = false;
  const bool plain = c.read_object([&](std::string_view key) {
    if (key == "symbol") return first_time(symbol) && read_text(c, order.symbol);
    if (key == "action") return first_time(action) && read_action(c, order.action);
    if (key == "target_weight") return first_time(weight) && read_f64(c, order.target_weight);
    if (key == "confidence") return first_time(confidence) && read_f64(c, order.confidence);
    if (key == "rationale") return first_time(rationale) && read_text(c, order.rationale);
    return false;
  });
  return plain && symbol && action && weight;
}

bool read_orders(PlainCursor& c, std::vector<Order>& orders) {
  if (!c.take('[')) return false;
  c.skip_ws();
  if (c.take(']')) return true;
  while (true) {
    if (!read_order(c, orders.emplace_back())) return false;
    c.skip_ws();
    if (c.take(']')) return true;
    if (!c.take(',')) return false;
  }
}

bool read_cost(PlainCursor& c, std::optional<DecisionCost>& out) {
  // A null cost means "not reported", like an absent key.
  if (c.take_literal("null")) return true;
  DecisionCost cost;
  bool usd = false, in = false, out_tokens = false, reasoning = false;
  const bool plain = c.read_object([&](std::string_view key) {
    if (key == "cost_usd") return first_time(usd) && read_f64(c, cost.cost_usd);
    if (key == "tokens_in") return first_time(in) && read_u64(c, cost.tokens_in);
    if (key == "tokens_out") return first_time(out_tokens) && read_u64(c, cost.tokens_out);
    if (key == "reasoning_tokens") {
      return first_time(reasoning) && read_u64(c, cost.reasoning_tokens);
    }
    return false;
  });
  if (!plain) return false;
  out = cost;
  return true;
}

// One decision object at the cursor.
bool read_decision_object(PlainCursor& c, Decision& decision) {
  bool orders = false, reasoning = false, cost = false;
  const bool plain = c.read_object([&](std::string_view key) {
    if (key == "orders") return first_time(orders) && read_orders(c, decision.orders);
    if (key == "reasoning") return first_time(reasoning) && read_text(c, decision.reasoning);
    if (key == "cost") return first_time(cost) && read_cost(c, decision.cost);
    return false;
  });
  return plain && orders;
}

}  // namespace

std::optional<Decision> read_plain_decision(std::string_view text) {
  PlainCursor c(text);
  Decision decision;
  if (!read_decision_object(c, decision)) return std::nullopt;
  c.skip_ws();
  if (!c.at_end()) return std::nullopt;
  return decision;
}

std::optional<std::vector<Decision>> read_plain_decision_array(std::string_view text) {
  PlainCursor c(text);
  std::vector<Decision> decisions;
  if (!c.next('[')) return std::nullopt;
  c.skip_ws();
  if (!c.take(']')) {
    while (true) {
      if (!read_decision_object(c, decisions.emplace_back())) return std::nullopt;
      c.skip_ws();
      if (c.take(']')) break;
      if (!c.take(',')) return std::nullopt;
    }
  }
  c.skip_ws();
  if (!c.at_end()) return std::nullopt;
  return decisions;
}

}  // namespace talmoor_protocol::detail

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

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/decision.hpp"
#include "support/json_plain.hpp"
#include "support/thread_pool.hpp"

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

namespace {

// Where a run of a batch's elements starts: the array's '[' for the first
// run, else an element's first byte.
struct Run {
  std::size_t start = 0;
  std::vector<Decision> decisions;
  bool ok = false;  // read cleanly up to the next run's start, or to the end
};

// Reads a run's elements until the cursor lands on `stop` between two
// elements (the next run's start), or, for the last run (`stop` = npos), to
// the closing bracket and the end of the text.
void read_run(std::string_view text, Run& run, std::size_t stop) {
  PlainCursor c(text, run.start);
  if (run.start == 0) {
    if (!c.next('[')) return;
    c.skip_ws();
    if (c.take(']')) {
      c.skip_ws();
      run.ok = stop == std::string_view::npos && c.at_end();
      return;
    }
  }
  while (true) {
    if (!read_decision_object(c, run.decisions.emplace_back())) return;
    c.skip_ws();
    if (c.take(']')) break;
    if (!c.take(',')) return;
    c.skip_ws();
    if (c.position() == stop) {
      run.ok = true;
      return;
    }
    if (c.position() > stop) return;  // the guess was not an element's start
  }
  c.skip_ws();
  run.ok = stop == std::string_view::npos && c.at_end();
}

bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A guess at where an element starts at or after `from`: a '{' right after a
// comma whose first key is one only a decision has (an order's or a cost's
// braces follow commas too). Inside a string it is wrong, which the run
// before it then finds out.
std::size_t element_start_after(std::string_view text, std::size_t from) {
  for (std::size_t i = text.find('{', from); i != std::string_view::npos;
       i = text.find('{', i + 1)) {
    std::size_t before = i;
    while (before > 0 && is_json_space(text[before - 1])) --before;
    if (before == 0 || text[before - 1] != ',') continue;
    std::size_t key = i + 1;
    while (key < text.size() && is_json_space(text[key])) ++key;
    const std::string_view rest = text.substr(key);
    for (std::string_view first_key : {"\"orders\"", "\"reasoning\"", "\"cost\""}) {
      if (rest.starts_with(first_key)) return i;
    }
  }
  return std::string_view::npos;
}

// Below this a batch is read in one run: the split costs more than it saves.
constexpr std::size_t kBytesPerRun = 2048;

// A large batch cut into runs at guessed element starts, read on the pool.
// The result stands only if every run read cleanly and landed exactly on the
// next run's start, which makes each guess an element's true start; then the
// runs hold what one pass would have read. Nothing otherwise.
std::optional<std::vector<Decision>> read_in_runs(std::string_view text, std::size_t runs) {
  std::vector<Run> parts(1);
  for (std::size_t k = 1; k < runs; ++k) {
    const std::size_t from = std::max(parts.back().start + 1, text.size() * k / runs);
    const std::size_t start = element_start_after(text, from);
    if (start == std::string_view::npos) break;
    parts.emplace_back().start = start;
  }
  if (parts.size() < 2) return std::nullopt;
  support::thread_pool::parallel_for(parts.size(), [&](std::size_t k) {
    const std::size_t stop = k + 1 < parts.size() ? parts[k + 1].start : std::string_view::npos;
    read_run(text, parts[k], stop);
  });
  if (!std::all_of(parts.begin(), parts.end(), [](const Run& r) { return r.ok; })) {
    return std::nullopt;
  }
  std::vector<Decision> decisions = std::move(parts[0].decisions);
  for (std::size_t k = 1; k < parts.size(); ++k) {
    std::move(parts[k].decisions.begin(), parts[k].decisions.end(), std::back_inserter(decisions));
  }
  return decisions;
}

}  // namespace

std::optional<std::vector<Decision>> read_plain_decision_array(std::string_view text) {
  std::size_t runs = text.size() / kBytesPerRun;
  if (runs > 1) runs = std::min(runs, support::thread_pool::max_threads());
  if (runs > 1) {
    if (auto decisions = read_in_runs(text, runs)) return decisions;
  }
  Run whole;
  read_run(text, whole, std::string_view::npos);
  if (!whole.ok) return std::nullopt;
  return std::move(whole.decisions);
}

}  // namespace talmoor_protocol::detail

#include "protocol/decision.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

#include "support/json_fields.hpp"
#include "support/thread_pool.hpp"

namespace talmoor_protocol {

namespace json = support::json;
using support::err;
using support::Result;

namespace {

constexpr std::array<std::string_view, 4> kActionLabels = {"buy", "sell", "hold", "close"};

constexpr std::array<json::FieldSpec, 3> kDecisionFields = {{
    {"orders", true},
    {"reasoning", false},
    {"cost", false},
}};
constexpr json::RecordSpec kDecisionSpec{"Decision", kDecisionFields};

constexpr std::array<json::FieldSpec, 5> kOrderFields = {{
    {"symbol", true},
    {"action", true},
    {"target_weight", true},
    {"confidence", false},
    {"rationale", false},
}};
constexpr json::RecordSpec kOrderSpec{"Order", kOrderFields};

constexpr std::array<json::FieldSpec, 4> kCostFields = {{
    {"cost_usd", false},
    {"tokens_in", false},
    {"tokens_out", false},
    {"reasoning_tokens", false},
}};
constexpr json::RecordSpec kCostSpec{"DecisionCost", kCostFields};

// Reads an optional field into `out` when present; the first error wins.
template <class T, class ReadFn>
bool read_optional(const json::Value* slot, ReadFn read, T& out, ReadError& error) {
  if (slot == nullptr) return true;
  auto r = read(*slot);
  if (!r.ok()) {
    error = std::move(r.error());
    return false;
  }
  out = std::move(r.value());
  return true;
}

Result<Action, ReadError> read_action(const json::Value& v) {
  auto index = json::read_label(v, kActionLabels, /*allow_object_form=*/true);
  if (!index.ok()) return err(std::move(index.error()));
  return static_cast<Action>(index.value());
}

Result<DecisionCost, ReadError> read_cost(const json::Value& v) {
  auto slots = json::bind_record(v, kCostSpec);
  if (!slots.ok()) return err(std::move(slots.error()));
  const json::FieldSlots& s = slots.value();
  DecisionCost cost;
  ReadError error;
  if (!read_optional(s[0], json::read_f64, cost.cost_usd, error) ||
      !read_optional(s[1], json::read_u64, cost.tokens_in, error) ||
      !read_optional(s[2], json::read_u64, cost.tokens_out, error) ||
      !read_optional(s[3], json::read_u64, cost.reasoning_tokens, error)) {
    return err(std::move(error));
  }
  return cost;
}

Result<Order, ReadError> read_order(const json::Value& v) {
  auto slots = json::bind_record(v, kOrderSpec);
  if (!slots.ok()) return err(std::move(slots.error()));
  const json::FieldSlots& s = slots.value();
  Order order;
  ReadError error;
  if (!read_optional(s[0], json::read_string, order.symbol, error) ||
      !read_optional(s[1], read_action, order.action, error) ||
      !read_optional(s[2], json::read_f64, order.target_weight, error) ||
      !read_optional(s[3], json::read_f64, order.confidence, error) ||
      !read_optional(s[4], json::read_string, order.rationale, error)) {
    return err(std::move(error));
  }
  return order;
}

Result<std::vector<Order>, ReadError> read_orders(const json::Value& v) {
  auto array = json::read_array(v);
  if (!array.ok()) return err(std::move(array.error()));
  std::vector<Order> orders;
  orders.reserve(v.items.size());
  for (const json::Value& item : v.items) {
    auto order = read_order(item);
    if (!order.ok()) return err(std::move(order.error()));
    orders.push_back(std::move(order.value()));
  }
  return orders;
}

}  // namespace

std::string_view action_label(Action action) {
  return kActionLabels[static_cast<std::size_t>(action)];
}

Result<Decision, ReadError> read_decision_value(const json::Value& value) {
  auto slots = json::bind_record(value, kDecisionSpec);
  if (!slots.ok()) return err(std::move(slots.error()));
  const json::FieldSlots& s = slots.value();
  Decision decision;
  ReadError error;
  if (!read_optional(s[0], read_orders, decision.orders, error) ||
      !read_optional(s[1], json::read_string, decision.reasoning, error)) {
    return err(std::move(error));
  }
  // A JSON null cost means "not reported", like an absent key.
  if (s[2] != nullptr && s[2]->kind != json::Kind::kNull) {
    auto cost = read_cost(*s[2]);
    if (!cost.ok()) return err(std::move(cost.error()));
    decision.cost = cost.value();
  }
  return decision;
}

Result<Decision, ReadError> read_decision(std::string_view text) {
  if (std::optional<Decision> plain = detail::read_plain_decision(text)) return std::move(*plain);
  auto parsed = json::parse(text);
  if (!parsed.ok()) return err(std::move(parsed.error()));
  return read_decision_value(parsed.value());
}

namespace {

bool is_json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_ws(std::string_view text) {
  while (!text.empty() && is_json_ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_json_ws(text.back())) text.remove_suffix(1);
  return text;
}

// Well below the reader's nesting limit, so that an element read on its own
// can never pass or fail that limit differently from the same element read
// inside the array.
constexpr int kSplitMaxDepth = json::kMaxDepth / 2;

// The texts of a JSON array's elements, found by a quick pass that tracks
// only strings and nesting. Nothing is checked here: each element is read by
// the full reader, and any text this pass cannot split cleanly gets none.
std::optional<std::vector<std::string_view>> split_array(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto skip_ws = [&] {
    while (i < n && is_json_ws(text[i])) ++i;
  };
  skip_ws();
  if (i == n || text[i] != '[') return std::nullopt;
  ++i;
  std::vector<std::string_view> elements;
  skip_ws();
  if (i < n && text[i] == ']') {
    ++i;
    skip_ws();
    if (i != n) return std::nullopt;
    return elements;
  }
  std::size_t start = i;
  int depth = 0;
  for (; i < n; ++i) {
    const char c = text[i];
    if (c == '"') {
      // The closing quote is the first one preceded by an even number of
      // backslashes; memchr finds the candidates fast.
      for (;;) {
        const void* quote = std::memchr(text.data() + i + 1, '"', n - i - 1);
        if (quote == nullptr) return std::nullopt;
        i = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
        std::size_t backslashes = 0;
        while (text[i - 1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 0) break;
      }
    } else if (c == '{' || c == '[') {
      if (++depth > kSplitMaxDepth) return std::nullopt;
    } else if (c == '}' || c == ']') {
      if (depth > 0) {
        --depth;
        continue;
      }
      if (c != ']') return std::nullopt;
      elements.push_back(trim_ws(text.substr(start, i - start)));
      ++i;
      skip_ws();
      if (i != n) return std::nullopt;
      return elements;
    } else if (c == ',' && depth == 0) {
      elements.push_back(trim_ws(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  return std::nullopt;
}

// A batch this small is read faster on one thread than handed out.
constexpr std::size_t kParallelReadBytes = 2048;

// One element on its own, by the plain reader where it can.
bool read_element(std::string_view element, Decision& out) {
  if (std::optional<Decision> plain = detail::read_plain_decision(element)) {
    out = std::move(*plain);
    return true;
  }
  auto parsed = json::parse(element);
  if (!parsed.ok()) return false;
  auto decision = read_decision_value(parsed.value());
  if (!decision.ok()) return false;
  out = std::move(decision.value());
  return true;
}

// Reads the elements (on the pool when the text is large); none when any of
// them fails to read, so that the caller's full reader reports the error
// exactly as always.
std::optional<std::vector<Decision>> read_elements(const std::vector<std::string_view>& elements,
                                                   std::size_t text_size) {
  std::vector<Decision> decisions(elements.size());
  if (text_size < kParallelReadBytes) {
    for (std::size_t k = 0; k < elements.size(); ++k) {
      if (!read_element(elements[k], decisions[k])) return std::nullopt;
    }
    return decisions;
  }
  std::atomic<bool> failed{false};
  support::thread_pool::parallel_for(elements.size(), [&](std::size_t k) {
    if (!read_element(elements[k], decisions[k])) failed.store(true, std::memory_order_relaxed);
  });
  if (failed.load()) return std::nullopt;
  return decisions;
}

}  // namespace

Result<std::vector<Decision>, ReadError> read_decision_array(std::string_view text) {
  if (auto plain = detail::read_plain_decision_array(text)) return std::move(*plain);
  return detail::read_decision_array_by_elements(text);
}

namespace detail {

// The elements are read by the same reader as in the whole text, so a batch
// that reads cleanly this way reads to the same decisions; anything else
// takes the whole-text path, which alone says what is wrong and where.
Result<std::vector<Decision>, ReadError> read_decision_array_by_elements(std::string_view text) {
  if (auto elements = split_array(text)) {
    if (auto decisions = read_elements(*elements, text.size())) return std::move(*decisions);
  }
  return read_decision_array_whole(text);
}

Result<std::vector<Decision>, ReadError> read_decision_array_whole(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return err(std::move(parsed.error()));
  const json::Value& root = parsed.value();
  auto array = json::read_array(root);
  if (!array.ok()) return err(std::move(array.error()));
  std::vector<Decision> decisions;
  decisions.reserve(root.items.size());
  for (const json::Value& item : root.items) {
    auto decision = read_decision_value(item);
    if (!decision.ok()) return err(std::move(decision.error()));
    decisions.push_back(std::move(decision.value()));
  }
  return decisions;
}

}  // namespace detail

}  // namespace talmoor_protocol

/*
 * Tests the decision reader. read_decision turns JSON text into a Decision with orders, reasoning
 * and an optional cost. The text may be an object keyed by field names or a positional array.
 * Missing fields take defaults, and a refusal's display ends with the line and column where
 * reading stopped. For batches, the whole-text reader, the element-by-element reader, the public
 * read_decision_array and the plain reader (which may decline any text) must give equal values and
 * identical error text. Random texts from a fixed SplitMix64 seed check the plain reader, bit for
 * bit, against parsing followed by read_decision_value.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "corrupt_text.hpp"
#include "protocol/decision.hpp"

namespace {

using talmoor_protocol::Action;
using talmoor_protocol::Decision;
using talmoor_protocol::DecisionCost;
using talmoor_protocol::Order;
using talmoor_protocol::read_decision;
using talmoor_protocol::read_decision_array;

// Expects success and records a non-fatal failure naming the text and its error. On failure it
// returns a default Decision, so the caller's field checks still run and fail visibly instead of
// touching an error result.
Decision read_ok(const std::string& text) {
  auto r = read_decision(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().display());
  return r.ok() ? r.value() : Decision{};
}

// With only the orders key present, reasoning defaults to empty and cost to absent.
TEST(ProtocolDecision, EmptyOrdersIsAHoldWithDefaults) {
  Decision d = read_ok(R"({"orders":[]})");
  EXPECT_TRUE(d.orders.empty());
  EXPECT_EQ(d.reasoning, "");
  EXPECT_FALSE(d.cost.has_value());
}

// The first two orders use a plain string action, and the last uses the tagged-object form
// {"close":null}. An integer weight such as 1 reads as 1.0, and the weight 1000000 is accepted.
TEST(ProtocolDecision, OrderDefaultsAndEveryActionLabel) {
  Decision d = read_ok(
      R"({"orders":[{"symbol":"A","action":"buy","target_weight":1},)"
      R"({"symbol":"B","action":"sell","target_weight":-0.5,"confidence":7.0,"rationale":"r"},)"
      R"({"symbol":"C","action":"hold","target_weight":0.0},)"
      R"({"symbol":"D","action":{"close":null},"target_weight":1000000}]})");
  ASSERT_EQ(d.orders.size(), 4u);
  // Order fields are symbol, action, target_weight, confidence, rationale. An omitted confidence
  // reads as 0.5 and an omitted rationale as empty. The given confidence 7.0 in the next order is
  // kept as written.
  EXPECT_EQ(d.orders[0], (Order{"A", Action::kBuy, 1.0, 0.5, ""}));
  EXPECT_EQ(d.orders[1], (Order{"B", Action::kSell, -0.5, 7.0, "r"}));
  EXPECT_EQ(d.orders[2], (Order{"C", Action::kHold, 0.0, 0.5, ""}));
  EXPECT_EQ(d.orders[3], (Order{"D", Action::kClose, 1000000.0, 0.5, ""}));
  EXPECT_EQ(talmoor_protocol::action_label(Action::kClose), "close");
}

TEST(ProtocolDecision, CostNullIsAbsentAndEmptyCostIsZeros) {
  // A null cost means absent, while an empty cost object means every cost field at zero. The third
  // text puts cost before orders, and tokens_in holds the largest u64 value exactly.
  EXPECT_FALSE(read_ok(R"({"orders":[],"cost":null})").cost.has_value());
  EXPECT_EQ(read_ok(R"({"orders":[],"cost":{}})").cost, DecisionCost{});
  EXPECT_EQ(read_ok(R"({"cost":{"cost_usd":2,"tokens_in":18446744073709551615,)"
                    R"("tokens_out":3,"reasoning_tokens":1},"orders":[]})")
                .cost,
            (DecisionCost{2.0, 18446744073709551615ull, 3, 1}));
}

// Positional forms are [orders, reasoning] or [orders, reasoning, cost]. A positional order is
// [symbol, action, target_weight, confidence] with rationale defaulting to empty. A positional
// cost [0.5, 10] leaves tokens_out and reasoning_tokens at zero.
TEST(ProtocolDecision, PositionalForms) {
  Decision d = read_ok(R"([[], "why"])");
  EXPECT_TRUE(d.orders.empty());
  EXPECT_EQ(d.reasoning, "why");
  Decision e = read_ok(R"([[["A","sell",0.25,0.9]], "", [0.5, 10]])");
  ASSERT_EQ(e.orders.size(), 1u);
  EXPECT_EQ(e.orders[0], (Order{"A", Action::kSell, 0.25, 0.9, ""}));
  EXPECT_EQ(e.cost, (DecisionCost{0.5, 10, 0, 0}));
}

TEST(ProtocolDecision, RefusalsCarryTheReaderTextAndPosition) {
  struct Case {
    const char* text;
    const char* display;
  };
  const Case cases[] = {
      {"{\"orders\":[],\n \"reasoning\":\"a\",\"reasoning\":\"b\"}",
       "duplicate field `reasoning` at line 2 column 18"},
      {R"({"orders":[{"symbol":"A","action":{"buy":null,"sell":null},"target_weight":0}]})",
       "expected an object with exactly one key at line 1 column 35"},
      {R"({"orders":[{"symbol":"A","action":{"Buy":null},"target_weight":0}]})",
       "unknown variant `Buy`, expected one of `buy`, `sell`, `hold`, `close` at line 1 column 36"},
      {R"({"orders":[],"cost":{"tokens_in":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 34"},
      {R"([[],"",{},0])",
       "invalid length 4, expected struct Decision with 3 elements at line 1 column 11"},
      {R"("hold")", "invalid type: string \"hold\", expected struct Decision at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto r = read_decision(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().display(), c.display) << c.text;
  }
}

// Object and positional elements mix in one batch and keep their order. The missing-field error is
// placed in the whole text: column 17 is the closing brace of the second element {}. A top-level
// object is refused as a map where a sequence was expected.
TEST(ProtocolDecision, ArrayOfDecisionsKeepsOrderAndStopsAtFirstError) {
  auto batch = read_decision_array(R"([{"orders":[]},[[],"second"]])");
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch.value().size(), 2u);
  EXPECT_EQ(batch.value()[1].reasoning, "second");
  auto bad = read_decision_array(R"([{"orders":[]},{}])");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "missing field `orders` at line 1 column 17");
  auto not_array = read_decision_array("{}");
  ASSERT_FALSE(not_array.ok());
  EXPECT_EQ(not_array.error().display(),
            "invalid type: map, expected a sequence at line 1 column 1");
}

// A batch is read in one plain pass, element by element on the pool, or as
// one text; they must agree on every input, valid or not, down to the error's
// position (the plain pass only ever gives up).
TEST(ProtocolDecision, ElementReaderAgreesWithWholeTextReader) {
  // Seventy nested brackets used as a positional cost, so both readers must treat deep nesting
  // alike.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  // Each text targets a splitting hazard. Among them are brackets, commas and escaped quotes
  // inside strings; whitespace around elements; missing, leading and trailing commas; trailing
  // garbage; a missing and a duplicate field; and an unterminated string or array. Others are two
  // top-level arrays, a raw non-ASCII byte in a string, a batch of empty positional arrays, and an
  // empty batch.
  const std::vector<std::string> texts = {
      R"([{"orders":[{"symbol":"A,]","action":"buy","target_weight":0.5}],"reasoning":"a],[\"b,{\\"},[[],"x"]])",
      "\n[ {\"orders\":[]} ,\t{\"orders\":[]} ]\r\n",
      R"([{"orders":[]} {"orders":[]}])",
      R"([{"orders":[]},])",
      R"([,{"orders":[]}])",
      R"([{"orders":[]},{"orders":[]}] x)",
      R"([{"orders":[]},{}])",
      R"([{"orders":[]},{"orders":[],"orders":[]}])",
      R"([{"orders":[]},"abc)",
      R"([{"orders":[]},{"orders":[]})",
      R"([{"orders":[]}],[{"orders":[]}])",
      "[{\"orders\":[]},[[]," + deep + "]]",
      "[{\"orders\":[]},\"\xff\"]",
      R"([[],[]])",
      "[]",
  };
  for (const std::string& text : texts) {
    auto whole = talmoor_protocol::detail::read_decision_array_whole(text);
    auto by_elements = talmoor_protocol::detail::read_decision_array_by_elements(text);
    // Success must match, and on failure the whole display, position included, must match.
    ASSERT_EQ(whole.ok(), by_elements.ok()) << text;
    if (whole.ok()) {
      EXPECT_EQ(whole.value(), by_elements.value()) << text;
    } else {
      EXPECT_EQ(whole.error().display(), by_elements.error().display()) << text;
    }
    // The plain reader returns an optional. A value obliges the whole reader to have succeeded
    // with an equal batch, and declining is never checked.
    if (auto plain = talmoor_protocol::detail::read_plain_decision_array(text)) {
      ASSERT_TRUE(whole.ok()) << text;
      EXPECT_EQ(whole.value(), *plain) << text;
    }
  }
}

// Equal down to the bits of every number (== takes -0.0 for 0.0).
bool same_bits(const Decision& a, const Decision& b) {
  // Once == holds, both sides have the same number of orders and the same cost presence, so the
  // loop may index b by a's size and dereference b.cost. Example: a weight of -0.0 against 0.0
  // passes == but differs in the sign bit, so this returns false.
  if (!(a == b)) return false;
  auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  for (std::size_t i = 0; i < a.orders.size(); ++i) {
    if (bits(a.orders[i].target_weight) != bits(b.orders[i].target_weight) ||
        bits(a.orders[i].confidence) != bits(b.orders[i].confidence)) {
      return false;
    }
  }
  return !a.cost || bits(a.cost->cost_usd) == bits(b.cost->cost_usd);
}

// The plain reader may give up on anything, but whatever it returns must be
// what the general reader returns. Returns whether it took the text.
bool expect_plain_agrees(const std::string& text) {
  // A declined text is not compared and is not counted as taken.
  auto plain = talmoor_protocol::detail::read_plain_decision(text);
  if (!plain) return false;
  // The general path parses first and then reads the parsed value. A parse failure is carried as
  // the same Result type, so a text the plain reader took but the parser rejects still fails the
  // next check.
  auto parsed = support::json::parse(text);
  auto general = parsed.ok() ? talmoor_protocol::read_decision_value(parsed.value())
                             : support::Result<Decision, support::json::ReadError>(
                                   support::err(parsed.error()));
  EXPECT_TRUE(general.ok()) << text;
  if (general.ok()) {
    EXPECT_TRUE(same_bits(*plain, general.value())) << text;
  }
  // Returns true whenever the plain reader took the text, even if a check above failed; failures
  // are recorded separately.
  return true;
}

// These shapes must be accepted. One is compact; one has whitespace around every token with a null
// cost; one has reversed field order, an integer confidence, a "-0" weight and an exponent.
// same_bits makes the "-0" weight stay negative zero.
TEST(ProtocolDecision, PlainReaderTakesTheUsualShapes) {
  for (const char* text : {
           R"({"orders":[{"symbol":"SYM00","action":"buy","target_weight":0.8}]})",
           R"( { "orders" : [ ] , "reasoning" : "flat" , "cost" : null } )",
           R"({"cost":{"cost_usd":0.25,"tokens_in":10,"tokens_out":3,"reasoning_tokens":1},)"
           R"("orders":[{"rationale":"r","confidence":1,"target_weight":-0,"action":"close",)"
           R"("symbol":"A"},{"symbol":"B","action":"sell","target_weight":-1.5e-3}]})",
       }) {
    EXPECT_TRUE(expect_plain_agrees(text)) << text;
  }
}

TEST(ProtocolDecision, PlainReaderAgreesWithTheGeneralReaderOnRandomTexts) {
  // Replacement values for disturbed members. They cover leading zeros, a trailing dot, exponent
  // under- and overflow, integers at and past 64-bit limits, an escaped string, raw bytes inside
  // strings, an unterminated string, and wrong types.
  const std::vector<std::string> odd_values = {
      "0", "-0", "-0.0", "1", "-3", "01", "1.", "2e1", "1E+2", "-1e-400", "1e400",
      "18446744073709551615", "18446744073709551616", "-9223372036854775809", "0.1e", "-",
      "\"buy\"", "\"b\\u0075y\"", "\"\"", "\"\x7f\"", "\"\xc3\xa9\"", "\"x", "null",
      "true", "[]", "{}", "{\"buy\":null}", "[\"A\",\"buy\",0.5]", "{\"cost_usd\":1}"};
  // Four of the seven entries are empty, so most positions get no whitespace.
  const std::vector<std::string> gaps = {"", "", "", "", " ", "\n", "\t\r"};
  const std::vector<std::string> actions = {"buy", "sell", "hold", "close", "Buy"};
  const std::vector<std::string> stray_keys = {"x", "order", "symbol", "cost", "orders",
                                               "tokens_in", "target_weight"};
  // A fixed seed, so every run generates the same 4000 texts.
  support::SplitMix64 rng(7);
  auto pick = [&](const std::vector<std::string>& from) -> const std::string& {
    return from[rng.next() % from.size()];
  };
  auto number = [&] {
    // An integer in [-1000, 1000] divided by 400, printed with six decimals. For example, 1 gives
    // 0.0025 and is written "0.002500", and -1000 gives "-2.500000".
    const double x = static_cast<double>(static_cast<int>(rng.next() % 2001) - 1000) / 400.0;
    return std::to_string(x);
  };
  using Members = std::vector<std::pair<std::string, std::string>>;
  // Each value is replaced with chance 1/15. A stray member is added with chance 1/6 and may
  // duplicate a real key such as "orders" or "symbol". One member is removed with chance 1/12.
  // Finally a Fisher–Yates shuffle reorders the members, so field order varies.
  auto disturb = [&](Members& members) {
    for (auto& member : members) {
      if (rng.next() % 15 == 0) member.second = pick(odd_values);
    }
    if (rng.next() % 6 == 0) members.push_back({pick(stray_keys), pick(odd_values)});
    if (!members.empty() && rng.next() % 12 == 0) {
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(rng.next() % members.size()));
    }
    for (std::size_t i = members.size(); i > 1; --i) {
      std::swap(members[i - 1], members[rng.next() % i]);
    }
  };
  // Writes the members as an object with random whitespace before the key, around the colon and
  // after the value.
  auto object = [&](const Members& members) {
    std::string text = "{";
    for (std::size_t j = 0; j < members.size(); ++j) {
      if (j > 0) text += ",";
      text += pick(gaps) + "\"" + members[j].first + "\"" + pick(gaps) + ":" + pick(gaps) +
              members[j].second + pick(gaps);
    }
    return text + "}";
  };
  int taken = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string orders = "[";
    // Zero to three orders. n_orders counts generated orders even if disturb later replaces or
    // removes the decision's orders member.
    const int n_orders = static_cast<int>(rng.next() % 4);
    for (int k = 0; k < n_orders; ++k) {
      Members order = {{"symbol", "\"SYM0" + std::to_string(rng.next() % 3) + "\""},
                       {"action", "\"" + pick(actions) + "\""},
                       {"target_weight", number()}};
      if (rng.next() % 3 == 0) order.push_back({"confidence", number()});
      if (rng.next() % 3 == 0) order.push_back({"rationale", "\"why, not {how}\""});
      disturb(order);
      orders += (k > 0 ? "," : "") + pick(gaps) + object(order);
    }
    // The orders value is the raw array text, so a disturbance can replace the whole array with an
    // odd value.
    Members decision = {{"orders", orders + "]"}};
    if (rng.next() % 3 == 0) decision.push_back({"reasoning", "\"because\""});
    if (rng.next() % 3 == 0) {
      Members cost = {{"cost_usd", number()}, {"tokens_in", std::to_string(rng.next() % 99)}};
      if (rng.next() % 2 == 0) cost.push_back({"reasoning_tokens", "4"});
      disturb(cost);
      // When present, cost is null a quarter of the time.
      decision.push_back({"cost", rng.next() % 4 == 0 ? "null" : object(cost)});
    }
    disturb(decision);
    std::string text = pick(gaps) + object(decision) + pick(gaps);
    corrupt_sometimes(text, rng);
    // Counts only texts the plain reader took that were built with at least one order.
    if (expect_plain_agrees(text) && n_orders > 0) ++taken;
  }
  // The comparison means something only if the plain reader took real decisions.
  EXPECT_GT(taken, 400);
}

// A large batch is read in runs that start at guessed element starts; a
// guess at an order's braces or inside a string must be caught, and a batch
// broken anywhere must read as the whole text does.
TEST(ProtocolDecision, SplitBatchReadsAsTheWholeText) {
  // The reasoning string holds text that looks like element starts, with escaped quotes, to catch
  // a guessed start inside a string.
  const std::string escaped = R"({"orders": [], "reasoning": "x, {\"orders\": [], {\"cost\": null"})";
  // Nested order braces plus a reasoning string with braces and commas, including an unbalanced
  // "{".
  const std::string orders = R"({"orders": [{"symbol": "A", "action": "buy", "target_weight": 0.5}, )"
                             R"({"symbol": "B", "action": "sell", "target_weight": -0.25}], )"
                             R"("reasoning": "x, {y}, {", "cost": null})";
  const std::string plain = R"({"orders":[{"symbol":"SYM00","action":"buy","target_weight":0.8}]})";
  // Builds 150 elements by cycling through the list, joined with the given separator.
  auto batch = [](const std::vector<std::string>& cycle, const std::string& separator) {
    std::string text = "[";
    for (std::size_t i = 0; i < 150; ++i) {
      if (i != 0) text += separator;
      text += cycle[i % cycle.size()];
    }
    return text + "]";
  };
  // The batches are alternating orders and plain elements with ", " separators, orders-only
  // elements with a newline and indent, and plain, escaped, plain with bare commas.
  std::vector<std::string> texts = {batch({orders, plain}, ", "), batch({orders}, ",\n  "),
                                    batch({plain, escaped, plain}, ",")};
  // Each copy of the first batch loses one byte. Cut 1 removes the first element's opening brace.
  // A cut past the end is clamped to size - 2, which removes the last element's closing brace and
  // keeps the final ']'.
  for (std::size_t cut : {std::size_t{1}, std::size_t{3000}, std::size_t{6000}, std::size_t{9000}}) {
    std::string broken = texts[0];
    broken.erase(std::min(cut, broken.size() - 2), 1);
    texts.push_back(broken);
  }
  for (const std::string& text : texts) {
    // Every text must stay above 4096 bytes, including the ones with a byte removed.
    ASSERT_GT(text.size(), 4096u);
    auto whole = talmoor_protocol::detail::read_decision_array_whole(text);
    auto read = read_decision_array(text);
    ASSERT_EQ(whole.ok(), read.ok()) << text.size();
    if (whole.ok()) {
      EXPECT_EQ(whole.value(), read.value());
    } else {
      EXPECT_EQ(whole.error().display(), read.error().display());
    }
    if (auto plain_read = talmoor_protocol::detail::read_plain_decision_array(text)) {
      ASSERT_TRUE(whole.ok());
      EXPECT_EQ(whole.value(), *plain_read);
    }
  }
  // The plain reader must accept the first two intact batches, despite their spaces and newlines;
  // the escaped batch has no such requirement.
  EXPECT_TRUE(talmoor_protocol::detail::read_plain_decision_array(texts[0]).has_value());
  EXPECT_TRUE(talmoor_protocol::detail::read_plain_decision_array(texts[1]).has_value());
}

TEST(ProtocolDecision, LargeBatchReadsAsTheWholeText) {
  std::string text = "[";
  // 400 elements with symbols SYM0 to SYM6 and weights written "0." plus the last digit of i; for
  // example, i = 13 gives 0.3.
  for (int i = 0; i < 400; ++i) {
    if (i != 0) text += ',';
    text += R"({"orders":[{"symbol":"SYM)" + std::to_string(i % 7) +
            R"(","action":"buy","target_weight":0.)" + std::to_string(i % 10) + "}]}";
  }
  text += ']';
  ASSERT_GT(text.size(), 2048u);
  auto read = read_decision_array(text);
  auto whole = talmoor_protocol::detail::read_decision_array_whole(text);
  ASSERT_TRUE(read.ok() && whole.ok());
  EXPECT_EQ(read.value(), whole.value());
  // The batch now ends in a trailing comma and no closing bracket, so only the end is broken.
  text.back() = ',';  // now broken at the very end: the whole-text error, exactly
  auto broken = read_decision_array(text);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().display(),
            talmoor_protocol::detail::read_decision_array_whole(text).error().display());
}

}  // namespace

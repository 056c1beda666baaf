/*
 * Checks that the fast plain reader for agent order batches agrees with the generic reader. An
 * agent order batch is a JSON array of order objects. The plain reader may decline any text, but
 * whatever it accepts must equal the generic result, and it must decline whatever the generic
 * reader refuses. One test pins a typical batch. Another lists texts the plain reader must
 * decline. A seeded random test builds near-valid batches and counts the plain reader's
 * acceptances, so the comparison is known to have covered real batches.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corrupt_text.hpp"
#include "markets/lob_orders.hpp"

namespace {

namespace lob = corvane::lob_market;

// The plain reader may give up on anything, but whatever it returns must be
// what the generic reader returns, and it must give up wherever the generic
// reader refuses.
// Returns whether the plain reader took the text.
bool expect_plain_agrees(std::string_view text) {
  // The text is attached to any failure, so a mismatch found in the random rounds can be
  // reproduced from the log.
  SCOPED_TRACE(std::string(text));
  auto plain = lob::read_plain_agent_orders(text);
  auto generic = lob::read_agent_orders_generic(text);
  // When the generic reader accepts but the plain reader declines, nothing is checked, because
  // declining is always allowed.
  if (!generic.ok()) {
    EXPECT_FALSE(plain.has_value());
  } else if (plain) {
    EXPECT_EQ(*plain, generic.value());
  }
  // Returned so that the random test can count how often the plain reader actually took a batch.
  return plain.has_value();
}

TEST(LobOrders, PlainReaderTakesTheUsualShape) {
  // The batch has leading and trailing whitespace, keys in any order, the largest 64-bit quantity
  // and a negative tick. The cancel order carries an unneeded side and an unknown member, both
  // ignored. It also repeats "agent", and the expected vector shows the later value 4 wins.
  const std::string text =
      " [ {\"agent\":3,\"kind\":\"limit\",\"side\":\"buy\",\"price_tick\":-7,\"qty\":5},\n"
      "{\"kind\":\"market\",\"agent\":0,\"side\":\"sell\",\"qty\":18446744073709551615},"
      "{\"agent\":1,\"kind\":\"cancel\",\"id\":0,\"side\":\"hold\",\"extra\":\"x\"},"
      "{\"agent\":2,\"agent\":4,\"kind\":\"modify\",\"id\":9,\"new_qty\":0}]\t";
  auto plain = lob::read_plain_agent_orders(text);
  ASSERT_TRUE(plain.has_value());
  // A cancel keeps only its id and a modify keeps id and new quantity, so members beyond those
  // play no part in equality.
  const std::vector<lob::AgentOrder> expected = {
      {3, lob::LimitOrder{lob::Side::kBuy, -7, 5}},
      {0, lob::MarketOrder{lob::Side::kSell, 18446744073709551615ULL}},
      {1, lob::CancelOrder{0}},
      {4, lob::ModifyOrder{9, 0}},
  };
  EXPECT_EQ(*plain, expected);
  EXPECT_EQ(*plain, lob::read_agent_orders_generic(text).value());
  // An empty array is a valid, empty batch.
  EXPECT_TRUE(lob::read_plain_agent_orders("[]").has_value());
}

TEST(LobOrders, PlainReaderGivesUpOnWhatItDoesNotHandle) {
  // The first group is text the generic reader accepts, where the plain reader must still decline:
  // escapes, non-ASCII bytes, fractions, arrays, null, and an integer past the 64-bit range even
  // in an ignored member. The second group is text both readers refuse.
  const char* texts[] = {
      // Accepted by the generic reader, but not plain.
      R"([{"agent":1,"kind":"cancel","id":1,"note":"caf\u00e9"}])",
      R"([{"agent":1,"kind":"cancel","id":1,"w":1.5}])",
      R"([{"agent":1,"kind":"cancel","id":1,"x":[1]}])",
      R"([{"agent":1,"kind":"cancel","id":1,"x":null}])",
      R"([{"agent":1,"kind":"cancel","id":1,"x":18446744073709551616}])",
      R"([{"a\u0067ent":1,"kind":"cancel","id":1}])",
      "[{\"agent\":1,\"kind\":\"cancel\",\"id\":1,\"n\":\"\xc3\xa9\"}]",
      // Refused by the generic reader.
      "", "{}", "[", "[1]", "[{}]", "[{\"agent\":1}] x", "[{\"agent\":1,}]",
      R"([{"agent":-0,"kind":"cancel","id":1}])",
      R"([{"agent":01,"kind":"cancel","id":1}])",
      R"([{"agent":1,"kind":"cancel","id":1},])",
      R"([{"agent":1,"kind":"cancel","id":-1}])",
      R"([{"agent":1,"kind":"Cancel","id":1}])",
      R"([{"agent":1,"kind":"limit","side":"buy","price_tick":9223372036854775808,"qty":1}])",
      R"([{"agent":1,"kind":"market","side":"BUY","qty":1}])",
      R"([{"agent":1,"kind":"modify","id":1}])",
      R"([{"agent":1,"kind":"cancel","id":1e0}])",
      R"([{"agent":1,"kind":"cancel","id":1.0}])",
      R"([{"agent":1,"kind":"cancel","id":-}])",
      "[{\"agent\":1,\"kind\":\"cancel\",\"id\":1,\"n\":\"\x01\"}]",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(lob::read_plain_agent_orders(text).has_value());
    expect_plain_agrees(text);
  }
}

// Random near-orders: valid orders with, now and then, a value swapped for
// an odd one, a member dropped or added, odd spacing, or one byte cut off or
// doubled, which is where the two readers could part.
TEST(LobOrders, PlainReaderAgreesWithTheGenericReaderOnRandomTexts) {
  // Misspelled, wrong-case and unknown keys are mixed with real ones, so an added member is
  // sometimes ignorable and sometimes a duplicate of a required field.
  const std::vector<std::string> keys = {"agent", "kind", "side", "price_tick", "qty",
                                         "id", "new_qty", "x", "agen", "Qty"};
  // These values probe the edges of the unsigned and signed 64-bit ranges, plus negative zero,
  // leading zeros, fractions, exponents, escapes, wrong kinds, an unterminated string and a
  // control byte.
  const std::vector<std::string> odd_values = {
      "0", "-0", "-3", "01", "1.0", "2e1", "18446744073709551615", "18446744073709551616",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "\"limit\"", "\"market\"", "\"cancel\"", "\"modify\"",
      "\"buy\"", "\"sell\"", "\"b\\u0075y\"", "\"\"", "null", "true", "[]", "{}", "-",
      "\"x", "\"\x7f\""};
  const std::vector<std::string> kinds = {"limit", "market", "cancel", "modify"};
  // Four of the seven gaps are empty, so most separators stay tight and whitespace handling is
  // still hit regularly.
  const std::vector<std::string> gaps = {"", "", "", "", " ", "\n", "\t\r"};
  // The fixed seed makes all 4000 rounds reproducible.
  support::SplitMix64 rng(2024);
  auto pick = [&](const std::vector<std::string>& from) -> const std::string& {
    return from[rng.next() % from.size()];
  };
  auto small = [&] { return std::to_string(rng.next() % 50); };
  int taken = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = pick(gaps) + "[";
    // Between 0 and 4 orders per batch; an empty batch is never counted as taken.
    const int n_orders = static_cast<int>(rng.next() % 5);
    for (int k = 0; k < n_orders; ++k) {
      const std::string& kind = pick(kinds);
      std::vector<std::pair<std::string, std::string>> members = {
          {"agent", small()}, {"kind", "\"" + kind + "\""}};
      // Each kind first gets exactly its own required members, so an unaltered order is valid.
      if (kind == "limit" || kind == "market") {
        members.push_back({"side", rng.next() % 2 ? "\"buy\"" : "\"sell\""});
        members.push_back({"qty", small()});
      }
      if (kind == "limit") {
        // rng % 41 gives 0..40, shifted to a tick between -20 and 20.
        members.push_back({"price_tick", std::to_string(static_cast<int>(rng.next() % 41) - 20)});
      }
      if (kind == "cancel" || kind == "modify") members.push_back({"id", small()});
      if (kind == "modify") members.push_back({"new_qty", small()});
      for (auto& member : members) {
        // About one member value in twelve is replaced by an odd value.
        if (rng.next() % 12 == 0) member.second = pick(odd_values);
      }
      if (rng.next() % 4 == 0) members.push_back({pick(keys), pick(odd_values)});
      // Dropping a member usually removes a required field, which both readers must then refuse.
      if (rng.next() % 10 == 0) members.erase(members.begin() + rng.next() % members.size());
      // This Fisher–Yates shuffle randomizes member order, so neither reader can rely on key
      // positions.
      for (std::size_t i = members.size(); i > 1; --i) {
        std::swap(members[i - 1], members[rng.next() % i]);
      }
      if (k > 0) text += "," + pick(gaps);
      text += "{";
      for (std::size_t j = 0; j < members.size(); ++j) {
        if (j > 0) text += ",";
        text += pick(gaps) + "\"" + members[j].first + "\"" + pick(gaps) + ":" + pick(gaps) +
                members[j].second + pick(gaps);
      }
      text += "}";
    }
    text += "]" + pick(gaps);
    // corrupt_sometimes from corrupt_text.hpp can further alter the assembled text.
    corrupt_sometimes(text, rng);
    // Only batches with at least one order count toward the acceptance threshold.
    if (expect_plain_agrees(text) && n_orders > 0) ++taken;
  }
  // The comparison means something only if the plain reader took real batches.
  EXPECT_GT(taken, 500);
}

}  // namespace

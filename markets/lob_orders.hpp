#pragma once
// Flat agent orders read from JSON text: the whole batch is converted, with
// the first refusal's code and message, before anything touches a book.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "markets/lob_market.hpp"
#include "support/coded_error.hpp"
#include "support/json_reader.hpp"
#include "support/result.hpp"

namespace corvane::lob_market {

// One element of a batch; the checks run in a fixed order and the first
// failure decides the message ("invalid order: agent", ...).
[[nodiscard]] support::Result<AgentOrder, std::string> to_agent_order(
    const support::json::Value& element);

// "buy" or "sell", else "unknown side \"x\" (expected buy | sell)".
[[nodiscard]] support::Result<Side, std::string> side_from_label(std::string_view label);

// A JSON array of flat orders: INVALID_JSON with "invalid orders JSON: ..."
// when the text is not an array, INVALID_ARGUMENT for a refused element.
// Tries read_plain_agent_orders first and reads generically where it gives up.
[[nodiscard]] support::Result<std::vector<AgentOrder>, support::CodedError> read_agent_orders(
    std::string_view orders_json);

// The generic reader alone: every element through the JSON tree.
[[nodiscard]] support::Result<std::vector<AgentOrder>, support::CodedError>
read_agent_orders_generic(std::string_view orders_json);

// The usual batch without a JSON tree (lob_plain_orders.cpp): elements that
// are flat objects of escape-free ASCII strings and 64-bit integers, each a
// valid order. Nothing when the text holds anything else, refusals included;
// whatever it returns, the generic reader returns too.
[[nodiscard]] std::optional<std::vector<AgentOrder>> read_plain_agent_orders(
    std::string_view orders_json);

}  // namespace corvane::lob_market

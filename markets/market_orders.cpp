/*
 * Reads the agents' order vectors from JSON text and checks them against the market's shape.
 * Parsing requires an array of arrays of numbers and stops at the first element that is not of
 * that form, with INVALID_JSON. The shape check then compares the agent count and each vector's
 * length, with INVALID_ARGUMENT.
 */
#include "markets/market_orders.hpp"

#include <string>
#include <utility>

#include "support/json_fields.hpp"
#include "support/json_reader.hpp"

namespace corvane::market {
namespace {

using support::ErrorCode;
using support::json::ReadError;
using support::json::Value;

// The reader's own message is kept after the prefix, so the caller learns what failed and where.
support::CodedError invalid_json(const ReadError& e) {
  return support::coded(ErrorCode::kInvalidJson, "invalid orders JSON: " + e.display());
}

support::Result<OrderVectors, support::CodedError> parse_vectors(std::string_view text) {
  auto root = support::json::parse(text);
  if (!root.ok()) return support::err(invalid_json(root.error()));
  auto outer = support::json::read_array(root.value());
  if (!outer.ok()) return support::err(invalid_json(outer.error()));
  OrderVectors orders;
  orders.reserve(outer.value()->items.size());
  for (const Value& row : outer.value()->items) {
    auto inner = support::json::read_array(row);
    if (!inner.ok()) return support::err(invalid_json(inner.error()));
    std::vector<double> weights;
    // This reserves from the row's items, which read_array has just confirmed form an array.
    weights.reserve(row.items.size());
    for (const Value& item : row.items) {
      auto w = support::json::read_f64(item);
      if (!w.ok()) return support::err(invalid_json(w.error()));
      weights.push_back(w.value());
    }
    orders.push_back(std::move(weights));
  }
  return orders;
}

}  // namespace

// The count is checked before any length, and the first agent whose vector is the wrong length is
// the one reported. With 3 symbols and agent 1 holding 2 weights, the message is "agent 1 order
// vector has 2 weights, expected 3".
support::Result<OrderVectors, support::CodedError> read_order_vectors(std::string_view orders_json,
                                                                      std::size_t n_agents,
                                                                      std::size_t n_symbols) {
  auto orders = parse_vectors(orders_json);
  if (!orders.ok()) return orders;
  const OrderVectors& vectors = orders.value();
  if (vectors.size() != n_agents) {
    return support::err(
        support::coded(ErrorCode::kInvalidArgument, "expected " + std::to_string(n_agents) +
                                                        " agent order vectors, got " +
                                                        std::to_string(vectors.size())));
  }
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (vectors[i].size() != n_symbols) {
      return support::err(support::coded(
          ErrorCode::kInvalidArgument, "agent " + std::to_string(i) + " order vector has " +
                                           std::to_string(vectors[i].size()) +
                                           " weights, expected " + std::to_string(n_symbols)));
    }
  }
  return orders;
}

}  // namespace corvane::market

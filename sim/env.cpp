/*
 * Runs one trading episode over a shared, read-only data set: construction fixes the symbols, the
 * checked costs, the window and the seed, and what a step changes is the cursor and the book (plus
 * a close-text cache). reset rebuilds the start book and returns the first bar's observation.
 * advance trades one decision at the cursor's bar through engine::step_once and moves the cursor;
 * step also copies the new events and builds the next observation. restore_state swaps in a
 * checked cursor and book, and the JSON half writes and reads StepInfo and EnvState, with the
 * book's form left to the engine.
 */
#include "sim/env.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "support/fault.hpp"
#include "support/float_text.hpp"
#include "support/json_fields.hpp"

namespace talmoor_sim::env {
namespace {

namespace pe = talmoor_core::process_event;
namespace json = support::json;

// Runs while the members are being initialised, so out-of-domain execution noise throws before any
// environment exists; a model without noise passes through unchanged.
costs::CostModel checked_costs(costs::CostModel costs) {
  if (costs.execution_noise && !costs::ExecutionNoise::validate(*costs.execution_noise)) {
    throw support::Fault("invalid CostModel: execution noise must be finite and in-domain");
  }
  return costs;
}

}  // namespace

// Moves the data set into a shared pointer and delegates, so both constructors end in the same
// state.
TradingEnv::TradingEnv(data::Dataset dataset, std::size_t window_start, std::size_t window_end,
                       costs::CostModel costs, std::uint64_t exec_seed)
    : TradingEnv(std::make_shared<const data::Dataset>(std::move(dataset)), window_start,
                 window_end, std::move(costs), exec_seed) {}

// Members initialise in declaration order, so symbols_ reads dataset_ after it is set and book_
// reads symbols_ after it is filled. effective_end_ clips the window to the data: window_end 300
// over 250 dates gives 250.
TradingEnv::TradingEnv(std::shared_ptr<const data::Dataset> dataset, std::size_t window_start,
                       std::size_t window_end, costs::CostModel costs, std::uint64_t exec_seed)
    : dataset_(std::move(dataset)),
      symbols_(dataset_->symbols()),
      costs_(checked_costs(std::move(costs))),
      window_start_(window_start),
      window_end_(window_end),
      effective_end_(std::min(dataset_->dates.size(), window_end)),
      exec_seed_(exec_seed),
      cursor_(window_start),
      book_(engine::Book::fresh(symbols_, exec_seed)),
      close_texts_(symbols_.size()) {}

// Clamps to the last bar of the effective range: with effective_end_ 250, cursor 249 and cursor
// 5000 both give bar 249. So a cursor that is already done, or was restored past the end, still
// trades and observes the last bar. An empty range gives bar 0.
std::size_t TradingEnv::bar(std::uint64_t cursor) const {
  if (effective_end_ == 0) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(effective_end_ - 1, cursor));
}

talmoor_protocol::MarketObservation TradingEnv::reset() {
  // Only the book and cursor go back to the start; close_texts_ stays, being a cache and not
  // state.
  book_ = engine::Book::fresh(symbols_, exec_seed_);
  cursor_ = window_start_;
  return engine::build_observation(*dataset_, symbols_, book_, bar(cursor_), &close_texts_);
}

StepCore TradingEnv::advance(const talmoor_protocol::Decision& decision) {
  const std::size_t t = bar(cursor_);
  StepCore core;
  // Taken before the step so that step can copy exactly the events this bar appends.
  core.first_new_event = book_.trace.events.size();
  core.reward = engine::step_once({*dataset_, symbols_, book_, costs_, exec_seed_, t}, decision);
  // step_once just computed this bar's NAV from the same shares and cash.
  core.nav = book_.prev_nav;
  // A restored cursor may sit at the top of its range; stepping stays there
  // rather than wrapping back to bar 0.
  if (cursor_ != std::numeric_limits<std::uint64_t>::max()) ++cursor_;
  // With window [0, 3), the cursor reaches 3 on the third advance, and that step reports done.
  core.done = cursor_ >= effective_end_;
  return core;
}

StepResult TradingEnv::step(const talmoor_protocol::Decision& decision) {
  const StepCore core = advance(decision);
  StepResult result;
  result.reward = core.reward;
  const auto& events = book_.trace.events;
  // The copy starts at the index recorded before the step, so earlier bars' events stay out.
  result.info.events.assign(events.begin() + static_cast<std::ptrdiff_t>(core.first_new_event),
                            events.end());
  result.info.nav = core.nav;
  // Built after advance, so it is the next bar's observation, or the last bar again once done.
  result.observation =
      engine::build_observation(*dataset_, symbols_, book_, bar(cursor_), &close_texts_);
  result.done = core.done;
  return result;
}

support::Status<std::string> TradingEnv::restore_state(EnvState state) {
  // Three checks in a row: missing symbols, then extra holdings, then pending orders for unknown
  // symbols. The first failure returns before anything is assigned.
  for (const std::string& symbol : symbols_) {
    if (state.book.shares.find(symbol) == state.book.shares.end()) {
      return support::err("env state has no share count for symbol " +
                          support::quote_label(symbol) + " of the data set");
    }
  }
  // A holding the data set has no prices for would drop out of the NAV on the
  // next step and show as a loss that never happened.
  if (state.book.shares.size() > symbols_.size()) {
    // Every data-set symbol is already known to be present, so extras can exist only when the map
    // is larger; the scan runs only then.
    for (const auto& [symbol, count] : state.book.shares) {
      if (std::find(symbols_.begin(), symbols_.end(), symbol) == symbols_.end()) {
        return support::err("env state has a share count for symbol " +
                            support::quote_label(symbol) + " that the data set lacks");
      }
    }
  }
  // A pending order for an unknown symbol is refused as well.
  for (const auto& [symbol, order] : state.book.pending) {
    if (std::find(symbols_.begin(), symbols_.end(), symbol) == symbols_.end()) {
      return support::err("env state has a pending order for symbol " +
                          support::quote_label(symbol) + " that the data set lacks");
    }
  }
  // Reached only when every check passed, so a refused state leaves the environment as it was. The
  // cursor itself is not checked, because bar() clamps it.
  cursor_ = state.cursor;
  book_ = std::move(state.book);
  return support::ok_unit();
}

// ---- JSON ----------------------------------------------------------------------

namespace {

const support::RecordFields<StepInfo>& step_info_fields() {
  // Built on first use as a function-local static. Both writers serve either key order, and the
  // caller's KeyOrder picks declared or sorted.
  static const support::RecordFields<StepInfo> fields({
      {"nav", [](support::JsonWriter& w, const StepInfo& s, support::KeyOrder) { w.number(s.nav); }},
      {"events",
       [](support::JsonWriter& w, const StepInfo& s, support::KeyOrder order) {
         pe::write_events(w, s.events, order);
       }},
  });
  return fields;
}

// Both keys are required; the spec on the next line ignores unknown keys.
constexpr json::FieldSpec kEnvStateFields[] = {{"cursor", true}, {"book", true}};
const json::RecordSpec kEnvStateSpec{"EnvState", kEnvStateFields, json::UnknownKeys::kIgnore};

}  // namespace

void write_step_info(support::JsonWriter& w, const StepInfo& info, support::KeyOrder order) {
  step_info_fields().write(w, info, order);
}

std::string step_info_json(const StepInfo& info, support::KeyOrder order) {
  std::string out;
  support::JsonWriter w(out);
  write_step_info(w, info, order);
  return out;
}

void write_env_state(support::JsonWriter& w, const EnvState& state) {
  w.begin_object();
  w.member("cursor", state.cursor);
  w.key("book");
  engine::write_book(w, state.book);
  w.end_object();
}

std::string env_state_json(const EnvState& state) {
  std::string out;
  support::JsonWriter w(out);
  write_env_state(w, state);
  return out;
}

support::Result<EnvState, json::ReadError> read_env_state(const json::Value& value) {
  auto slots = json::bind_record(value, kEnvStateSpec);
  if (!slots) return support::err(slots.error());
  // The slot indices follow kEnvStateFields: 0 is the cursor and 1 is the book.
  auto cursor = json::read_u64(*slots.value()[0]);
  if (!cursor) return support::err(cursor.error());
  auto book = engine::read_book(*slots.value()[1]);
  if (!book) return support::err(book.error());
  return EnvState{cursor.value(), std::move(book.value())};
}

support::Result<EnvState, json::ReadError> read_env_state_json(std::string_view text) {
  auto value = json::parse(text);
  // A parse error is returned before any field is read.
  if (!value) return support::err(value.error());
  return read_env_state(value.value());
}

}  // namespace talmoor_sim::env

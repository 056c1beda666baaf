// PyOrderBook: one order book driven through JSON text. Flat agent orders
// come in, fills and ladders go out, byte-identical whichever runtime drives
// the engine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/define.hpp"
#include "bindings/errors.hpp"
#include "bindings/params.hpp"
#include "bindings/pickling.hpp"
#include "bindings/registry.hpp"
#include "markets/lob_market.hpp"
#include "markets/lob_orders.hpp"
#include "support/json_record.hpp"
#include "support/json_writer.hpp"

namespace bindings {
namespace {

namespace lob = corvane::lob_market;
using support::JsonWriter;
using support::KeyOrder;

// A book plus the ladder depth fixed at construction. Both travel in the pickle, so an unpickled
// object writes ladders of the same depth.
struct PyOrderBook {
  lob::OrderBook book;
  std::uint64_t levels;  // depth of every ladder this object writes
};

// ---- Writing results --------------------------------------------------------------------------

void write_ladder(JsonWriter& w, const lob::LadderSnapshot& ladder) {
  // Ladder keys are written in sorted order, which keeps the text byte-identical whatever builds
  // the snapshot.
  lob::ladder_fields().write(w, ladder, KeyOrder::kSorted);
}

// Writes {"fills": [...], "ladder": {...}}. The reserve is only a capacity hint: 10 fills reserve
// 128 + 10 × 112 = 1248 bytes, and longer text still grows the buffer.
std::string step_result_json(const std::vector<lob::Fill>& fills,
                             const lob::LadderSnapshot& ladder) {
  std::string out;
  out.reserve(128 + fills.size() * 112);
  JsonWriter w(out);
  w.begin_object();
  w.key("fills");
  w.begin_array();
  for (const lob::Fill& f : fills) lob::fill_fields().write(w, f, KeyOrder::kSorted);
  w.end_array();
  w.key("ladder");
  write_ladder(w, ladder);
  w.end_object();
  return out;
}

std::string ladder_json(const lob::LadderSnapshot& ladder) {
  std::string out;
  JsonWriter w(out);
  write_ladder(w, ladder);
  return out;
}

// The shape returned by reset_book: the ladder wrapped in a one-key object.
std::string wrapped_ladder_json(const lob::LadderSnapshot& ladder) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("ladder");
  write_ladder(w, ladder);
  w.end_object();
  return out;
}

std::string sweep_cost_json(const lob::SweepCost& cost) {
  std::string out;
  JsonWriter w(out);
  // Unlike the other writers this keeps the fields' declared order, not sorted order.
  lob::sweep_cost_fields().write(w, cost, KeyOrder::kDeclared);
  return out;
}

std::string uncross_json(const std::optional<lob::UncrossResult>& result) {
  // No clearing price yields the JSON literal null, which becomes the Python string "null".
  if (!result) return "null";
  std::string out;
  JsonWriter w(out);
  lob::uncross_fields().write(w, *result, KeyOrder::kSorted);
  return out;
}

// ---- Methods ----------------------------------------------------------------------------------

// The constructor's arguments, with their defaults.
struct BookArgs {
  // Defaults render as "(tick_size=0.01, levels=10)" in the signature.
  double tick_size = 0.01;
  std::uint64_t levels = 10;
};
struct StepArgs {
  std::string orders_json;
};
struct SweepArgs {
  std::string side;
  // Required, so this default is never shown.
  std::uint64_t qty = 0;
};

const Signature<BookArgs>& constructor_params() {
  static const Signature<BookArgs> s("PyOrderBook",
                                     {optional<&BookArgs::tick_size>("tick_size"),
                                      optional<&BookArgs::levels>("levels")});
  return s;
}

const Signature<StepArgs>& step_params() {
  static const Signature<StepArgs> s("step_book",
                                     {required<&StepArgs::orders_json>("orders_json")});
  return s;
}

const Signature<SweepArgs>& sweep_params() {
  static const Signature<SweepArgs> s(
      "sweep_cost", {required<&SweepArgs::side>("side"), required<&SweepArgs::qty>("qty")});
  return s;
}

PyOrderBook make_order_book(const py::args& args, const py::kwargs& kwargs) {
  BookArgs a = constructor_params().parse(args, kwargs);
  // tick_size goes to the engine's OrderBook; levels stays in the wrapper and is used for every
  // depth_ladder call.
  return PyOrderBook{lob::OrderBook(a.tick_size), a.levels};
}

py::str step_book(PyOrderBook& self, const py::args& args, const py::kwargs& kwargs) {
  StepArgs a = step_params().parse(args, kwargs);
  // Each stage's input is released once the next stage holds its result: a
  // batch of a million orders would otherwise keep its text, its orders, its
  // fills and two copies of the answer alive at once.
  std::vector<lob::AgentOrder> orders = value_or_raise(lob::read_agent_orders(a.orders_json));
  // Swapping with an empty string frees the capacity, which clear() alone would keep; the orders
  // already hold what the text said.
  std::string().swap(a.orders_json);
  // Order reading finishes before the book is touched, so a refused batch raises with the book
  // unchanged.
  std::vector<lob::Fill> fills = self.book.step(orders);
  std::vector<lob::AgentOrder>().swap(orders);
  // The ladder is taken after the step, so it shows the book with the batch applied.
  std::string text = step_result_json(fills, self.book.depth_ladder(self.levels));
  // Fills are freed before the Python string is built, so only the two copies of the result text
  // are alive at that point.
  std::vector<lob::Fill>().swap(fills);
  return py::str(text);
}

py::str sweep_cost(const PyOrderBook& self, const py::args& args, const py::kwargs& kwargs) {
  SweepArgs a = sweep_params().parse(args, kwargs);
  // An unknown side label raises InvalidArgument before any cost is computed.
  lob::Side side = value_or_raise(lob::side_from_label(a.side), ErrorCode::kInvalidArgument);
  // Runs on a const book, so computing the cost places and removes nothing.
  return py::str(sweep_cost_json(self.book.sweep_cost(side, a.qty)));
}

py::str uncross(const PyOrderBook& self, const py::args& args, const py::kwargs& kwargs) {
  CallArgs a("uncross", {}, args, kwargs);
  return py::str(uncross_json(self.book.uncross()));
}

py::str ladder(const PyOrderBook& self, const py::args& args, const py::kwargs& kwargs) {
  CallArgs a("ladder", {}, args, kwargs);
  return py::str(ladder_json(self.book.depth_ladder(self.levels)));
}

py::str reset_book(PyOrderBook& self, const py::args& args, const py::kwargs& kwargs) {
  CallArgs a("reset_book", {}, args, kwargs);
  self.book.reset();
  // reset ends with an empty book, so this is the empty ladder at the stored depth.
  return py::str(wrapped_ladder_json(self.book.depth_ladder(self.levels)));
}

constexpr const char* kClassDoc =
    "A deterministic limit order book on integer price ticks, shared by many agents: "
    "price-time priority, batches applied in canonical order (stable by agent id), a depth "
    "ladder, sweep costs and a call-auction uncross. Orders and results are JSON text.";

}  // namespace

void register_order_book(py::module_& m) {
  const std::string signature = constructor_params().text();
  py::class_<PyOrderBook> cls(
      m, "PyOrderBook", doc_with_signature(("PyOrderBook" + signature).c_str(), kClassDoc).c_str());
  cls.def(py::init(&make_order_book),
          doc_with_signature(("__init__(self, " + signature.substr(1)).c_str(),
                             "Creates an empty book; `levels` is the depth of every ladder.")
              .c_str());
  def_method<&step_book>(cls, "step_book", step_params().text(),
                         "Applies a JSON array of flat agent orders in canonical order and "
                         "returns {\"fills\": [...], \"ladder\": {...}}. A refused batch changes "
                         "nothing.");
  def_method<&sweep_cost>(cls, "sweep_cost", sweep_params().text(),
                          "The cost of filling qty as a market order would, without trading.");
  def_method<&uncross>(cls, "uncross", "()",
                       "The single-price call-auction clearing of the current book, or null.");
  def_method<&ladder>(cls, "ladder", "()", "The depth ladder of the current book.");
  def_method<&reset_book>(cls, "reset_book", "()",
                          "Empties the book (ids start again at 0) and returns {\"ladder\": ...} "
                          "of the empty book.");
  add_copy_and_pickle(
      cls,
      [](const PyOrderBook& self) {
        // The pickle is (tag, book state, levels); order_book_state in pickling.cpp supplies the
        // middle item.
        return py::make_tuple(corvane::lob_market::kSavedBookTag, order_book_state(self.book),
                              self.levels);
      },
      [](const py::tuple& t) {
        // The tag and the size of exactly three are checked before either item is read.
        check_state_tag(t, 3, corvane::lob_market::kSavedBookTag);
        // order_book_from validates the saved book; a bad one raises through bad_state.
        return PyOrderBook{order_book_from(t[1]), t[2].cast<std::uint64_t>()};
      });
}

}  // namespace bindings

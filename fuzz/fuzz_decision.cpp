// Decisions and decision batches from arbitrary bytes: a record or an error
// with a position, never a crash. A batch read element by element must give
// exactly what the whole-text reader gives: the same decisions or the same
// error. Whatever the plain reader takes, the general reader reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/decision.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto one = talmoor_protocol::read_decision(text);
  if (!one.ok()) (void)one.error().display();
  if (auto plain = talmoor_protocol::detail::read_plain_decision(text)) {
    auto parsed = support::json::parse(text);
    if (!parsed.ok()) std::abort();
    auto general = talmoor_protocol::read_decision_value(parsed.value());
    if (!general.ok() || !(general.value() == *plain)) std::abort();
  }
  auto batch = talmoor_protocol::read_decision_array(text);
  if (!batch.ok()) (void)batch.error().display();

  auto whole = talmoor_protocol::detail::read_decision_array_whole(text);
  auto by_elements = talmoor_protocol::detail::read_decision_array_by_elements(text);
  if (whole.ok() != by_elements.ok()) std::abort();
  if (whole.ok() && whole.value() != by_elements.value()) std::abort();
  if (!whole.ok() && whole.error().display() != by_elements.error().display()) std::abort();
  if (auto plain = talmoor_protocol::detail::read_plain_decision_array(text)) {
    if (!whole.ok() || whole.value() != *plain) std::abort();
  }
  return 0;
}

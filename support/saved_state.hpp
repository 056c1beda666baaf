#pragma once
// A saved (pickled) state names its class and layout version in a tag that
// comes first; a tag this build does not know is refused, never guessed at.
// A state is not trusted: every restore checks it before anything is built.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/coded_error.hpp"
#include "support/error_code.hpp"
#include "support/result.hpp"

namespace support {

// The refusal of an unrestorable state: INVALID_ARGUMENT "cannot unpickle: <what>".
inline CodedError unpicklable(std::string_view what) {
  std::string message = "cannot unpickle: ";
  message += what;
  return coded(ErrorCode::kInvalidArgument, std::move(message));
}

// A state of `size` items whose first is `found_tag` (absent when it is not
// text) is one of `expected_size` items tagged `expected_tag`.
[[nodiscard]] inline Status<CodedError> check_state_tag(std::optional<std::string_view> found_tag,
                                                        std::size_t size,
                                                        std::size_t expected_size,
                                                        std::string_view expected_tag) {
  if (size == expected_size && found_tag == expected_tag) return ok_unit();
  std::string what = "not a state of this class (expected the tag \"";
  what += expected_tag;
  what += "\")";
  return err(unpicklable(what));
}

}  // namespace support

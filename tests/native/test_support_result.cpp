/*
 * Checks that a Result throws support::Fault when asked for the side it does not hold, and that
 * each listed ErrorCode's label parses back to that code.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/error_code.hpp"
#include "support/fault.hpp"
#include "support/result.hpp"

namespace {

using support::ErrorCode;

TEST(Result, TheSideItDoesNotHoldIsAFault) {
  support::Result<int> failed = support::err(std::string("no"));
  EXPECT_THROW((void)failed.value(), support::Fault);
  // The rvalue overload of value() is checked separately, and it must fault too.
  EXPECT_THROW((void)std::move(failed).value(), support::Fault);
  support::Result<int> held = 3;
  EXPECT_THROW((void)held.error(), support::Fault);
}

TEST(ErrorCode, EveryLabelReadsBackAsItsCode) {
  for (ErrorCode code : {ErrorCode::kInvalidArgument, ErrorCode::kInvalidJson,
                         ErrorCode::kInvalidSalt, ErrorCode::kDataUnavailable,
                         ErrorCode::kEngineFailure}) {
    EXPECT_EQ(support::error_code_from_label(support::error_code_label(code)), code);
  }
  // An unknown label yields std::nullopt rather than throwing.
  EXPECT_EQ(support::error_code_from_label("INVALID"), std::nullopt);
}

}  // namespace

#pragma once
// The kinds of refusal the engine reports, and the one table of their labels
// (the text a caller sees in "[LABEL] message" and matches on).

#include <array>
#include <optional>
#include <string_view>

namespace support {

enum class ErrorCode {
  kInvalidArgument,  // a caller argument the engine cannot use
  kInvalidJson,      // a payload that does not read as its wire-contract type
  kInvalidSalt,      // a sealed-seed salt the derivation refuses
  kDataUnavailable,  // data the engine was pointed at could not be loaded
  kEngineFailure,    // the engine failed producing a result it was asked for
};

inline constexpr std::array<std::string_view, 5> kErrorCodeLabels = {
    "INVALID_ARGUMENT", "INVALID_JSON", "INVALID_SALT", "DATA_UNAVAILABLE", "ENGINE_FAILURE"};

constexpr std::string_view error_code_label(ErrorCode code) {
  return kErrorCodeLabels[static_cast<std::size_t>(code)];
}

constexpr std::optional<ErrorCode> error_code_from_label(std::string_view label) {
  for (std::size_t i = 0; i < kErrorCodeLabels.size(); ++i) {
    if (kErrorCodeLabels[i] == label) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

}  // namespace support

#pragma once
// A refusal that carries its code, for engine operations whose failures do
// not all share one code. The message is the text after "[LABEL] ".

#include <string>
#include <string_view>
#include <utility>

#include "support/error_code.hpp"

namespace support {

struct CodedError {
  ErrorCode code;
  std::string message;
  const std::string& display() const { return message; }
};

inline CodedError coded(ErrorCode code, std::string message) {
  return CodedError{code, std::move(message)};
}

// "[LABEL] message": the one text form of an error that carries its code.
inline std::string labelled_text(std::string_view label, std::string_view message) {
  std::string text;
  text.reserve(label.size() + message.size() + 3);
  text += '[';
  text += label;
  text += "] ";
  text += message;
  return text;
}

inline std::string with_code_label(ErrorCode code, const std::string& message) {
  return labelled_text(error_code_label(code), message);
}

}  // namespace support

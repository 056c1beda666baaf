#pragma once
// The one place where engine failures become Python exceptions.

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

#include "support/coded_error.hpp"
#include "support/error_code.hpp"
#include "support/result.hpp"

namespace bindings {

namespace py = pybind11;

using support::ErrorCode;

// The six exception classes, created once per process on first use.
struct ExceptionClasses {
  py::handle corvane_error, invalid_argument, invalid_json, invalid_salt, data_unavailable,
      engine_failure;
};
const ExceptionClasses& exception_classes();

// The panic exception for violated internal preconditions: derived from
// BaseException, deliberately not a module attribute.
py::handle panic_exception_class();

// The mapper: raises the exception of `code`'s class with the single
// argument "[" + label + "] " + message.
[[noreturn]] void raise_engine_err(ErrorCode code, std::string_view message);

// The test hook's rule: a message "[CODE] text" raises under CODE (with the
// message unchanged); any other message raises under `default_code`. A label
// this wrapper does not know raises CorvaneError.
[[noreturn]] void raise_coded_message(std::string_view default_code, std::string_view message);

// Installs the translator that turns support::Fault into the panic exception.
void register_fault_translator();

// ---- Unwrapping engine results ---------------------------------------------------------------

// The (code, message) of an error that carries its own code: a CodedError,
// or an error record with code() and message().
inline const support::CodedError& coded_error(const support::CodedError& e) { return e; }
template <class E>
auto coded_error(const E& e) -> decltype(support::coded(e.code(), e.message())) {
  return support::coded(e.code(), e.message());
}

// The text of an error that carries no code: a message string as it is, any
// other error record (a reader error with its position) through display().
inline const std::string& error_text(const std::string& message) { return message; }
template <class E>
auto error_text(const E& error) -> decltype(error.display()) {
  return error.display();
}

// The value of an engine result, or the result's own coded error raised
// through the mapper.
template <class T, class E>
T value_or_raise(support::Result<T, E>&& result) {
  if (!result.ok()) {
    const support::CodedError& e = coded_error(result.error());
    raise_engine_err(e.code, e.message);
  }
  return std::move(result).value();
}

// The value of an engine result whose error carries no code, or that error
// raised under `code`, its text after `context` ("invalid decision JSON: ").
template <class T, class E>
T value_or_raise(support::Result<T, E>&& result, ErrorCode code, std::string_view context = {}) {
  if (!result.ok()) {
    std::string text(context);
    text += error_text(result.error());
    raise_engine_err(code, text);
  }
  return std::move(result).value();
}

}  // namespace bindings

#pragma once
// A small expected-like result: the engine reports ordinary failures as
// values, never by throwing.

#include <cassert>
#include <string>
#include <utility>
#include <variant>

#include "support/fault.hpp"

namespace support {

template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class E2>
  Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Asking a result for the side it does not hold is a caller's programming
  // error: a support::Fault, not a leaked std::bad_variant_access.
  T& value() & {
    require(0);
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    require(0);
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    require(0);
    return std::move(*std::get_if<0>(&v_));
  }
  const E& error() const {
    require(1);
    return *std::get_if<1>(&v_);
  }
  E& error() {
    require(1);
    return *std::get_if<1>(&v_);
  }

 private:
  void require(std::size_t index) const {
    if (v_.index() != index) {
      throw Fault(index == 0 ? "Result::value() called on an error"
                             : "Result::error() called on a value");
    }
  }

  std::variant<T, E> v_;
};

// Result of an operation that yields nothing on success.
struct Unit {};

template <class E = std::string>
using Status = Result<Unit, E>;

inline Unit ok_unit() { return Unit{}; }

}  // namespace support

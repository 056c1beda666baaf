#pragma once
// A value kept on the heap that behaves like the value itself: copies copy
// it, == compares it, and it is built from whatever builds the value. It
// keeps a large but rare alternative from widening every element of a
// variant that is stored by the million (a run's process events).

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace support {

template <class T>
class Boxed {
 public:
  Boxed() : value_(std::make_unique<T>()) {}
  // Implicit, like the value's own construction: Boxed<std::string> from
  // "text", a boxed record from its braced fields.
  template <class... Args>
    requires(!(sizeof...(Args) == 1 && (std::same_as<std::remove_cvref_t<Args>, Boxed> && ...)) &&
             requires(Args&&... args) { T{std::forward<Args>(args)...}; })
  Boxed(Args&&... args)  // NOLINT(google-explicit-constructor)
      : value_(std::make_unique<T>(T{std::forward<Args>(args)...})) {}

  Boxed(const Boxed& other) : value_(std::make_unique<T>(*other)) {}
  Boxed(Boxed&& other) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = std::make_unique<T>(*other);
    return *this;
  }
  Boxed& operator=(Boxed&& other) noexcept = default;
  ~Boxed() = default;

  // A moved-from box may only be assigned or destroyed.
  const T& operator*() const { return *value_; }
  T& operator*() { return *value_; }
  const T* operator->() const { return value_.get(); }
  T* operator->() { return value_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) { return *a == *b; }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace support

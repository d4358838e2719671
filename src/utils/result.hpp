// A value or an error. g++ 12 has std::expected only in C++23 mode; this is the small part of it
// the project uses.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace tevo {

// Wraps an error so that a result is built from it as an error, never as a value, even when T and
// E are the same type.
template <class E>
struct unexpected {
  E error;
};
// Lets `unexpected{x}` take its error type from `x`.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class result {
 public:
  // Implicit, so a function returning a result can simply return a value; the index, not the type,
  // picks the alternative.
  result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  result(unexpected<E> e) : v_(std::in_place_index<1>, std::move(e.error)) {}
  // Takes an unexpected of another error type that E can be built from, such as a `const char*`
  // for a `std::string` error.
  template <class G>
    requires std::is_constructible_v<E, G>
  result(unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Only when has_value(): otherwise std::get throws std::bad_variant_access.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// A success with no value, or an error.
template <class E>
class result<void, E> {
 public:
  // Success by default, which needs E to be default-constructible.
  result() = default;
  result(unexpected<E> e) : err_(std::move(e.error)), ok_(false) {}
  template <class G>
    requires std::is_constructible_v<E, G>
  result(unexpected<G> e) : err_(std::move(e.error)), ok_(false) {}

  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  // On success this is the default-constructed E.
  E& error() & { return err_; }
  const E& error() const& { return err_; }

 private:
  E err_{};
  bool ok_ = true;
};

}  // namespace tevo

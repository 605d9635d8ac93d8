#pragma once
// Errors are values: a Result holds either the value or an error, by default the
// snake_case error code the caller reports. Exceptions never cross module boundaries.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velto {

template <class E>
struct Failure {
  E error;
};

// fail("private_record_unavailable") converts to any Result<T> with a string error.
inline Failure<std::string> fail(std::string code) { return {std::move(code)}; }
inline Failure<std::string> fail(const char* code) { return {std::string(code)}; }
template <class E>
  requires(!std::is_convertible_v<E, std::string>)
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, Failure<E>>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Failure<G> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  // Passes the error on unchanged into a Result of another value type.
  Failure<E> failure() const& { return {error()}; }
  Failure<E> failure() && { return {std::move(*this).error()}; }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Failure<G> f) : error_(std::move(f.error)), ok_(false) {}

  bool ok() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  const E& error() const& { assert(!ok_); return error_; }
  E&& error() && { assert(!ok_); return std::move(error_); }
  Failure<E> failure() const& { return {error_}; }
  Failure<E> failure() && { return {std::move(error_)}; }

 private:
  E error_{};
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace velto

// Returns the failure of `expr` (a Result) from the enclosing function.
#define VELTO_TRY(expr)                                   \
  do {                                                    \
    auto velto_try_result_ = (expr);                      \
    if (!velto_try_result_) return std::move(velto_try_result_).failure(); \
  } while (0)

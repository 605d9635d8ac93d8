#pragma once
// Errors are values: a Result holds either the value or an error, by default the
// snake_case error code the caller reports. Exceptions never cross module boundaries.

#include <cassert>
#include <optional>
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
  Result(Failure<G> f) : error_(std::in_place, std::move(f.error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const E& error() const& { assert(!ok()); return error_.value(); }
  E&& error() && { assert(!ok()); return std::move(error_).value(); }
  Failure<E> failure() const& { return {error()}; }
  Failure<E> failure() && { return {std::move(*this).error()}; }

 private:
  // Optional so that error types without a default value (a refused item, say) work.
  std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace velto

// Returns the failure of `expr` (a Result) from the enclosing function.
#define VELTO_TRY(expr)                                   \
  do {                                                    \
    auto velto_try_result_ = (expr);                      \
    if (!velto_try_result_) return std::move(velto_try_result_).failure(); \
  } while (0)

// VELTO_TRY_ASSIGN(auto name, reader.required<std::string>("name")); declares `name`
// holding the value, or returns the failure from the enclosing function.
#define VELTO_TRY_CONCAT_(a, b) a##b
#define VELTO_TRY_NAME_(line) VELTO_TRY_CONCAT_(velto_try_assign_, line)
#define VELTO_TRY_ASSIGN(decl, expr) VELTO_TRY_ASSIGN_IMPL_(VELTO_TRY_NAME_(__LINE__), decl, expr)
#define VELTO_TRY_ASSIGN_IMPL_(tmp, decl, expr)          \
  auto tmp = (expr);                                      \
  if (!tmp) return std::move(tmp).failure();             \
  decl = std::move(tmp).value()

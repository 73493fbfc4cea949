/*
 * Carries either a value or an error up the call chain without exceptions. A function returns a
 * plain value for success or unexpected(e) for failure, and both convert to its Result. The caller
 * asks has_value() before it reads value() or error(), as reading the wrong one breaks an
 * assertion. The macros at the end do this check and return the error early.
 */
#pragma once

// Result<T, E>: the value of a fallible operation, shaped like std::expected (which clang 14
// cannot use with libstdc++). Propagate failures with KV_TRY / KV_TRY_VOID.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvalen {

// Marks an object as an error, so a failure can be told from a value even when T and E are the
// same type, as in Result<std::string, std::string>.
template <typename E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  const E& error() const& { return error_; }
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

// Decaying the type stores a copy or a moved object, not a reference. A string literal becomes a
// const char*, which Result then converts to its own error type.
template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Storage is chosen by index, 0 for the value and 1 for the error, because choosing by type
  // would be ambiguous when T and E are the same.
  Result() requires std::is_default_constructible_v<T> : storage_(std::in_place_index<0>) {}
  Result(const T& value) : storage_(std::in_place_index<0>, value) {}
  Result(T&& value) : storage_(std::in_place_index<0>, std::move(value)) {}
  // Accepts whatever T can be built from, even through an explicit constructor. Result and T
  // themselves are excluded so that the copy and move constructors and the two overloads above
  // take them.
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
           !std::is_same_v<std::decay_t<U>, T>) Result(U&& value)
      : storage_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  template <typename G>
  Result(const Unexpected<G>& error) : storage_(std::in_place_index<1>, error.error()) {}
  template <typename G>
  Result(Unexpected<G>&& error) : storage_(std::in_place_index<1>, std::move(error).error()) {}

  bool has_value() const { return storage_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(storage_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(storage_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(storage_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Copies the stored value, or converts the fallback and ignores the error.
  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  E& error() & {
    assert(!has_value());
    return std::get<1>(storage_);
  }
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(storage_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(storage_));
  }

 private:
  // Moving the content out does not change the index, so has_value() answers the same afterwards.
  std::variant<T, E> storage_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // The first alternative, std::monostate, stands in for the value that void cannot have, so a
  // default-constructed result means success.
  Result() = default;
  template <typename G>
  Result(const Unexpected<G>& error) : error_(std::in_place_index<1>, error.error()) {}
  template <typename G>
  Result(Unexpected<G>&& error) : error_(std::in_place_index<1>, std::move(error).error()) {}

  bool has_value() const { return error_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & {
    assert(!has_value());
    return std::get<1>(error_);
  }
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(error_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(error_));
  }

 private:
  std::variant<std::monostate, E> error_;
};

}  // namespace korvalen

// Two steps are needed because ## joins its operands unexpanded. The outer macro expands
// __COUNTER__ to a number first.
#define KV_CONCAT_INNER_(a, b) a##b
#define KV_CONCAT_(a, b) KV_CONCAT_INNER_(a, b)

// KV_TRY(expr): evaluates a Result; on failure returns its error from the enclosing function
// (converted to that function's error type), otherwise yields the value. Each use gets its own
// variable name, so uses may nest.
#define KV_TRY(expr) KV_TRY_NAMED_(expr, KV_CONCAT_(kv_try_result_, __COUNTER__))
// The name arrives as an argument, so the counter is read once and all uses below agree. The
// statement expression yields its last line by value, before the local result is gone. A named
// Result passed as expr is moved from as well.
#define KV_TRY_NAMED_(expr, name)                                                  \
  __extension__({                                                                  \
    auto&& name = (expr);                                                          \
    if (!name.has_value()) return ::korvalen::unexpected(std::move(name).error()); \
    std::move(name).value();                                                       \
  })

// KV_TRY_VOID(expr): the same for a Result<void, E> or where the value is not needed.
#define KV_TRY_VOID(expr) KV_TRY_VOID_NAMED_(expr, KV_CONCAT_(kv_try_result_, __COUNTER__))
// The loop that runs once makes the macro a single statement, so it also fits after an if without
// braces.
#define KV_TRY_VOID_NAMED_(expr, name)                                             \
  do {                                                                             \
    auto&& name = (expr);                                                          \
    if (!name.has_value()) return ::korvalen::unexpected(std::move(name).error()); \
  } while (false)

/*
 * Result keeps a T or an E in one variant, and the variant's index alone tells success (0) from
 * failure (1). A plain returned value selects the success side; err() wraps an error in
 * Unexpected, which selects the other side even when T and E are the same type. Callers test the
 * result before reading value() or error(), or let ORV_TRY pass the error up.
 */
#pragma once
// A value-or-error return type (the subset of C++23 std::expected we use).
// Errors are values: operations return Result<T, E> instead of throwing.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace orv_util {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : error_(std::move(e)) {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

template <class E>
Unexpected<std::decay_t<E>> err(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Gives a success holding T(); the condition depends on U, so a T without a default constructor
  // merely loses this constructor.
  template <class U = T, std::enable_if_t<std::is_default_constructible_v<U>, int> = 0>
  Result() : v_(std::in_place_index<0>) {}
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  // Converts other types to T, so a string literal can be returned for a std::string; Result and T
  // are excluded to leave those to the other constructors.
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                                          !std::is_same_v<std::decay_t<U>, T>,
                                      int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  // The error converts too: err("x") carries a const char* and can fill a std::string E.
  template <class G, std::enable_if_t<std::is_constructible_v<E, const G&>, int> = 0>
  Result(const Unexpected<G>& u) : v_(std::in_place_index<1>, E(u.error())) {}
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Unexpected<G>&& u) : v_(std::in_place_index<1>, E(std::move(u).error())) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Needs a success: with NDEBUG the assert is gone and std::get throws std::bad_variant_access.
  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!has_value());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(v_));
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // Moving the value or error out leaves the index unchanged, so has_value() keeps its answer.
  std::variant<T, E> v_;
};

// Result of an operation that yields nothing on success.
struct Ok {
  bool operator==(const Ok&) const = default;
};

template <class E>
using Status = Result<Ok, E>;

}  // namespace orv_util

// Propagates the error of a Result expression, else yields its value.
// Usage: auto v = ORV_TRY(parse(x));  (GNU statement expression)
#define ORV_TRY_CAT2(a, b) a##b
// The extra step expands __COUNTER__ before ## joins it.
#define ORV_TRY_CAT(a, b) ORV_TRY_CAT2(a, b)
#define ORV_TRY(expr) ORV_TRY_IMPL(expr, ORV_TRY_CAT(orv_try_r_, __COUNTER__))
// The return leaves the enclosing function, whose return type must accept an Unexpected. A named
// Result passed as expr is moved from.
#define ORV_TRY_IMPL(expr, name)                                \
  __extension__({                                               \
    auto&& name = (expr);                                       \
    if (!name) return ::orv_util::err(std::move(name).error()); \
    std::move(name).value();                                    \
  })

#pragma once
// Least-squares polynomial fit through the normal equations, solved by
// Gaussian elimination with partial pivoting in the value type itself (a
// 32-bit fit stays 32-bit throughout).

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>

#include "orv_util/result.hpp"

namespace orv_polyfit {

// Absolute value: two's complement for integers (the most negative value maps
// to itself), sign bit cleared for floats.
template <class T>
struct Num;

template <class T>
requires std::is_integral_v<T> && std::is_signed_v<T>
struct Num<T> {
  static T abs(T x) {
    using U = std::make_unsigned_t<T>;
    const U u = static_cast<U>(x);
    return static_cast<T>(x < 0 ? static_cast<U>(U{0} - u) : u);
  }
};

template <class T>
requires std::is_floating_point_v<T>
struct Num<T> {
  static T abs(T x) { return std::fabs(x); }
};

template <class T>
T abs(T x) {
  return Num<T>::abs(x);
}

inline constexpr std::string_view kLengthMismatch = "X and Y values arrays must be of the same length.";
inline constexpr std::string_view kTooFewPoints =
    "The number of data points must be greater than the degree of the polynomial.";
inline constexpr std::string_view kNoUniqueSolution = "No unique solution found.";

namespace detail {
template <class T>
T ipow(T x, unsigned n) {
  T r = T(1);
  while (n) {
    if (n & 1u) r *= x;
    x *= x;
    n >>= 1u;
  }
  return r;
}
}  // namespace detail

// Coefficients p0..pD (constant first) of the degree-D least-squares fit.
// Callers check for too short inputs themselves; fewer than D + 1 points or a
// singular system fail with the texts above.
template <class T, unsigned D>
orv_util::Result<std::array<T, D + 1>, std::string_view> fit(std::span<const T> xs, std::span<const T> ys) {
  constexpr unsigned N = D + 1;
  if (xs.size() != ys.size()) return orv_util::err(kLengthMismatch);
  if (xs.size() <= D) return orv_util::err(kTooFewPoints);
  std::array<std::array<T, N + 1>, N> m{};
  for (unsigned j = 0; j < N; ++j) {
    for (unsigned k = 0; k < N; ++k) {
      T sum = T(0);
      for (size_t i = 0; i < xs.size(); ++i) sum += detail::ipow(xs[i], j + k);
      m[j][k] = sum;
    }
    T sum = T(0);
    for (size_t i = 0; i < xs.size(); ++i) sum += ys[i] * detail::ipow(xs[i], j);
    m[j][N] = sum;
  }
  for (unsigned c = 0; c < N; ++c) {
    unsigned pivot = c;
    for (unsigned r = c + 1; r < N; ++r)
      if (abs(m[r][c]) > abs(m[pivot][c])) pivot = r;
    std::swap(m[pivot], m[c]);
    if (m[c][c] == T(0)) return orv_util::err(kNoUniqueSolution);
    for (unsigned r = c + 1; r < N; ++r) {
      const T f = m[r][c] / m[c][c];
      for (unsigned k = c; k <= N; ++k) m[r][k] = m[r][k] - m[c][k] * f;
    }
  }
  for (unsigned c = N; c-- > 0;) {
    const T d = m[c][c];
    for (unsigned k = c; k <= N; ++k) m[c][k] /= d;
    for (unsigned r = 0; r < c; ++r) {
      m[r][N] = m[r][N] - m[r][c] * m[c][N];
      m[r][c] = T(0);
    }
  }
  std::array<T, N> p{};
  for (unsigned c = N; c-- > 0;) {
    T v = m[c][N];
    for (unsigned k = c + 1; k < N; ++k) v -= m[c][k] * p[k];
    p[c] = v / m[c][c];
  }
  return p;
}

}  // namespace orv_polyfit

namespace orv_polyfit {

// The 32-bit quadratic used by calibration fits; compiled without fused
// multiply-add so every platform rounds alike.
orv_util::Result<std::array<float, 3>, std::string_view> fit_quadratic(std::span<const float> xs,
                                                                       std::span<const float> ys);

}  // namespace orv_polyfit

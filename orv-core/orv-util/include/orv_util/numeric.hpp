#pragma once
// Float-to-integer conversion that saturates explicitly (a plain cast of an
// out-of-range or NaN value is undefined behaviour).

#include <cmath>
#include <concepts>
#include <limits>

namespace orv_util {

// NaN gives 0; values beyond the target range give its minimum or maximum;
// others are truncated toward zero.
template <std::integral I, std::floating_point F>
constexpr I saturating_cast(F v) {
  if (v != v) return 0;  // NaN
  // Bounds as F: max() may round up to 2^bits, so compare with >=.
  constexpr F hi = static_cast<F>(std::numeric_limits<I>::max());
  constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
  if (v >= hi) {
    // hi is exact only when max() is representable; 2^bits means "above max".
    if (static_cast<long double>(hi) > static_cast<long double>(std::numeric_limits<I>::max()) || v > hi)
      return std::numeric_limits<I>::max();
    return static_cast<I>(v);
  }
  if (v <= lo) return std::numeric_limits<I>::min();
  return static_cast<I>(v);
}

}  // namespace orv_util

/*
 * Instantiates the generic fit for float and degree 2, passing its coefficients or error through
 * unchanged.
 */
#include "orv_polyfit/polyfit.hpp"

namespace orv_polyfit {

orv_util::Result<std::array<float, 3>, std::string_view> fit_quadratic(std::span<const float> xs,
                                                                       std::span<const float> ys) {
  return fit<float, 2>(xs, ys);
}

}  // namespace orv_polyfit

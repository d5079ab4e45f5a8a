/*
 * Reads two kinds of JSON float: amounts, which may not be negative, and plain values, which may
 * have either sign.
 */
#include "common/action/command.hpp"

#include <cmath>
#include <limits>

namespace common::action {

common::json::Result<float> AmountCodec::read(const common::json::Json& v) {
  using common::json::Error;
  auto f = common::json::Codec<float>::read(v);
  if (!f) return f;
  // Judged on the value as given: 5e-324 narrows to 0 but was asked for.
  const double d = v.get<double>();
  if (d < 0) return orv_util::err(Error::invalid_value(common::json::describe(v), "a non-negative f32"));
  // A nonzero value below about 1.18e-38 would become subnormal or zero as a float, so it is
  // refused.
  if (d != 0 && d < static_cast<double>(std::numeric_limits<float>::min()))
    return orv_util::err(Error::invalid_value(common::json::describe(v), "a normal f32"));
  // -0.0 compares equal to 0.0f, so negative zero leaves here as plain zero.
  return *f == 0.0f ? 0.0f : *f;
}

common::json::Result<float> ValueCodec::read(const common::json::Json& v) {
  auto f = common::json::Codec<float>::read(v);
  if (!f) return f;
  return *f == 0.0f ? 0.0f : *f;
}

}  // namespace common::action

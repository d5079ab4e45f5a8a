#pragma once
// JSON reading of Mode: only the string "lab" or "sim".

#include "common/json/error.hpp"
#include "common/json/record.hpp"
#include "common/types/mode.hpp"
#include "orv_util/result.hpp"

template <>
struct common::json::Codec<common::types::mode::Mode> {
  // "InvalidMode" for another string; the type-mismatch error expecting
  // "mode as a string" for any other value.
  static orv_util::Result<common::types::mode::Mode, Error> read(const Json& v);
  // Records holding a Mode are written with its text.
  static Json write(common::types::mode::Mode m);
};

#pragma once
// JSON pieces shared by the device models' records.

#include <cstdint>
#include <string>

#include "common/interface/interface.hpp"
#include "orv_types/device/device.hpp"
#include "common/json/json.hpp"

namespace orv_devices {
using orv_types::device::ConfigT;
using orv_types::device::ProtocolCodec;
}  // namespace orv_devices

// A record without fields written as null; null or an object is read.
#define ORV_DEVICES_NULL_RECORD(T)                                           \
  template <>                                                                \
  struct common::json::Codec<T> {                                            \
    static Result<T> read(const Json& v) {                                   \
      if (v.is_null() || v.is_object()) return T{};                          \
      return orv_util::err(Error::invalid_type(describe(v), "unit struct")); \
    }                                                                        \
    static Json write(const T&) { return Json(nullptr); }                    \
  }

// A record without fields written as {}.
#define ORV_DEVICES_EMPTY_RECORD(T, NAME)             \
  template <>                                         \
  struct common::json::Record<T> {                    \
    static constexpr std::string_view name = NAME;    \
    static constexpr auto fields = std::make_tuple(); \
  }

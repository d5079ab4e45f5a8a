#pragma once
// JSON pieces shared by the device models' records.

#include <cstdint>
#include <string>

#include "common/interface/interface.hpp"
#include "common/json/json.hpp"

namespace orv_devices {

// The protocol version of a hardware configuration: written 0, only 0 read.
struct ProtocolCodec {
  static common::json::Result<common::interface::OrvaneProtocol> read(const common::json::Json& v);
  static common::json::Json write(common::interface::OrvaneProtocol) { return common::json::Json(0); }
};

// TEMPORARY: stands in for the shared {protocol, data} wrapper of the generic
// device record until that lands; same fields and texts.
template <class T>
struct ConfigT {
  common::interface::OrvaneProtocol protocol = common::interface::OrvaneProtocol::V1;
  T data{};
  bool operator==(const ConfigT&) const = default;
};

}  // namespace orv_devices

template <class T>
struct common::json::Record<orv_devices::ConfigT<T>> {
  using C = orv_devices::ConfigT<T>;
  static constexpr std::string_view name = "ConfigT";
  static constexpr auto fields = std::make_tuple(
      field("protocol", &C::protocol).template via<orv_devices::ProtocolCodec>(), field("data", &C::data));
};

// A record without fields written as null; null or an object is read.
#define ORV_DEVICES_NULL_RECORD(T)                                                         \
  template <>                                                                              \
  struct common::json::Codec<T> {                                                          \
    static Result<T> read(const Json& v) {                                                 \
      if (v.is_null() || v.is_object()) return T{};                                        \
      return orv_util::err(Error::invalid_type(describe(v), "unit struct"));               \
    }                                                                                      \
    static Json write(const T&) { return Json(nullptr); }                                  \
  }

// A record without fields written as {}.
#define ORV_DEVICES_EMPTY_RECORD(T, NAME)                         \
  template <>                                                     \
  struct common::json::Record<T> {                                \
    static constexpr std::string_view name = NAME;                \
    static constexpr auto fields = std::make_tuple();             \
  }

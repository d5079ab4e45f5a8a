#pragma once
// The device-action envelope {device_id, action, record, command}.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "common/error/error.hpp"
#include "common/json/json.hpp"

namespace common::action {

// One numbering of action codes for all device kinds.
namespace codes {
inline constexpr std::uint64_t SetConfig = 0;
inline constexpr std::uint64_t SetSimParams = 1;
inline constexpr std::uint64_t UpdateRecord = 2;
inline constexpr std::uint64_t Start = 3;
inline constexpr std::uint64_t Stop = 4;
inline constexpr std::uint64_t ChangeSpeed = 5;
inline constexpr std::uint64_t SetPosition = 6;
inline constexpr std::uint64_t SetRotaryValvePosition = 6;
inline constexpr std::uint64_t Tare = 7;
inline constexpr std::uint64_t SetCalibration = 8;
inline constexpr std::uint64_t Initialize = 9;
inline constexpr std::uint64_t SetPlunger = 10;
inline constexpr std::uint64_t Zero = 11;
inline constexpr std::uint64_t SetRoc = 65536;
}  // namespace codes

// The payload of UpdateRecord: nothing (null or absent).
struct UpdateRecordCommand {
  bool operator==(const UpdateRecordCommand&) const = default;
};

// Codec marker: a device id from 1 to 254.
struct DeviceIdCodec {
  static common::json::Result<std::uint8_t> read(const common::json::Json& v);
  static common::json::Json write(std::uint8_t id) { return common::json::Json(id); }
};

template <class T>
struct Action {
  std::uint8_t device_id = 0;
  std::uint64_t action = 0;
  std::optional<bool> record;
  T command{};
  bool operator==(const Action&) const = default;
};

// The envelope as JSON; 32-bit floats widened exactly, non-finite as null.
template <class T>
common::json::Json to_json(const Action<T>& a) {
  common::json::WriteOptions o;
  o.widen_f32 = true;
  return common::json::to_value(a, o);
}

// Text of a read failure: the JSON value, ", ", the read error.
std::string action_error_text(const common::json::Json& v, const common::json::Error& e);

// Reads an envelope with payload T; a failure is the shared error's action
// member holding the invalid-action kind.
template <class T>
orv_util::Result<Action<T>, common::error::Error> to_action(const common::json::Json& v) {
  auto r = common::json::from_value<Action<T>>(v);
  if (!r) {
    return orv_util::err(
        common::error::Error(common::action::error::Error::invalid_action(action_error_text(v, r.error()))));
  }
  return std::move(r).value();
}

}  // namespace common::action

template <>
struct common::json::Codec<common::action::UpdateRecordCommand> {
  static Result<common::action::UpdateRecordCommand> read(const Json& v) {
    if (!v.is_null()) return orv_util::err(Error::invalid_type(describe(v), "unit"));
    return common::action::UpdateRecordCommand{};
  }
  static Json write(const common::action::UpdateRecordCommand&) { return Json(nullptr); }
};

template <class T>
struct common::json::Record<common::action::Action<T>> {
  using A = common::action::Action<T>;
  static constexpr std::string_view name = "Action";
  static constexpr auto fields = [] {
    auto head = std::make_tuple(field("device_id", &A::device_id).template via<common::action::DeviceIdCodec>(),
                                field("action", &A::action), field("record", &A::record));
    if constexpr (std::is_same_v<T, common::action::UpdateRecordCommand>)
      return std::tuple_cat(head, std::make_tuple(with_default("command", &A::command)));
    else
      return std::tuple_cat(head, std::make_tuple(field("command", &A::command)));
  }();
};

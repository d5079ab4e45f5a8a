#pragma once
// The header every device carries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/interface/interface.hpp"
#include "common/json/error.hpp"
#include "common/json/record.hpp"
#include "common/types/user.hpp"
#include "common/types/user_json.hpp"

namespace common::device {

// A text of at most 32 bytes of UTF-8; JSON reading refuses longer texts with
// "invalid length N, expected a string no more than 32 bytes long".
struct ShortText {
  static constexpr std::size_t kCapacity = 32;
};

struct DeviceBase {
  std::string name;  // at most 32 bytes; empty when none was given
  std::string type;  // kind text, at most 32 bytes
  std::uint8_t device_id = 0;
  common::types::user::UserId user_id = common::types::user::UserId::lab();
  common::interface::Interface interface = common::interface::Interface::Sim;
  std::optional<std::uint8_t> virtual_device_id;

  static DeviceBase from_type(std::string_view type_text);

  std::string get_name() const { return name; }
  // Empties the name, then takes a text of 1 to 32 bytes whole; a longer text
  // leaves it empty.
  void set_name(std::string_view text);
  void clear_name() { name.clear(); }

  std::string debug() const;
  bool operator==(const DeviceBase&) const = default;
};

}  // namespace common::device

template <>
struct common::json::Codec<common::device::ShortText> {
  static orv_util::Result<std::string, Error> read(const Json& v);
  static Json write(const std::string& s);
};

template <>
struct common::json::Record<common::device::DeviceBase> {
  using T = common::device::DeviceBase;
  using S = common::json::Codec<common::device::ShortText>;
  static constexpr std::string_view name = "DeviceBase";
  static constexpr auto fields = std::make_tuple(field("name", &T::name).via<S>(), field("type", &T::type).via<S>(),
                                                 field("device_id", &T::device_id), field("user_id", &T::user_id),
                                                 field("interface", &T::interface),
                                                 optional("virtual_device_id", &T::virtual_device_id));
};

/*
 * Reads a device id from JSON as a whole number from 1 to 254, and builds the text that reports a
 * refused action.
 */
#include "common/action/action.hpp"

namespace common::action {

common::json::Result<std::uint8_t> DeviceIdCodec::read(const common::json::Json& v) {
  using common::json::Error;
  if (v.is_number_unsigned() || v.is_number_integer()) {
    // is_number_integer() also holds for unsigned values, so the sign is tested only on signed
    // ones; -5 is then shown as "-5", not as a huge unsigned number.
    const bool neg = v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
    const std::string shown = neg ? std::to_string(v.get<std::int64_t>()) : std::to_string(v.get<std::uint64_t>());
    if (neg || v.get<std::uint64_t>() < 1 || v.get<std::uint64_t>() > 254)
      return orv_util::err(Error::invalid_value("integer `" + shown + "`", "a device id from 1 to 254"));
    return static_cast<std::uint8_t>(v.get<std::uint64_t>());
  }
  return orv_util::err(Error::invalid_type(common::json::describe(v), "u8"));
}

std::string action_error_text(const common::json::Json& v, const common::json::Error& e) {
  return common::json::dump(v) + ", " + e.text();
}

}  // namespace common::action

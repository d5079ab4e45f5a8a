#pragma once
// Facts of the installation: appliance switch, serial number, session-cookie
// key and service unit name.

#include <cstdint>
#include <optional>
#include <string>

namespace common::system::deployment {

// How the session-cookie key is shown in JSON and in log text.
inline constexpr const char* kSecretMask = "XXXXXXXX";

struct Deployment {
  bool rpi = false;
  std::optional<uint32_t> serial_number;
  std::optional<std::string> secret_key;
  std::optional<std::string> systemctl_unit_name;

  std::optional<std::string> get_secret_key() const { return secret_key; }
  std::optional<std::string> get_systemctl_unit_name() const { return systemctl_unit_name; }

  bool operator==(const Deployment&) const = default;
};

}  // namespace common::system::deployment

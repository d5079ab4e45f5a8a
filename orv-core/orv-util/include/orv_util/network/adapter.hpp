#pragma once
// What is known of one network adapter.

#include <optional>
#include <string>

namespace orv_util::network {

struct AdapterInfo {
  std::optional<std::string> mac;
  std::optional<std::string> ip;
  std::optional<std::string> essid;

  bool operator==(const AdapterInfo&) const = default;
};

}  // namespace orv_util::network

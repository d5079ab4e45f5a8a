#pragma once
// What a device returns from an action or an update.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/error/error.hpp"
#include "common/interface/message.hpp"

namespace orv_types::device {

namespace device {

struct ActionResponse {
  // Frames to send, in order; absent when there is nothing to send.
  std::optional<std::vector<common::interface::InterfaceMessage>> messages;
  // Set when the action changed the configuration or the recording switches.
  bool config_changed = false;

  static ActionResponse from(common::interface::InterfaceMessage m) {
    ActionResponse r;
    r.messages.emplace();
    r.messages->push_back(std::move(m));
    return r;
  }
};

}  // namespace device

using device::ActionResponse;

// An expected exchange with a device; `extra` takes no part in comparisons.
struct CommandData {
  std::optional<common::interface::Data> data;
  std::uint8_t command = 0;
  std::uint8_t extra = 0;

  // Equal when both buffers are absent, or both present and equal, and the
  // command bytes match.
  bool matches(const std::optional<common::interface::Data>& d, std::uint8_t c) const {
    return command == c && data.has_value() == d.has_value() && (!data || *data == *d);
  }
  // Equal only with a present buffer that equals `d`.
  bool matches(const common::interface::Data& d, std::uint8_t c) const { return command == c && data && *data == d; }
};

inline bool operator==(const CommandData& a, const std::pair<std::optional<common::interface::Data>, std::uint8_t>& b) {
  return a.matches(b.first, b.second);
}
inline bool operator==(const CommandData& a, const std::pair<common::interface::Data, std::uint8_t>& b) {
  return a.matches(b.first, b.second);
}

namespace handle_update_record {
// The error of an update-record command that cannot be read.
inline common::error::Error command_error() {
  return common::error::Error(common::action::error::Error::invalid_action("Invalid UpdateRecordMessage"));
}
}  // namespace handle_update_record

}  // namespace orv_types::device

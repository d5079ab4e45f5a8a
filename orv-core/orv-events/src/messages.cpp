/*
 * Turns an add-device request into the matching event, taking the recording default from the
 * system settings, and leaves the reading of channel counts to the set-config action's codec.
 */
#include "orv_events/request/messages.hpp"

#include "common/action/set_config.hpp"
#include "common/system/system_settings.hpp"
#include "orv_events/events.hpp"

namespace orv_events::request::messages {

common::json::Result<std::uint64_t> ChannelCountCodec::read(const Json& v) {
  return common::action::set_config::ChannelCountCodec::read(v);
}

// Consumes the request, hence the rvalue qualifier: the name is moved out and device_type is
// emptied once the mapping has been made from it.
events::messages::AddDeviceMessage AddDeviceMessage::into_event(const UserId& user,
                                                                const common::system::SystemSettings& settings) && {
  events::messages::AddDeviceMessage m;
  m.user_id = user;
  m.device_id = std::nullopt;
  m.mapping = common::device::kinds::DeviceMapping::make(device_type, size, kind);
  m.name = std::move(name);
  m.interface = interface;
  m.defaults.record = settings.settings.devices.records_by_default();
  m.virtual_device_id = std::nullopt;
  m.json = std::nullopt;
  device_type.clear();
  return m;
}

}  // namespace orv_events::request::messages

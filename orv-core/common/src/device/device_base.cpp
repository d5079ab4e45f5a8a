/*
 * Builds and prints the base record of a device and applies its limit on name length. The limit
 * counts bytes, not characters, and is enforced in two ways: set_name quietly drops a name that is
 * too long, while the JSON codec refuses it with an error.
 */
#include "common/device/device_base.hpp"

#include "common/error/foreign.hpp"
#include "common/json/json.hpp"

namespace common::device {

// Sets only the type; the other fields keep the defaults of DeviceBase.
DeviceBase DeviceBase::from_type(std::string_view type_text) {
  DeviceBase b;
  b.type = std::string(type_text);
  return b;
}

void DeviceBase::set_name(std::string_view text) {
  name.clear();
  // A text over the limit is not shortened: the name, already cleared, stays empty and the
  // previous one is lost.
  if (!text.empty() && text.size() <= ShortText::kCapacity) name = std::string(text);
}

std::string DeviceBase::debug() const {
  return "DeviceBase { name: " + common::error::quoted(name) + ", type: " + common::error::quoted(type) +
         ", device_id: " + std::to_string(device_id) + ", user_id: " + user_id.debug() +
         ", interface: " + std::string(common::interface::to_str(interface)) + ", virtual_device_id: " +
         (virtual_device_id ? "Some(" + std::to_string(*virtual_device_id) + ")" : std::string("None")) + " }";
}

}  // namespace common::device

namespace common::json {
Json Codec<common::device::ShortText>::write(const std::string& s) { return Json(s); }

orv_util::Result<std::string, Error> Codec<common::device::ShortText>::read(const Json& v) {
  auto s = Codec<std::string>::read(v);
  if (!s) return s;
  // A string of exactly kCapacity bytes still passes, and so does an empty one.
  if (s->size() > common::device::ShortText::kCapacity)
    return orv_util::err(Error::invalid_length(s->size(), "a string no more than 32 bytes long"));
  return s;
}
}  // namespace common::json

namespace common::interface {
std::string_view to_str(Interface i) {
  switch (i) {
    case Interface::Sim: return "Sim";
    case Interface::Can: return "Can";
    case Interface::Ethernet: return "Ethernet";
    case Interface::Serial: return "Serial";
    case Interface::Virtual: return "Virtual";
    case Interface::Pal: return "Pal";
  }
  // Reached only by a number that matches no enumerator.
  return "Sim";
}
}  // namespace common::interface

/*
 * Implements a test device whose channels hold a value and a rate, either simulated or behind a
 * hardware link, with is_sim() choosing the path. In simulation a rate command writes the live
 * rates directly, and each tick adds a channel's rate to its value. On hardware the same command
 * becomes a frame, and the live channels change only when a status or rate message comes in
 * through update. Recording samples the same live channels on both paths.
 */
#include "orv_devices/test_device/device.hpp"

#include <limits>

#include "../detail.hpp"
#include "common/action/command.hpp"
#include "registration.hpp"

namespace orv_devices::test_device {
namespace {
// SetRoc's "command": the list, or null for none; a missing one stays the
// envelope's missing-field error.
struct SetRocCommand {
  std::optional<common::action::types::test_device::set_roc::ActionCommand> list;
};
}  // namespace
}  // namespace orv_devices::test_device

template <>
struct common::json::Codec<orv_devices::test_device::SetRocCommand> {
  using L = common::action::types::test_device::set_roc::ActionCommand;
  // Null succeeds with an empty holder, while any other value must pass the list's own codec,
  // whose error is handed on unchanged.
  static Result<orv_devices::test_device::SetRocCommand> read(const Json& v) {
    if (v.is_null()) return orv_devices::test_device::SetRocCommand{};
    auto l = Codec<L>::read(v);
    if (!l) return orv_util::err(std::move(l).error());
    return orv_devices::test_device::SetRocCommand{std::move(l).value()};
  }
  static Json write(const orv_devices::test_device::SetRocCommand& c, const WriteOptions& o) {
    // An absent list is written as null, which read turns back into an absent list.
    return c.list ? detail::write_with<Codec<L>>(*c.list, o) : Json(nullptr);
  }
};

namespace orv_devices::test_device {

using namespace orv_devices::detail;
namespace act = common::action;
namespace proto = orv_protocol::command::types::test_device;
using orv_types::device::DeviceResult;

types::orvane::config::Config types::orvane::config::new_test_device(std::size_t channels) {
  // The config holds one value of 100 per channel, so its length matches the channel count.
  return ConfigT<TestDeviceConfig>{{}, TestDeviceConfig{std::vector<std::uint16_t>(channels, 100)}};
}

Test Test::make(std::size_t channels, common::interface::Interface interface, std::uint16_t sub_type) {
  auto r = Record::with_channels(common::device::DeviceBase::from_type("test_device"), channels, Sim{});
  // Hardware needs both an interface other than Sim and a sub_type of 0. Any other pairing keeps
  // the record as built above, with its Sim config.
  if (interface != common::interface::Interface::Sim && sub_type == 0) {
    r.base.interface = interface;
    r.config = types::orvane::config::new_test_device(channels);
  }
  return Test(std::move(r));
}

DeviceResult<ActionResponse> Test::handle_action(const Json& v, std::uint8_t) {
  const auto code = action_code(v);
  if (!code) return orv_util::err(invalid_action(v));
  switch (*code) {
    case act::codes::SetConfig:
      // A simulated device answers with a message made from its base, while hardware accepts the
      // action without sending anything.
      if (is_sim()) return ActionResponse::from(common::interface::InterfaceMessage::from(device.base));
      return ActionResponse{};
    case act::codes::UpdateRecord: {
      auto a = ORV_TRY(read<act::UpdateRecordCommand>(v));
      if (a.record) update_recordable(*a.record);
      return ActionResponse{std::nullopt, true};
    }
    case act::codes::SetRoc: {
      // "command": null is an absent list: a tick when simulated, nothing to send otherwise.
      auto a = ORV_TRY(read<SetRocCommand>(v));
      if (!a.command.list) {
        if (is_sim()) return ActionResponse::from(common::interface::InterfaceMessage::from(device.base));
        return ActionResponse{};
      }
      const auto& entries = a.command.list->commands;
      if (is_sim()) {
        // The whole list fits before any channel changes.
        if (entries.size() > device.live.size()) return orv_util::err(invalid_index(device.live.size()));
        // Null entries and channels past the end of the list keep their rate, so a list of null
        // and then a rate of 5 changes only the second channel.
        for (std::size_t i = 0; i < entries.size(); ++i)
          if (entries[i]) device.live[i].r = entries[i]->roc;
        return ActionResponse::from(common::interface::InterfaceMessage::from(device.base));
      }
      // The live rates are not touched on this path; they follow once a message from the hardware
      // reaches update.
      auto m = ORV_TRY(frame(device.base, a.device_id, proto::set_roc::kCommandId, proto::set_roc::Commands{entries}));
      return ActionResponse::from(std::move(m));
    }
    default: return orv_util::err(invalid_action(v));
  }
}

DeviceResult<ActionResponse> Test::update(const common::interface::InterfaceMessage& m) {
  if (is_sim()) {
    if (tick_of(m))
      for (auto& l : device.live) {
        // The sum is made in 64 bits so that it can pass the 32-bit limit and be caught. A value
        // of 4294967295 with a rate of 1 stays at 4294967295, where a 32-bit sum would wrap to 0.
        const std::uint64_t next = std::uint64_t{l.v} + l.r;
        l.v = next > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                               : static_cast<std::uint32_t>(next);
      }
    return ActionResponse{};
  }
  auto cmd = ORV_TRY(parse(m));
  if (cmd.markers.command == orv_protocol::protocol::v1::command_id::kStatus) {
    auto s = ORV_TRY(decode<proto::status::Commands>(cmd));
    // Entries are applied as they are checked, so a status with more entries than channels updates
    // the existing channels before it returns the error.
    for (std::size_t i = 0; i < s.entries.size(); ++i) {
      if (i >= device.live.size()) return orv_util::err(invalid_index(device.live.size()));
      device.live[i].v = s.entries[i].value;
      device.live[i].r = s.entries[i].roc;
    }
  } else if (cmd.markers.command == proto::set_roc::kCommandId) {
    auto s = ORV_TRY(decode<proto::set_roc::Commands>(cmd));
    for (std::size_t i = 0; i < s.entries.size(); ++i) {
      if (i >= device.live.size()) return orv_util::err(invalid_index(device.live.size()));
      // A rate message may leave a channel out, and that channel keeps its rate, whereas a status
      // sets both value and rate for each entry.
      if (s.entries[i]) device.live[i].r = s.entries[i]->roc;
    }
  }
  return ActionResponse{};
}

orv_types::recordable::types::RecordableStream Test::to_recordable_stream(std::int64_t now) {
  using E = orv_types::recordable::types::test_device::Entry;
  // Sized to the live channels from the start, so a channel without a recorder still has a default
  // entry and later entries keep their positions.
  std::vector<E> entries(device.live.size());
  for (std::size_t i = 0; i < device.live.size() && i < device.recorded.size(); ++i) {
    entries[i].v = device.recorded[i].v.update(now, device.live[i].v);
    entries[i].r = device.recorded[i].r.update(now, device.live[i].r);
  }
  return orv_types::recordable::types::test_device::Stream{std::move(entries)};
}

void Test::update_recordable(bool record) {
  // The value and the rate have separate recorders, which are switched together here.
  for (auto& r : device.recorded) r.v.record = r.r.record = record;
}

}  // namespace orv_devices::test_device

namespace orv_devices::registration {

void register_test_device() { orv_types::device::register_device_t_model<test_device::Test>("test_device"); }

std::unique_ptr<Device> build_test_device(const AddDeviceMessage& msg) {
  // The size and sub_kind come from the mapping; make treats sub_kind 0 as hardware unless the
  // interface is Sim.
  const std::size_t n = msg.mapping.size;
  const auto i = msg.interface;
  return std::make_unique<test_device::Test>(test_device::Test::make(n, i, msg.mapping.sub_kind));
}

}  // namespace orv_devices::registration

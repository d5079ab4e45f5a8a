/*
 * Stands in front of one controller as a parent device and routes traffic between it and six child
 * devices. generate_nodes creates the children in table order, and later routing relies on the
 * first child having the parent's id plus 1, the second plus 2, and so on. Controller messages
 * that reach update are split into frames for the children, while an action aimed at a child is
 * folded into a controller record and framed under the parent's id. Children, actions and message
 * splitting all depend on the Tff config.
 */
#include "orv_devices/virtual_device/device.hpp"

#include <array>
#include <string_view>

#include "../detail.hpp"
#include "common/action/command.hpp"
#include "common/action/set_config.hpp"
#include "common/action/sim_params.hpp"
#include "orv_devices/devices.hpp"
#include "orv_devices/pump/peristaltic/action.hpp"
#include "orv_protocol/command/pump.hpp"
#include "orv_protocol/command/systems.hpp"
#include "orv_protocol/command/valve.hpp"
#include "registration.hpp"

namespace orv_devices::virtual_device {

using namespace orv_devices::detail;
using common::device::kinds::Type;
using common::interface::Interface;
using orv_types::device::DeviceResult;
namespace act = common::action;
namespace proto = orv_protocol::command;
namespace tff = orv_protocol::command::types::systems::tff;

namespace {

// One row of the child table, copied into the add-device message for that child. The name is a
// view, so it must point at text that outlives the table, as the string literals below do.
struct Child {
  std::string_view name;
  Type kind;
  std::size_t channels;
  std::uint16_t sub_kind;
};
// By index: child k sits at parent + k + 1.
constexpr std::array<Child, kChildren> kChildTable{{
    {"FEED PUMP", Type::PeristalticPump, 1, 1},
    {"BUFFER PUMP", Type::PeristalticPump, 1, 1},
    {"PERMEATE PUMP", Type::PeristalticPump, 1, 1},
    {"PRES XDCRS", Type::PressureTransducer, 3, 0},
    {"BALANCES", Type::Balance, 3, 0},
    {"PINCH VALVE", Type::PinchValve, 1, 0},
}};

// A frame to child `child`, sent over the parent's link.
template <class T>
Result<common::interface::InterfaceMessage> child_frame(const common::device::DeviceBase& parent, std::uint8_t child,
                                                        std::uint16_t command, const T& record) {
  // Working on a copy of the parent's base keeps its interface and other link fields while the id
  // alone is replaced by the child's.
  auto header = parent;
  header.device_id = child;
  return frame(header, child, command, record);
}

}  // namespace

VirtualDevice VirtualDevice::make(Interface interface, std::uint16_t sub_kind) {
  Record r;
  r.base = common::device::DeviceBase::from_type("virtual_device");
  r.base.interface = interface;
  // With any other sub_kind the config stays unset, and the is_tff() checks then turn off child
  // creation and refuse actions.
  if (sub_kind == 0) r.config = types::orvane_tff::Tff{};
  return VirtualDevice(std::move(r));
}

std::optional<std::vector<std::pair<DeviceObj, AddDeviceMessage>>> VirtualDevice::generate_nodes(
    const AddDeviceMessage& message) {
  if (!is_tff()) return std::nullopt;
  // device_ids() derives its range from this count, which is the table size even if a child below
  // is skipped.
  device.number_devices = kChildren;
  std::vector<std::pair<DeviceObj, AddDeviceMessage>> out;
  // No device id is set on the child messages, so whoever assigns ids must keep this order,
  // starting just after the parent. A different order would send frames to the wrong child.
  for (const auto& c : kChildTable) {
    AddDeviceMessage m;
    m.user_id = device.base.user_id;
    m.name = std::string(c.name);
    m.mapping = common::device::kinds::DeviceMapping{c.kind, c.channels, c.sub_kind};
    m.virtual_device_id = device.base.device_id;
    m.defaults = message.defaults;
    // A simulated parent gets simulated children, which tick by themselves. Under any other
    // interface the children are Virtual, since their traffic passes through the parent.
    m.interface = device.base.interface == Interface::Sim ? Interface::Sim : Interface::Virtual;
    auto child = create_device(m);
    if (!child) continue;
    out.emplace_back(DeviceObj{std::move(child)}, std::move(m));
  }
  return out;
}

std::vector<std::uint8_t> VirtualDevice::device_ids() const {
  // A parent with id 10 and six children gives 11 to 16. The sums are cut to 8 bits, so with id
  // 252 the start is 253 and the end wraps to 3; the check below then returns an empty list.
  const auto start = static_cast<std::uint8_t>(device.base.device_id + 1);
  const auto end = static_cast<std::uint8_t>(start + device.number_devices);
  std::vector<std::uint8_t> ids;
  if (end <= start) return ids;
  for (unsigned id = start; id < end; ++id) ids.push_back(static_cast<std::uint8_t>(id));
  return ids;
}

std::unique_ptr<orv_events::live::LiveJson> VirtualDevice::into_live() const {
  // The parent has no readings of its own, so its live value is null.
  return orv_events::live::make_live(Json(nullptr));
}

common::json::Result<Json> VirtualDevice::fields_json() const { return common::json::to_value(device); }

std::string VirtualDevice::debug() const {
  return "VirtualDevice { base: .., config: " + std::string(is_tff() ? "Tff" : "None") +
         ", number_devices: " + std::to_string(device.number_devices) + " }";
}

common::json::Result<Record> VirtualDevice::read_record(const Json& v) { return common::json::from_value<Record>(v); }

DeviceResult<ActionResponse> VirtualDevice::handle_action(const Json& action, std::uint8_t device_id) {
  if (!is_tff()) return orv_util::err(invalid_action(action));
  return types::orvane_tff::action::handle_action(*this, action, device_id);
}

DeviceResult<ActionResponse> VirtualDevice::update(const common::interface::InterfaceMessage& message) {
  // The system itself has nothing to simulate; its simulated children tick on their own.
  if (tick_of(message)) return ActionResponse{};
  // Placed after the tick test, so a device without the Tff config still accepts ticks but answers
  // any other message with this error.
  if (!is_tff()) return orv_util::err(Error(common::interface::error::Error::virtual_device()));
  auto cmd = ORV_TRY(parse(message));
  const auto& parent = device.base;
  // Here k counts from 1: with a parent id of 10, child(4) is 14, the pressure transducers.
  const auto child = [&](std::size_t k) { return static_cast<std::uint8_t>(parent.device_id + k); };
  std::vector<common::interface::InterfaceMessage> out;
  switch (cmd.markers.command) {
    case tff::set_config::kCommandId: {
      auto c = ORV_TRY(decode<tff::set_config::Commands>(cmd));
      // All three pumps get a frame, and a pump missing from the record gets one made from a
      // default PumpSetConfig. The balance and pinch_valve entries of the same record produce no
      // frames.
      for (std::size_t k = 0; k < 3; ++k) {
        const auto record = c.pumps[k] ? c.pumps[k]->to_masterflex_set_config()
                                       : tff::set_config::PumpSetConfig{}.to_masterflex_set_config();
        out.push_back(ORV_TRY(child_frame(parent, child(k + 1), tff::set_config::kCommandId, record)));
      }
      break;
    }
    case orv_protocol::protocol::v1::command_id::kStatus: {
      auto s = ORV_TRY(decode<tff::status::Commands>(cmd));
      const auto status = orv_protocol::protocol::v1::command_id::kStatus;
      for (std::size_t k = 0; k < 3; ++k) {
        // A pump missing from the status gets no frame, so nothing overwrites its last known state
        // with defaults.
        if (!s.pumps[k]) continue;
        proto::pump::status::Commands one;
        one.entries.push_back(*s.pumps[k]);
        out.push_back(ORV_TRY(child_frame(parent, child(k + 1), status, one)));
      }
      proto::pressure::transducer::status::Commands pressures;
      // Missing transducers are filled with default entries because a child matches entries to
      // channels by position. If only the third is present, it must still arrive at index 2.
      for (const auto& p : s.pressure_transducers)
        pressures.entries.push_back(p.value_or(proto::pressure::transducer::status::Command{}));
      out.push_back(ORV_TRY(child_frame(parent, child(4), status, pressures)));
      proto::balance::status::Commands balances;
      // Gaps are filled here for the same reason, so a balance's index remains its channel index.
      for (const auto& b : s.balances) balances.entries.push_back(b.value_or(proto::balance::status::Command{}));
      out.push_back(ORV_TRY(child_frame(parent, child(5), status, balances)));
      proto::valve::pinch::status::Commands pinch;
      // A missing position is reported as 1.0, fully open, which is also where a new pinch valve
      // starts.
      pinch.entries.push_back(proto::valve::pinch::status::Command{s.pinch_valve.value_or(1.0f)});
      out.push_back(ORV_TRY(child_frame(parent, child(6), status, pinch)));
      break;
    }
    // Other commands are accepted without producing frames for the children.
    default: return ActionResponse{};
  }
  // The children are not touched here. Their frames go back in the response, and delivering them
  // is left to the caller.
  return ActionResponse{std::move(out), false};
}

// ---- actions for the children -------------------------------------------------

namespace types::orvane_tff::action {

namespace {

using Response = DeviceResult<ActionResponse>;

// The controller frame of a child action, addressed to the parent.
template <class T>
Response send(const VirtualDevice& parent, std::uint16_t command, const T& record) {
  return ActionResponse::from(ORV_TRY(frame(parent.base(), parent.base().device_id, command, record)));
}

// Gives a pointer into the list, or null when the list is empty or its first entry is null, so the
// list must outlive the result. One entry is enough for the pump and pinch children, which have a
// single channel.
template <class C>
const C* first_entry(const std::vector<std::optional<C>>& entries) {
  return !entries.empty() && entries[0] ? &*entries[0] : nullptr;
}

// Handles the three pump children. handle_action has already limited k to 1 to 3, so k - 1 is a
// valid slot, and the paths below write that pump's slot and no other.
Response pump(const VirtualDevice& parent, std::size_t k, const Json& v, std::uint64_t code) {
  namespace pa = orv_devices::pump::peristaltic::action;
  if (code == act::codes::SetConfig) {
    auto a = ORV_TRY(read<act::set_config::Form3>(v));
    tff::set_config::Commands c = tff::set_config::Commands::new_record();
    tff::set_config::PumpSetConfig p;
    // If either part has no first entry, p keeps its default for that part and the record is still
    // sent.
    if (const auto* s = first_entry(a.command.stat.entries)) p.stat = *s;
    if (const auto* s = first_entry(a.command.config.entries)) p.config = *s;
    c.pumps[k - 1] = p;
    return send(parent, tff::set_config::kCommandId, c);
  }
  if (code == act::codes::SetCalibration) {
    // Reading the command before refusing it means a malformed one returns its read error, while a
    // well-formed one is quoted in the refusal.
    auto a = ORV_TRY(read<act::types::pump::peristaltic::masterflex::set_calibration::ActionCommand>(v));
    return orv_util::err(invalid_action("Invalid MasterFlex pump " + std::to_string(k) + " set_calibration command " +
                                        common::json::to_string(a.command)));
  }
  auto a = ORV_TRY(pa::try_from(v));
  tff::action::Commands c;
  if (const auto* start = std::get_if<pa::Start>(&a)) {
    tff::action::PumpAction p{tff::action::PumpActionKind::Start, std::nullopt};
    // A start without a first entry is still sent, just with no start settings. Stop and speed
    // changes without one send nothing.
    if (const auto* e = first_entry(start->command.commands)) p.start = *e;
    c.pumps[k - 1] = p;
  } else if (const auto* stop = std::get_if<pa::Stop>(&a)) {
    const auto* e = first_entry(stop->command.commands);
    // Only a flag of 1 stops the pump; a missing entry or another flag succeeds without sending a
    // frame.
    if (!e || e->flag != 1) return ActionResponse{};
    c.pumps[k - 1] = tff::action::PumpAction{tff::action::PumpActionKind::Stop, std::nullopt};
  } else if (const auto* speed = std::get_if<pa::ChangeSpeed>(&a)) {
    const auto* e = first_entry(speed->command.commands);
    if (!e) return ActionResponse{};
    // A speed change goes out as a Start that carries the new rate and its units, with the first
    // two fields zero and the last two empty.
    c.pumps[k - 1] = tff::action::PumpAction{
        tff::action::PumpActionKind::Start,
        proto::pump::start::Command{0, 0, e->rate_units, e->rate, std::nullopt, std::nullopt}};
  } else {
    return orv_util::err(invalid_action(v));
  }
  auto f = ORV_TRY(frame(parent.base(), parent.base().device_id, tff::action::kCommandId, c));
  // The frame is built here instead of through send() because a stop has to be marked before the
  // frame is wrapped in a response.
  if (std::holds_alternative<pa::Stop>(a)) f.mark_stop();
  return ActionResponse::from(std::move(f));
}

// Sends nothing to the controller. The listed actions are read only to check their form, so a
// malformed payload gives an error and a valid one an empty response.
Response pressure(const Json& v, std::uint64_t code) {
  switch (code) {
    case act::codes::SetConfig: (void)ORV_TRY(read<act::set_config::Form2>(v)); break;
    case act::codes::SetSimParams: (void)ORV_TRY(read<act::sim_params::SetSimParamsPayload>(v)); break;
    case act::codes::UpdateRecord: (void)ORV_TRY(read<act::UpdateRecordCommand>(v)); break;
    case act::codes::Tare: (void)ORV_TRY(read<act::pressure::transducer::tare::ActionCommand>(v)); break;
    default: return orv_util::err(invalid_action(v));
  }
  return ActionResponse{};
}

// The set_config record with the name of a balance, pressure or pinch child.
template <class E>
Response named_set_config(const VirtualDevice& parent, const Json& v,
                          std::optional<E> tff::set_config::Commands::*entry) {
  auto a = ORV_TRY(read<act::set_config::Form2>(v));
  tff::set_config::Commands c = tff::set_config::Commands::new_record();
  // Only the name is taken from the action. Without one, the entry keeps its defaults and is still
  // sent.
  E e;
  if (a.command.base.name) e.name = orv_protocol::Text<32>::from(*a.command.base.name);
  // The member pointer selects the child's entry, which lets the balance and pinch valve share
  // this code.
  c.*entry = e;
  return send(parent, tff::set_config::kCommandId, c);
}

Response balance(const VirtualDevice& parent, const Json& v, std::uint64_t code) {
  switch (code) {
    case act::codes::SetConfig: return named_set_config(parent, v, &tff::set_config::Commands::balance);
    case act::codes::Tare:
    case act::codes::Zero: {
      // Tare and Zero use the same payload, so one reader serves both and the action code decides
      // which kind is sent.
      auto a = ORV_TRY(read<act::balance::tare::ActionCommand>(v));
      const auto kind = code == act::codes::Tare ? tff::action::BalanceActionKind::Tare
                                                 : tff::action::BalanceActionKind::Zero;
      tff::action::Commands c;
      // Flags of 1, 0 and 1 set the first and third balances and leave the second empty. Entries
      // past the third are ignored, and the record is sent even if no flag is set.
      for (std::size_t i = 0; i < 3 && i < a.command.commands.size(); ++i)
        if (a.command.commands[i] && a.command.commands[i]->flag == 1) c.balances[i] = kind;
      return send(parent, tff::action::kCommandId, c);
    }
    case act::codes::SetSimParams: {
      (void)ORV_TRY(read<act::sim_params::SetSimParamsPayload>(v));
      // The payload is read first so that a malformed one returns its read error; a well-formed
      // one is refused as an invalid action. UpdateRecord below works the same way.
      return orv_util::err(invalid_action(v));
    }
    case act::codes::UpdateRecord: {
      (void)ORV_TRY(read<act::UpdateRecordCommand>(v));
      return orv_util::err(invalid_action(v));
    }
    default: return orv_util::err(invalid_action(v));
  }
}

Response pinch_valve(const VirtualDevice& parent, const Json& v, std::uint64_t code) {
  switch (code) {
    case act::codes::SetConfig: return named_set_config(parent, v, &tff::set_config::Commands::pinch_valve);
    case act::codes::SetPosition: {
      auto a = ORV_TRY(read<act::valve::pinch::set_position::ActionCommand>(v));
      tff::action::Commands c;
      tff::action::PinchValveAction p{tff::action::PinchValveActionKind::SetPosition, std::nullopt};
      // Without a first entry the SetPosition action is sent with no position.
      if (const auto* e = first_entry(a.command.commands)) p.position = e->position;
      c.pinch_valve = p;
      return send(parent, tff::action::kCommandId, c);
    }
    case act::codes::UpdateRecord: {
      (void)ORV_TRY(read<act::UpdateRecordCommand>(v));
      return orv_util::err(invalid_action(v));
    }
    default: return orv_util::err(invalid_action(v));
  }
}

}  // namespace

DeviceResult<ActionResponse> handle_action(const VirtualDevice& parent, const Json& v, std::uint8_t device_id) {
  const auto code = action_code(v);
  const std::uint8_t parent_id = parent.base().device_id;
  // An id below the parent's becomes 0, which the next check refuses. Without this test the 8-bit
  // subtraction could wrap into range: parent 255 and id 2 would give 3, a pump.
  const std::size_t k = device_id < parent_id ? 0 : static_cast<std::uint8_t>(device_id - parent_id);
  // The parent's own id gives 0 and is refused too, so actions reach the controller only through
  // one of its children.
  if (!code || k < 1 || k > kChildren) return orv_util::err(invalid_action(v));
  // The cases follow the order of kChildTable, and the range check above leaves 6, the pinch
  // valve, as the only value for the default.
  switch (k) {
    case 1:
    case 2:
    case 3: return pump(parent, k, v, *code);
    case 4: return pressure(v, *code);
    case 5: return balance(parent, v, *code);
    default: return pinch_valve(parent, v, *code);
  }
}

}  // namespace types::orvane_tff::action

}  // namespace orv_devices::virtual_device

namespace orv_devices::registration {

void register_virtual_device() {
  // Stored records are rebuilt through read_record, and a read error goes back to the caller
  // instead of a device.
  orv_types::device::Registry::global().add(
      "virtual_device", [](const common::json::Json& v) -> common::json::Result<std::unique_ptr<Device>> {
        auto r = virtual_device::VirtualDevice::read_record(v);
        if (!r) return orv_util::err(std::move(r).error());
        return std::unique_ptr<Device>(std::make_unique<virtual_device::VirtualDevice>(std::move(r).value()));
      });
}

std::unique_ptr<Device> build_virtual_device(const AddDeviceMessage& msg) {
  const auto i = msg.interface;
  return std::make_unique<virtual_device::VirtualDevice>(virtual_device::VirtualDevice::make(i, msg.mapping.sub_kind));
}

}  // namespace orv_devices::registration

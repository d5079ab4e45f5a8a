/*
 * Models a scale with several channels that is either simulated or driven over a link. Actions
 * enter through handle_action, which changes readings in place when simulated and otherwise mostly
 * answers with a frame to send. Readings then move in update, from clock ticks when simulated and
 * from status replies when not. The live grams are the shared state behind recording, simulation
 * parameters and get_live.
 */
#include "orv_devices/balance/device.hpp"

#include "../detail.hpp"
#include "registration.hpp"

namespace orv_devices::balance {

using namespace orv_devices::detail;
namespace act = common::action;
namespace proto = orv_protocol::command;
using orv_types::device::DeviceResult;

namespace {
constexpr Labels kLabels{"Balance", "g", "g/s"};
void init_live(Live& l) { l.grams = 0.0f; }
}  // namespace

// With `flag` set, an interface other than Sim is not stored and no hardware configuration is
// made. Only the Sim interface starts the channels at 0 g.
Balance Balance::make(std::size_t size, common::interface::Interface interface, bool flag) {
  return Balance(sim_or_hardware<Record>("balance", size, interface, flag, init_live, [](std::size_t n) {
    return types::ohaus::config::Config{
        ConfigT<std::vector<types::ohaus::config::OhausConfig>>{{}, std::vector<types::ohaus::config::OhausConfig>(n)}};
  }));
}

DeviceResult<ActionResponse> Balance::handle_action(const Json& v, std::uint8_t) {
  const auto code = action_code(v);
  if (!code) return orv_util::err(invalid_action(v));
  // A filled result, success or error, ends the call here; an empty one means the code is not a
  // shared action and the switch below decides.
  if (auto r = shared_action(*this, v, *code, init_live, true)) return std::move(*r);
  switch (*code) {
    case act::codes::Tare:
    case act::codes::Zero: {
      auto a = ORV_TRY(read<act::balance::tare::ActionCommand>(v));
      // With 2 channels, flags [1, absent] zero channel 0 only, and a list of 3 fails before any
      // reading changes.
      if (is_sim()) return zero_flagged(device.live, &Live::grams, a.command.commands);
      proto::balance::tare::Commands list{a.command.commands};
      // The frame never carries more entries than there are channels: 3 entries for 2 channels go
      // out as 2, while a shorter list is sent unchanged.
      if (list.entries.size() > device.live.size()) list.entries.resize(device.live.size());
      const auto id = *code == act::codes::Tare ? proto::balance::tare::kTareCommandId
                                                : proto::balance::tare::kZeroCommandId;
      auto m = ORV_TRY(frame(device.base, a.device_id, id, list));
      return ActionResponse::from(std::move(m));
    }
    default: return orv_util::err(invalid_action(v));
  }
}

DeviceResult<ActionResponse> Balance::update(const common::interface::InterfaceMessage& m) {
  if (is_sim()) {
    if (auto now = tick_of(m)) step(device.live, device.emulated, &Live::grams, *now);
    return ActionResponse{};
  }
  auto cmd = ORV_TRY(parse(m));
  if (cmd.markers.command == proto::types::common::set_config::kCommandId)
    return ORV_TRY(name_reply(device, cmd)).response;
  // Each reading becomes weight times the factor of its unit; an entry lacking either one clears
  // its channel, and an unknown unit ends in an error.
  if (cmd.markers.command == orv_protocol::protocol::v1::command_id::kStatus)
    return ORV_TRY(unit_status(device, cmd, &Live::grams, &proto::balance::status::Command::weight,
                               proto::balance::status::grams_per_unit))
        .response;
  return ActionResponse{};
}

orv_types::recordable::types::RecordableStream Balance::to_recordable_stream(std::int64_t now) {
  using E = orv_types::recordable::types::balance::Entry;
  return orv_types::recordable::types::balance::Stream{
      stream<E>(device.live, device.recorded, &Live::grams, &Recordable::g, &E::g, now)};
}

void Balance::update_recordable(bool record) { set_record(device.recorded, &Recordable::g, record); }

std::optional<Json> Balance::get_sim_params() const {
  if (!is_sim()) return std::nullopt;
  return detail::get_sim_params(device.live, device.emulated, &Live::grams, kLabels);
}

std::optional<Json> Balance::set_sim_params(std::vector<orv_param::SimParam> params) {
  if (is_sim()) detail::set_sim_params(device.live, device.emulated, &Live::grams, params);
  return std::nullopt;
}

std::optional<double> Balance::get_live(const orv_types::pid::accessor::Accessor& a, std::size_t i) const {
  if (a.quantity != orv_types::pid::accessor::Quantity::Weight || i >= device.live.size() || !device.live[i].grams)
    return std::nullopt;
  static constexpr float kDivisor[] = {1.0f, 28.34952f, 453.59238f, 1000.0f, 0.2f, 101.9716f};
  const std::uint8_t u = a.units.value_or(0);
  // This bound keeps `u` inside the six-entry table, so both must change together.
  if (u > 5) return std::nullopt;
  // Stored grams are divided by the unit's entry: 500 g with unit 3 gives 0.5.
  return static_cast<double>(*device.live[i].grams / kDivisor[u]);
}

}  // namespace orv_devices::balance

namespace orv_devices::registration {

void register_balance() { orv_types::device::register_device_t_model<balance::Balance>("balance"); }

std::unique_ptr<Device> build_balance(const AddDeviceMessage& msg) {
  const std::size_t n = msg.mapping.size;
  const auto i = msg.interface;
  const bool other = msg.mapping.sub_kind != 0;
  return std::make_unique<balance::Balance>(balance::Balance::make(n, i, other));
}

}  // namespace orv_devices::registration

/*
 * Builds the messages that add a numbered set of mock devices. to_add_device_messages picks a
 * table, serial_lab pairs its rows with shuffled ids, and message fills in each request. The two
 * single-device setups skip the shuffle and use id 1.
 */
#include "orv_app_lib/state/mock_lab.hpp"

#include <random>
#include <string_view>

namespace orv_app_lib::state::mock {

using common::device::kinds::DeviceMapping;
using common::device::kinds::Type;
using common::interface::Interface;
using common::types::user::UserId;

namespace {

struct MockDevice {
  std::string_view name;
  Type kind;
  std::uint16_t sub_kind;
  std::size_t channels;
};

constexpr MockDevice kSetup0[] = {
    {"MFPP000001", Type::PeristalticPump, 1, 1}, {"MFPP000002", Type::PeristalticPump, 1, 1},
    {"MFPP000003", Type::PeristalticPump, 1, 1}, {"SCIP000001", Type::PressureTransducer, 0, 12},
    {"OHSA000001", Type::Balance, 0, 4},         {"PV000001", Type::PinchValve, 0, 1},
};
constexpr MockDevice kSetup1[] = {
    {"OIL_PUMP", Type::PeristalticPump, 1, 1},
    {"ORV_PUMP", Type::PeristalticPump, 1, 1},
    {"DILUTION_PUMP", Type::PeristalticPump, 1, 1},
    {"PRES_TDCR", Type::PressureTransducer, 0, 12},
    {"TEMP_PROBE", Type::TemperatureProbe, 0, 4},
    {"SOL_VALVES", Type::SolenoidValve, 0, 4},
    {"MFM", Type::MassFlowMeter, 0, 4},
};
constexpr MockDevice kSetup2[] = {
    {"PUMP0", Type::PeristalticPump, 0, 1},
    {"PUMP1", Type::PeristalticPump, 0, 1},
    {"PUMP2", Type::PeristalticPump, 0, 1},
    {"PH_PROBE", Type::PhProbe, 0, 3},
};
constexpr MockDevice kSetup3[] = {
    {"PP6_000001", Type::PeristalticPump, 0, 6},
    {"TRBD000001", Type::OpticalDensity, 0, 3},
};
constexpr MockDevice kTff = {"TFF", Type::VirtualDevice, 0, 1};

AddDeviceMessage message(const MockDevice& d, UserId user, Interface interface, std::uint8_t id, bool record) {
  AddDeviceMessage m;
  m.user_id = user;
  m.device_id = id;
  // The mapping takes channels before sub_kind, the reverse of the tables: a row ending in 0, 12
  // means sub_kind 0 and 12 channels.
  m.mapping = DeviceMapping{d.kind, d.channels, d.sub_kind};
  m.name = std::string(d.name);
  m.interface = interface;
  m.defaults.record = record;
  return m;
}

template <std::size_t N>
std::vector<AddDeviceMessage> serial_lab(const MockDevice (&devices)[N], bool record) {
  // N comes from the array itself, so there is exactly one id for each row.
  const auto ids = random_ids(static_cast<std::uint8_t>(N));
  std::vector<AddDeviceMessage> out;
  out.reserve(N);
  for (std::size_t k = 0; k < N; ++k)
    out.push_back(message(devices[k], UserId::lab(), Interface::Serial, ids[k], record));
  return out;
}

}  // namespace

// Returns the numbers 1 to n in random order, without repeats; zero gives an empty list.
std::vector<std::uint8_t> random_ids(std::uint8_t n) {
  // Each thread seeds its own generator, so calls need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::vector<std::uint8_t> ids(n);
  for (std::uint8_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint8_t>(i + 1);
  // Shuffles from the last position down to 1; for three ids that is positions 2 and 1, as
  // position 0 has nothing left to swap with.
  for (std::size_t i = ids.size(); i-- > 1;) {
    // The range includes i itself, so an id may stay in place; without that, some orders could
    // never occur.
    std::uniform_int_distribution<std::size_t> pick(0, i);
    std::swap(ids[i], ids[pick(rng)]);
  }
  return ids;
}

std::vector<AddDeviceMessage> MockLabSetup::to_add_device_messages(
    const common::system::SystemSettings& settings) const {
  const bool record = settings.settings.devices.records_by_default();
  switch (number) {
    case 0: return serial_lab(kSetup0, record);
    case 1: return serial_lab(kSetup1, record);
    case 2: return serial_lab(kSetup2, record);
    case 3: return serial_lab(kSetup3, record);
    // Same device as setup 5, but owned by user 1 on the Sim interface instead of the lab on
    // Serial.
    case 4: return {message(kTff, UserId::user(1), Interface::Sim, 1, record)};
    case 5: return {message(kTff, UserId::lab(), Interface::Serial, 1, record)};
    // An unknown setup number adds no devices.
    default: return {};
  }
}

}  // namespace orv_app_lib::state::mock

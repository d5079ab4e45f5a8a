// Session request handlers: a device action on a simulated and on a serial
// device (frames published), and link guessing over a 20-device lab.

#include <benchmark/benchmark.h>

#include <string>

#include "common/system/system_settings.hpp"
#include "orv_app_lib/handlers/devices.hpp"
#include "orv_app_lib/state/links.hpp"

namespace {

using common::json::Json;
using common::types::user::UserId;
using orv_app_lib::handlers::HandlerMessage;

// Times device actions and link guessing against state held in memory. run_action() builds a new
// AppState, takes a listener on its channels, adds one device and then hands the handler the same
// parsed action in each iteration, draining what was published on the same thread. The link
// benchmark needs no AppState: it compares a hand-built device list with a JSON setup.
orv_app_lib::state::AppState make_state() {
  return orv_app_lib::state::AppState(4096, common::system::SystemSettings::default_settings());
}

// Adds the device under user 1, the user the action is later sent for. The result is dereferenced
// unchecked, so the add has to succeed.
std::uint8_t add(const orv_app_lib::state::AppState& state, common::device::kinds::Type kind, std::size_t channels,
                 common::interface::Interface interface) {
  orv_events::events::messages::AddDeviceMessage m;
  m.user_id = UserId::user(1);
  m.mapping = {kind, channels, 0};
  m.interface = interface;
  return *state.setup(UserId::user(1)).add_device(m);
}

void run_action(benchmark::State& st, common::device::kinds::Type kind, std::size_t channels,
                common::interface::Interface interface, const std::string& command) {
  auto state = make_state();
  auto listener = state.channels();
  const auto id = add(state, kind, channels, interface);
  // `command` is the tail of the object, from the leading comma to the closing brace. With id 1
  // the simulated case becomes {"device_id":1,"action":6,"command":{"commands":[1,0,1,0]}}.
  // Parsing here keeps it out of the timing.
  const Json action = Json::parse(R"({"device_id":)" + std::to_string(id) + command);
  for (auto _ : st) {
    auto r = orv_app_lib::handlers::devices::handle_device_action(
        HandlerMessage{UserId::user(1), UserId::user(1), orv_events::request::RequestMessage{"device_action", action},
                       state, orv_app_lib::handlers::WebSocketSource{}});
    benchmark::DoNotOptimize(r);
    // Empties the listener so that events do not pile up over the iterations; this is part of the
    // measured time.
    while (listener.receiver.try_recv().status == orv_events::broadcast::RecvStatus::Ok) {}
  }
}

void BM_DeviceActionSim(benchmark::State& st) {
  run_action(st, common::device::kinds::Type::SolenoidValve, 4, common::interface::Interface::Sim,
             R"(,"action":6,"command":{"commands":[1,0,1,0]}})");
}
BENCHMARK(BM_DeviceActionSim);

void BM_DeviceActionSerial(benchmark::State& st) {
  run_action(st, common::device::kinds::Type::PhProbe, 2, common::interface::Interface::Serial,
             R"(,"action":8,"command":{"commands":[7.0,1.0]}})");
}
BENCHMARK(BM_DeviceActionSerial);

void BM_GuessDeviceLinks20(benchmark::State& st) {
  orv_types::device::DeviceList lab;
  Json devices = Json::object();
  // Device 3 is DEV3 of type PP on both sides; device 4 is DEV4 of type PH in the lab but "other"
  // of type PH in the setup.
  for (int i = 1; i <= 20; ++i) {
    auto d = std::make_unique<orv_types::device::TempDevice>();
    d->header.device_id = static_cast<std::uint8_t>(i);
    d->header.name = "DEV" + std::to_string(i);
    d->header.type = i % 2 ? "PP" : "PH";
    lab.insert(static_cast<std::uint8_t>(i), orv_types::device::DeviceObj{std::move(d)});
    // Half match by name and type, the rest by type only.
    devices[std::to_string(i)] = Json{
        {"device", {{"name", i % 2 ? "DEV" + std::to_string(i) : "other"}, {"type", i % 2 ? "PP" : "PH"}}}};
  }
  const std::optional<Json> setup = Json{{"devices", devices}};
  for (auto _ : st) benchmark::DoNotOptimize(orv_app_lib::state::utils::guess_device_links(lab, setup));
}
BENCHMARK(BM_GuessDeviceLinks20);

}  // namespace

/*
 * Builds devices through the factory or their own make functions, drives them with JSON actions,
 * ticks and serial frames, and compares replies, live state and serialised text with exact values.
 * A channel command on a simulated device changes the device itself, while on hardware it becomes
 * an outgoing frame and live state waits for a status frame passed to update. Several tests keep
 * using one device, so later expectations build on what earlier steps left behind.
 */
#include "orv_devices/balance/device.hpp"
#include "orv_devices/devices.hpp"
#include "orv_devices/mass_flow/meter.hpp"
#include "orv_devices/pressure/device.hpp"
#include "orv_devices/temperature/device.hpp"
#include "orv_devices/test_device/device.hpp"
#include "orv_devices/valve/pinch.hpp"
#include "orv_devices/valve/solenoid.hpp"
#include "orv_protocol/command/valve.hpp"
#include "support.hpp"

namespace models_test {

namespace {
using common::interface::Interface;
using orv_types::pid::accessor::Accessor;
using orv_types::pid::accessor::Quantity;
namespace proto = orv_protocol::command;
using Kind = common::device::kinds::Type;

// Folds success and failure into one string, so that a single comparison checks both the outcome
// and the error message.
std::string text(const orv_types::device::DeviceResult<orv_types::device::ActionResponse>& r) {
  return r ? "ok" : r.error().text();
}

// Describes a fresh device with n channels and recording off. Tests that need a prior state or
// recording set those fields on the returned message.
orv_events::events::messages::AddDeviceMessage msg(Kind k, std::size_t n, Interface i, std::uint16_t sub = 0) {
  orv_events::events::messages::AddDeviceMessage m;
  m.mapping = {k, n, sub};
  m.interface = i;
  m.defaults.record = false;
  return m;
}

// The live push writes every kind's live view as text, without the tree:
// the same text, before and after simulation ticks.
TEST(Factory, LiveTextOfEveryKind) {
  const auto tick = common::interface::InterfaceMessage::tick();
  int kinds = 0;
  // The numeric range is walked instead of a list of names; codes without a model, or for which
  // the factory returns null, are skipped.
  for (int code = 0; code <= 27; ++code) {
    const auto k = static_cast<Kind>(code);
    if (!common::device::kinds::has_model(k)) continue;
    auto d = orv_devices::create_device(msg(k, 3, Interface::Sim));
    if (!d) continue;
    ++kinds;
    for (int t = 0; t < 3; ++t) {
      // The string starts non-empty to show that live_text appends to its argument and keeps what
      // is already there.
      std::string text = "x";
      ASSERT_TRUE(d->live_text(text)) << code;
      EXPECT_EQ(text, "x" + d->live_json()->dump()) << common::device::kinds::as_str(k);
      // Ticking comes after the comparison, so the three rounds see the state after zero, one and
      // two ticks.
      orv_events::events::messages::RecordedValues recorded;
      (void)d->update_and_collect(tick, 1000 * (t + 1), recorded);
    }
  }
  // Guards against an empty pass: if the factory began to return null everywhere, the loop above
  // would compare nothing and still succeed.
  EXPECT_GE(kinds, 10);
}

TEST(Factory, KindsAndVariants) {
  // These kinds have no device behind them, and the factory says so with a null pointer, which
  // callers must check.
  for (Kind k : {Kind::DiaphragmPump, Kind::PistonPump, Kind::RotaryValve, Kind::Mixer, Kind::LoadCell})
    EXPECT_EQ(orv_devices::create_device(msg(k, 1, Interface::Sim)), nullptr);
  // A solenoid valve asked for on a serial interface still becomes a simulated one, which is why
  // the text below shows interface 0 and the configuration "Sim".
  auto sol = orv_devices::create_device(msg(Kind::SolenoidValve, 2, Interface::Serial));
  EXPECT_EQ(sol->base().interface, Interface::Sim);
  EXPECT_EQ(
      sol->to_json()->dump(),
      R"({"type":"solenoid_valve","base":{"name":"","type":"solenoid_valve","device_id":0,"user_id":"L","interface":0,"virtual_device_id":null},"live":[{"p":0},{"p":0}],"stat":[null,null],"recorded":[{"p":{"r":false,"k":"OnChange","t":0,"v":null,"c":0}},{"p":{"r":false,"k":"OnChange","t":0,"v":null,"c":0}}],"config":"Sim"})");
  // Pinch valves do keep the serial interface's maker configuration, with one entry for each of
  // the two channels.
  auto pv = orv_devices::create_device(msg(Kind::PinchValve, 2, Interface::Serial));
  EXPECT_EQ((*pv->to_json())["config"].dump(), R"({"Orvane":{"Orvane":{"protocol":0,"config":[null,null]}}})");
  auto pt = orv_devices::create_device(msg(Kind::PressureTransducer, 3, Interface::Serial));
  EXPECT_EQ((*pt->to_json())["config"].dump(), R"({"SciLog":{"SciLog":{"protocol":0,"config":[{},{},{}]}}})");
  auto td = orv_devices::create_device(msg(Kind::TestDevice, 2, Interface::Serial));
  EXPECT_EQ((*td->to_json())["config"].dump(),
            R"({"type":"Orvane","config":{"type":"TestDevice","config":{"protocol":0,"data":{"roc":[100,100]}}}})");
  // Serial is requested here as well, but with sub-type 1 the balance falls back to simulation,
  // and its live weights start out as null.
  auto bal = orv_devices::create_device(msg(Kind::Balance, 2, Interface::Serial, 1));
  EXPECT_EQ(bal->base().interface, Interface::Sim);
  EXPECT_EQ((*bal->to_json())["live"].dump(), R"([{"g":null},{"g":null}])");

  // The message's recording default has to reach the channel's own record flag, not just the
  // message.
  auto rec = msg(Kind::MassFlowMeter, 1, Interface::Sim);
  rec.defaults.record = true;
  auto mfm = orv_devices::create_device(rec);
  EXPECT_TRUE(mfm->as<orv_devices::mass_flow::meter::MassFlowMeter>()->device.recorded[0].v.record);
}

// The stored state has one channel and the message asks for three. Channel 0 keeps its stored
// settings, while the two added channels get the defaults: icon 1 and the range -80 to 200.
TEST(Factory, TemperaturePriorState) {
  auto m = msg(Kind::TemperatureProbe, 3, Interface::Sim);
  m.json = J(
      R"({"type":"temperature_probe","base":{"name":"","type":"temperature_probe","device_id":1,"user_id":"L","interface":0},
    "live":[{"c":1.0}],"stat":[{"icon":2,"min_temp":0.0,"max_temp":100.0}],"recorded":[{"c":{"r":false,"k":"OnChange","t":0,"v":null,"c":0}}],"config":{"type":"Sim"}})");
  auto d = orv_devices::create_device(m);
  const auto& t = d->as<orv_devices::temperature::TemperatureProbe>()->device;
  EXPECT_EQ(
      common::json::to_string(t.stat),
      R"([{"icon":2,"min_temp":0.0,"max_temp":100.0},{"icon":1,"min_temp":-80.0,"max_temp":200.0},{"icon":1,"min_temp":-80.0,"max_temp":200.0}])");
  // The emulated signal takes its upper limit from the restored max_temp, so the two have to stay
  // in step.
  EXPECT_EQ(t.emulated[0].signal.max, 100.0f);
  // Live values aren't restored: the stored 1.0 gives way to the starting value 25.0.
  EXPECT_EQ(common::json::to_string(t.live), R"([{"c":25.0},{"c":25.0},{"c":25.0}])");
  // Prior state of another type doesn't stop creation; a device still comes back.
  m.json = J(R"({"type":"balance"})");
  EXPECT_NE(orv_devices::create_device(m), nullptr);
}

// The router's result has two layers. An error would mean the message failed, while an empty
// optional inside a success means that no device was addressed.
TEST(Router, FindsDevicesAndIgnoresBadIds) {
  orv_types::device::DeviceList list;
  auto m = msg(Kind::SolenoidValve, 3, Interface::Sim);
  auto id = list.add_device(m, orv_devices::create_device(m));
  ASSERT_TRUE(id);
  // Out of range, wrong type, negative, well formed but not in the list, and not an object at all:
  // each is ignored without an error.
  for (const char* a : {R"({"device_id":256,"action":6})", R"({"device_id":"1","action":6})",
                        R"({"device_id":-1,"action":6})", R"({"device_id":9,"action":6})", "[1,2]"}) {
    auto r = orv_devices::json_to_interface_message(J(a), list);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << a;
  }
  auto r = orv_devices::json_to_interface_message(J(R"({"device_id":1,"action":6,"command":{"commands":[1,null,3]}})"),
                                                  list);
  ASSERT_TRUE(r && *r);
  // The pair holds the device's response first and the id it was routed to second.
  EXPECT_EQ((*r)->second, *id);
  EXPECT_FALSE((*r)->first.config_changed);
  std::string live;
  ASSERT_TRUE(list.live_into(live));
  // The null command left channel 1 at 0 while its neighbours moved to 1 and 3. The text is keyed
  // by device id.
  EXPECT_EQ(live, R"({"1":[{"p":1},{"p":0},{"p":3}]})");
}

TEST(SolenoidValve, Actions) {
  auto v = orv_devices::valve::solenoid::SolenoidValve::make(3);
  // A list shorter than the device is fine: one command for three valves sets channel 0 and leaves
  // the others alone.
  EXPECT_EQ(text(v.handle_action(J(R"({"device_id":1,"action":6,"command":{"commands":[200]}})"), 1)), "ok");
  EXPECT_EQ(v.device.live[0].position, 200);
  // 200 was accepted but 256 is refused outright, neither wrapped nor clamped.
  EXPECT_FALSE(v.handle_action(J(R"({"device_id":1,"action":6,"command":{"commands":[256]}})"), 1));
  // The error names the first index that doesn't exist, 3 for a device with channels 0 to 2.
  // Indexes are checked before anything is written, so channel 0 stays at 200 instead of becoming
  // 1.
  EXPECT_EQ(text(v.handle_action(J(R"({"device_id":1,"action":6,"command":{"commands":[1,2,3,4]}})"), 1)),
            "Invalid Index: 3");
  EXPECT_EQ(common::json::to_string(v.device.live), R"([{"p":200},{"p":0},{"p":0}])");  // nothing applied
  EXPECT_EQ(text(v.handle_action(J(R"({"device_id":1,"action":1,"command":[]})"), 1)).rfind("Invalid Action: ", 0), 0u);
  // A resize must raise config_changed, in contrast to the plain position command in the router
  // test, which leaves it false.
  auto grow = v.handle_action(
      J(R"({"device_id":1,"action":0,"command":{"base":{"size":5},"stat":null,"config":null}})"), 1);
  ASSERT_TRUE(grow);
  EXPECT_TRUE(grow->config_changed);
  EXPECT_EQ(v.size(), 5u);
}

TEST(PinchValve, SimulatedAndHardware) {
  auto s = orv_devices::valve::pinch::PinchValve::make(2, Interface::Sim, false);
  // The simulation clamps positions to the range 0 to 1, so 1.7 becomes 1.0 and -0.2 becomes 0.0.
  EXPECT_EQ(text(s.handle_action(J(R"({"device_id":1,"action":6,"command":{"commands":[1.7,-0.2]}})"), 1)), "ok");
  EXPECT_EQ(common::json::to_string(s.device.live), R"([{"p":1.0},{"p":0.0}])");
  EXPECT_EQ(text(s.handle_action(J(R"({"device_id":1,"action":6,"command":{"commands":[0.5,0.5,0.2]}})"), 1)),
            "Invalid Index: 2");
  auto h = orv_devices::valve::pinch::PinchValve::make(2, Interface::Serial, false);
  // Hardware treats the same input differently: the surplus third command is dropped instead of
  // refused, and 1.7 is sent on unclamped.
  auto r = h.handle_action(J(R"({"device_id":7,"action":6,"command":{"commands":[1.7,0.5,0.2]}})"), 7);
  ASSERT_TRUE(r);
  auto list = one_frame<proto::valve::pinch::set_position::Commands>(*r, 7, 256);
  ASSERT_EQ(list.entries.size(), 2u);
  EXPECT_EQ(list.entries[0]->position, 1.7f);
  // Sending a command doesn't touch live state; the position changes when the status frame below
  // reports it.
  EXPECT_EQ(h.device.live[0].pct_open, 0.0f);
  ASSERT_TRUE(h.update(serial_frame(7, 6, proto::valve::pinch::status::Commands{{{0.25f}, {0.75f}}})));
  EXPECT_EQ(common::json::to_string(h.device.live), R"([{"p":0.25},{"p":0.75}])");
  EXPECT_DOUBLE_EQ(*h.get_live(Accessor{Quantity::ValvePosition, std::nullopt}, 1), 0.75);
}

TEST(Balance, TareZeroAndStatus) {
  auto b = orv_devices::balance::Balance::make(2, Interface::Sim, false);
  b.device.live[0].grams = 12.5f;
  b.device.live[1].grams = 3.0f;
  // Only the value 1 tares. 0 and 2 are accepted with "ok" but leave the weights at 12.5 and 3.0.
  EXPECT_EQ(text(b.handle_action(J(R"({"device_id":1,"action":7,"command":{"commands":[0,2]}})"), 1)), "ok");
  EXPECT_EQ(b.device.live[0].grams, 12.5f);
  EXPECT_EQ(text(b.handle_action(J(R"({"device_id":1,"action":7,"command":{"commands":[1,null]}})"), 1)), "ok");
  EXPECT_EQ(common::json::to_string(b.device.live), R"([{"g":0.0},{"g":3.0}])");
  // Action 11 checks its indexes before writing as well, so channel 1 keeps its 3.0 although a
  // valid command for it stood in the list.
  EXPECT_EQ(text(b.handle_action(J(R"({"device_id":1,"action":11,"command":{"commands":[1,1,1]}})"), 1)),
            "Invalid Index: 2");
  EXPECT_EQ(b.device.live[1].grams, 3.0f);  // nothing applied

  auto o = orv_devices::balance::Balance::make(2, Interface::Serial, false);
  // On hardware, action 11 goes out as a tare command list, cut to the two existing channels with
  // the null kept as an entry.
  auto z = o.handle_action(J(R"({"device_id":5,"action":11,"command":{"commands":[1,null,1]}})"), 5);
  ASSERT_TRUE(z);
  EXPECT_EQ(one_frame<proto::balance::tare::Commands>(*z, 5, 259).entries.size(), 2u);
  EXPECT_EQ(text(o.handle_action(J(R"({"device_id":5,"action":1,"command":[]})"), 5)).rfind("Invalid Action", 0), 0u);
  using St = proto::balance::status::Command;
  // Status values carry a unit code and are stored in grams: 1.5 with code 3, kilograms, becomes
  // 1500. Channel 1 isn't covered by the frame and stays empty.
  ASSERT_TRUE(o.update(serial_frame(5, 6, proto::balance::status::Commands{{St{1.5f, 3}}})));
  EXPECT_EQ(o.device.live[0].grams, 1500.0f);
  EXPECT_FALSE(o.device.live[1].grams);
  // A reading without a unit can't be converted, so it clears the earlier 1500 instead of leaving
  // a stale weight.
  ASSERT_TRUE(o.update(serial_frame(5, 6, proto::balance::status::Commands{{St{1.5f, std::nullopt}}})));
  EXPECT_FALSE(o.device.live[0].grams);
  EXPECT_EQ(o.update(serial_frame(5, 6, proto::balance::status::Commands{{St{1.0f, 6}}})).error().text(),
            "ProtocolDevice");
  o.device.live[0].grams = 2500.0f;
  // Reading back applies the same unit code in reverse, 2500 g to 2.5 kg.
  EXPECT_DOUBLE_EQ(*o.get_live(Accessor{Quantity::Weight, 3}, 0), 2.5);
  // Asking for a quantity the device doesn't measure yields no value.
  EXPECT_FALSE(o.get_live(Accessor{Quantity::Pressure, 0}, 0));
}

TEST(PressureTransducer, StatusTareAndUnits) {
  auto p = orv_devices::pressure::transducer::PressureTransducer::make(3, Interface::Serial, false);
  using St = proto::pressure::transducer::status::Command;
  // Live pressure is kept in torr. Code 1 multiplies by 51.71493 and code 4 by 750.0617, so 2.0
  // becomes about 1500.12.
  ASSERT_TRUE(p.update(serial_frame(2, 6, proto::pressure::transducer::status::Commands{{St{1.0f, 1}, St{2.0f, 4}}})));
  EXPECT_EQ(p.device.live[0].torr, 51.71493f);
  EXPECT_EQ(p.device.live[1].torr, 2.0f * 750.0617f);
  EXPECT_FALSE(p.device.live[2].torr);
  // Unlike commands, status entries are applied one by one: the unknown code 5 in the second entry
  // fails the update, but the first entry has already been stored as 1.0 torr.
  EXPECT_EQ(p.update(serial_frame(2, 6, proto::pressure::transducer::status::Commands{{St{1.0f, 0}, St{1.0f, 5}}}))
                .error()
                .text(),
            "ProtocolDevice");
  EXPECT_EQ(p.device.live[0].torr, 1.0f);
  // The conversion factor is a float widened to double, so the expectation is widened the same
  // way; a double literal would differ in the last digits.
  EXPECT_DOUBLE_EQ(*p.get_live(Accessor{Quantity::Pressure, 3}, 0), static_cast<double>(133.322f));
  // Tare is refused by the hardware transducer, while the simulated one below carries it out.
  EXPECT_FALSE(p.handle_action(J(R"({"device_id":2,"action":7,"command":{"commands":[1]}})"), 2));

  auto s = orv_devices::pressure::transducer::PressureTransducer::make(2, Interface::Sim, false);
  s.device.live[0].torr = 40.0f;
  auto t = s.handle_action(J(R"({"device_id":2,"action":7,"command":{"commands":[1,null]}})"), 2);
  ASSERT_TRUE(t);
  // The simulation zeroes the channel itself, so there is no message to send on.
  EXPECT_FALSE(t->messages);
  EXPECT_EQ(s.device.live[0].torr, 0.0f);
  EXPECT_EQ(text(s.handle_action(
                J(R"({"device_id":2,"action":0,"command":{"base":{"size":3},"stat":null,"config":null}})"), 2)),
            "ok");
  // A channel added to a simulated device starts at 0.0, not empty as on the hardware device
  // above.
  EXPECT_EQ(s.device.live[2].torr, 0.0f);
}

TEST(MassFlowMeter, ParamsAndUnits) {
  auto m = orv_devices::mass_flow::meter::MassFlowMeter::make(2, Interface::Sim);
  auto p = m.get_sim_params();
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0].dump(),
            R"j({"display":"Mass flow 0 value (mL/min)","key":"value","index":0,"value":0.0,"dtype":"float"})j");
  EXPECT_EQ((*p)[1].dump(),
            R"j({"display":"Mass flow 0 ROC (mL/min/s)","key":"roc","index":0,"value":0.0,"dtype":"float"})j");
  // The list is flat, three parameters per channel, so entry 5 is the last one of channel 1. The
  // digits are the float 0.01 written as a double.
  EXPECT_EQ((*p)[5]["value"].dump(), "0.009999999776482582");
  // The outer null skips channel 0; the triple sets channel 1 to value 150 and rate 2.
  EXPECT_EQ(text(m.handle_action(J(R"({"device_id":1,"action":1,"command":[null,[150,2,0]]})"), 1)), "ok");
  // The action stores the value as given; the limit of 100 is enforced by the next tick.
  EXPECT_EQ(m.device.live[1].ml_min, 150.0f);
  ASSERT_TRUE(m.update(tick_at(1000)));
  EXPECT_EQ(m.device.live[1].ml_min, 100.0f);  // clamped; no drift on the first tick
  m.device.live[1].ml_min = 0.0f;
  // Drift follows the time between ticks: 500 ms at 2 mL/min per second adds exactly 1.0.
  ASSERT_TRUE(m.update(tick_at(1500)));
  EXPECT_EQ(m.device.live[1].ml_min, 1.0f);
  m.device.live[0].ml_min = 120.0f;
  // Unit code 3 turns 120 mL/min into 7.2 litres per hour, computed as a float and then widened.
  EXPECT_EQ(*m.get_live(Accessor{Quantity::Flow, 3}, 0), 7.199999809265137);
  EXPECT_EQ(
      text(m.handle_action(J(R"({"device_id":1,"action":7,"command":{"commands":[1]}})"), 1)).rfind("Invalid Action", 0),
      0u);
}

TEST(TemperatureProbe, ConfigRangesIconsAndUnits) {
  // The null entry leaves probe 0 as it is. Probe 1 gets only a new maximum, and the tick then
  // brings its temperature down to that limit of 20.
  auto t = orv_devices::temperature::TemperatureProbe::make(2, Interface::Sim, nullptr);
  EXPECT_EQ(
      text(t.handle_action(
          J(R"({"device_id":1,"action":0,"command":{"base":{},"stat":[null,{"max_temp":20.0}],"config":null}})"), 1)),
      "ok");
  ASSERT_TRUE(t.update(tick_at(0)));
  EXPECT_EQ(t.device.live[1].celsius, 20.0f);
  EXPECT_EQ(text(t.handle_action(
                J(R"({"device_id":1,"action":0,"command":{"base":{},"stat":[{"icon":3}],"config":null}})"), 1)),
            "Error: invalid icon: 3");
  // A minimum above the maximum rejects the whole action. The size of 4 in the same message must
  // not take effect either, so the probe count stays 2.
  EXPECT_EQ(
      text(t.handle_action(
          J(R"({"device_id":1,"action":0,"command":{"base":{"size":4},"stat":[{"min_temp":50.0,"max_temp":10.0}],"config":null}})"),
          1)),
      "Invalid Config");
  EXPECT_EQ(t.size(), 2u);
  t.device.live[0].celsius = 100.0f;
  EXPECT_DOUBLE_EQ(*t.get_live(Accessor{Quantity::Temperature, 1}, 0), 212.0);
  // Kelvin is compared with a tolerance because 373.15 has no exact binary form.
  EXPECT_NEAR(*t.get_live(Accessor{Quantity::Temperature, 2}, 0), 373.15, 1e-4);
  // Entry 4 is 3 * 1 + 1, the second parameter of probe 1.
  EXPECT_EQ((*t.get_sim_params())[4].dump(),
            R"j({"display":"Probe 1 ROC (°C/s)","key":"roc","index":1,"value":0.0,"dtype":"float"})j");
  // A serial request falls back to simulation, and its value parameter is reported as null.
  auto hw = orv_devices::temperature::TemperatureProbe::make(1, Interface::Serial, nullptr);
  EXPECT_EQ(hw.base().interface, Interface::Sim);
  EXPECT_EQ((*hw.get_sim_params())[0]["value"].dump(), "null");
}

TEST(TestDevice, SimulatedAndHardware) {
  auto s = orv_devices::test_device::Test::make(2, Interface::Sim, 0);
  auto r = s.handle_action(J(R"({"device_id":1,"action":65536,"command":{"commands":[5,null]}})"), 1);
  ASSERT_TRUE(r && r->messages && r->messages->size() == 1);
  // Five below the 32-bit maximum, so adding a rate of 10 must stop at 4294967295 and not wrap
  // round.
  s.device.live[1].v = 4294967290u;
  s.device.live[1].r = 10;
  // Each tick adds the rate once, however much time has passed: channel 0 goes from 0 to 5 to 10
  // although the ticks are 1 ms apart.
  ASSERT_TRUE(s.update(tick_at(0)));
  ASSERT_TRUE(s.update(tick_at(1)));
  EXPECT_EQ(common::json::to_string(s.device.live), R"([{"v":10,"r":5},{"v":4294967295,"r":10}])");
  EXPECT_EQ(text(s.handle_action(J(R"({"device_id":1,"action":65536,"command":{"commands":[1,2,3]}})"), 1)),
            "Invalid Index: 2");
  EXPECT_FALSE(s.handle_action(J(R"({"device_id":1,"action":1})"), 1));

  auto h = orv_devices::test_device::Test::make(3, Interface::Serial, 0);
  auto f = h.handle_action(J(R"({"device_id":9,"action":65536,"command":{"commands":[7]}})"), 9);
  ASSERT_TRUE(f);
  EXPECT_EQ(one_frame<proto::types::test_device::set_roc::Commands>(*f, 9, 257).entries[0]->roc, 7);
  EXPECT_EQ(h.device.live[0].r, 0);
  // The status entry holds the rate first and the value second. Channels it doesn't cover stay at
  // zero.
  ASSERT_TRUE(h.update(serial_frame(9, 6, proto::types::test_device::status::Commands{{{3, 42}}})));
  EXPECT_EQ(common::json::to_string(h.device.live), R"([{"v":42,"r":3},{"v":0,"r":0},{"v":0,"r":0}])");

  // "command": null: nothing for the hardware to do, a tick for the simulation; a missing
  // "command" stays a reading error.
  auto none = h.handle_action(J(R"({"device_id":9,"action":65536,"command":null})"), 9);
  ASSERT_TRUE(none) << text(none);
  // Both no message list and an empty one count as nothing to send.
  EXPECT_FALSE(none->messages && !none->messages->empty());
  EXPECT_EQ(common::json::to_string(h.device.live), R"([{"v":42,"r":3},{"v":0,"r":0},{"v":0,"r":0}])");
  auto tick = s.handle_action(J(R"({"device_id":1,"action":65536,"command":null})"), 1);
  ASSERT_TRUE(tick && tick->messages && tick->messages->size() == 1);
  for (auto* d : {&s, &h}) {
    const auto missing = text(d->handle_action(J(R"({"device_id":9,"action":65536})"), 9));
    EXPECT_NE(missing.find("missing field `command`"), std::string::npos) << missing;
  }
}

TEST(Registry, RoundTrip) {
  // Types are registered first because device_from_json gets nothing but the JSON and has to find
  // the right kind from it.
  orv_devices::register_types();
  for (Kind k : {Kind::SolenoidValve, Kind::PinchValve, Kind::TemperatureProbe, Kind::PhProbe, Kind::MassFlowMeter,
                 Kind::PressureTransducer, Kind::Balance, Kind::TestDevice}) {
    for (Interface i : {Interface::Sim, Interface::Serial}) {
      auto d = orv_devices::create_device(msg(k, 2, i));
      const auto j = *d->to_json();
      auto back = orv_types::device::device_from_json(j);
      ASSERT_TRUE(back) << j.dump() << " " << back.error().text();
      // Comparing the rewritten text catches a field lost or altered on the way back, for both
      // requested interfaces.
      EXPECT_EQ((*back)->to_json()->dump(), j.dump());
      EXPECT_EQ((*back)->kind(), k);
    }
  }
}

// Live state of every simulated kind after a few ticks with a fixed seed.
TEST(Golden, SimulatedKindsAfterTicks) {
  const Kind kinds[] = {Kind::TemperatureProbe, Kind::PhProbe,    Kind::MassFlowMeter, Kind::PressureTransducer,
                        Kind::Balance,          Kind::PinchValve, Kind::SolenoidValve, Kind::TestDevice};
  // Seeded once, outside the loop, so the kinds draw from one continuing sequence. Reordering the
  // list, or changing how many numbers a kind draws, shifts the digits of those after it.
  orv_devices::sim::thread_rng().seed(7);
  Json out = Json::object();
  for (Kind k : kinds) {
    // Both actions go to each kind and their results are dropped, since a kind may refuse one.
    // Where accepted, they set a rate of 0.5 on channel 0, or rates 3 and 1 on the test device.
    auto d = orv_devices::create_device(msg(k, 2, Interface::Sim));
    (void)d->handle_action(J(R"({"device_id":1,"action":1,"command":[[null,0.5,null],null]})"), 1);
    (void)d->handle_action(J(R"({"device_id":1,"action":65536,"command":{"commands":[3,1]}})"), 1);
    for (int t = 0; t < 3; ++t) ASSERT_TRUE(d->update(tick_at(t * 1000)));
    out[std::string(d->tag_name())] = *d->into_live()->to_json();
  }
  // The rates show in the figures: two seconds at 0.5 add about 1.0 to the first mass flow
  // channel, and three ticks at rate 3 give the test device 9. The remainder is seeded noise.
  EXPECT_EQ(
      out.dump(),
      R"({"temperature_probe":[{"c":25.902615},{"c":25.079262}],"ph_probe":[{"v":8.006907},{"v":7.014296}],"mass_flow_meter":[{"v":1.0144975},{"v":0.0021237293}],"pressure_transducer":[{"v":1.0060649},{"v":-0.18132418}],"balance":[{"g":0.93155044},{"g":-0.071642645}],"pinch_valve":[{"p":1.0},{"p":1.0}],"solenoid_valve":[{"p":0},{"p":0}],"test_device":[{"v":9,"r":3},{"v":3,"r":1}]})");
}

}  // namespace

}  // namespace models_test

/*
 * Tests the peristaltic and syringe pumps, simulated and behind serial devices, from config
 * reading to the offer to resume after an emergency stop. An action is JSON that is first read
 * against the pump's config and then either changes the model or becomes a frame; replies and
 * ticks come in through update. The tables pin unit conversions, list lengths, refusals and the
 * numbers at the edges of the f32 range. A refused action has to leave the pump as it was, which
 * many tests check by comparing JSON. Resume actions come from a copy taken at the stop and go
 * back in as ordinary actions.
 */
#include <cmath>
#include <limits>
#include <sstream>

#include "common/error/error.hpp"
#include "orv_devices/devices.hpp"
#include "orv_devices/pump/peristaltic/pump.hpp"
#include "orv_devices/pump/syringe/pump.hpp"
#include "orv_protocol/command/types/pump_peristaltic.hpp"
#include "orv_protocol/command/types/pump_syringe.hpp"
#include "support.hpp"
#include "orv_test/log.hpp"

namespace pump_test {

namespace {
using common::interface::Interface;
namespace per = orv_devices::pump::peristaltic;
namespace syr = orv_devices::pump::syringe;
namespace proto = orv_protocol::command;
namespace stepper = orv_protocol::command::types::pump::peristaltic::orvane;
namespace mf = orv_protocol::command::types::pump::peristaltic::masterflex;
namespace tri = orv_protocol::command::types::pump::syringe::tricontinent;
using Kind = common::device::kinds::Type;

template <class R>
std::string text(const R& r) {
  // A template because it serves action responses as well as plain float results. The text of a
  // pump error is just ProtocolDevice; tests that need the exact reason use the error's debug
  // form.
  return r ? "ok" : r.error().text();
}
template <class R>
std::string debug(const R& r) {
  return r ? "ok" : r.error().debug();
}

Json action(int id, int code, const char* command) {
  // The command is given as text and parsed here. No record key is written, so the readers see it
  // as absent.
  auto v = J(command);
  Json a = Json::object();
  a["device_id"] = id;
  a["action"] = code;
  a["command"] = v;
  return a;
}

// Ticks every `step` ms from 0 until channel 0 stops; the last tick time.
template <class P>
std::int64_t run_until_stopped(P& p, std::int64_t step, std::int64_t limit) {
  // If the channel never stops, the loop ends at the first tick past the limit, for example 41000
  // for a limit of 40000 in steps of 1000. Callers therefore check an upper bound on the returned
  // time.
  std::int64_t t = 0;
  for (; t <= limit; t += step) {
    EXPECT_TRUE(p.update(tick_at(t)));
    // Checked after the tick, so the time returned is that of the tick that ended the run.
    if (p.device.live[0].status == 0) break;
  }
  return t;
}

// ---- construction and JSON ------------------------------------------------------

TEST(PumpFactory, ConfigurationByInterfaceAndSubType) {
  struct Case {
    Kind kind;
    Interface interface;
    std::uint16_t sub;
    Interface kept;
    const char* config;
  };
  // A Serial request does not guarantee a hardware pump: sub type 7 of the peristaltic and 1 of
  // the syringe fall back to Sim, and the header interface changes with them. Syringe sub type 5
  // still gives the TriContinent config.
  const Case cases[] = {
      {Kind::PeristalticPump, Interface::Serial, 7, Interface::Sim, R"({"type":"Sim"})"},
      {Kind::PeristalticPump, Interface::Sim, 0, Interface::Sim, R"({"type":"Sim"})"},
      {Kind::PeristalticPump, Interface::Serial, 0, Interface::Serial,
       R"({"type":"Orvane","config":{"type":"StepperMotor","config":{"protocol":0,"data":[{"rev_per_ml":24.0,"steps_per_rev":200.0},{"rev_per_ml":24.0,"steps_per_rev":200.0}]}}})"},
      {Kind::SyringePump, Interface::Serial, 1, Interface::Sim, R"({"type":"Sim"})"},
      {Kind::SyringePump, Interface::Serial, 5, Interface::Serial,
       R"({"type":"TriContinent","config":{"type":"TriContinent","config":{"protocol":0,"data":[{"pump_series":3,"booted":0,"c_series_error":0,"initialized":0},{"pump_series":3,"booted":0,"c_series_error":0,"initialized":0}]}}})"},
  };
  for (const auto& c : cases) {
    orv_events::events::messages::AddDeviceMessage m;
    m.mapping = {c.kind, 2, c.sub};
    m.interface = c.interface;
    m.defaults.record = true;
    auto d = orv_devices::create_device(m);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->base().interface, c.kept);
    auto j = *d->to_json();
    EXPECT_EQ(j["config"].dump(), c.config) << c.config;
    // Written and read back through the registry, the device is the same.
    orv_devices::register_types();
    // Reading back goes by what register_types has registered, so that call must come first. The
    // loop repeats it for each case.
    auto back = orv_types::device::device_from_json(j);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ((*back)->to_json()->dump(), j.dump());
  }
  // These default calibration points are the basis of the MasterFlex tests: tx runs from 1000
  // counts at 0 mL/min to 4000 at 150, rx from 986 at 7.6 to 3961 at 150.
  auto mf = per::Pump::make(1, Interface::Serial, 1);
  EXPECT_EQ(
      (*mf.to_json())["config"].dump(),
      R"({"type":"MasterFlex","config":{"type":"MixedSignal","config":{"protocol":0,"data":[{"masterflex_sn":"XXXXXXXX","rx_adc_ml_min_value_high":150.0,"rx_adc_ml_min_value_low":7.6,"rx_adc_read_value_high":3961.0,"rx_adc_read_value_low":986.0,"tx_adc_ml_min_value_high":150.0,"tx_adc_ml_min_value_low":0.0,"tx_adc_write_value_high":4000.0,"tx_adc_write_value_low":1000.0}]}}})");
  // The default volume of 5000 uL is what turns volumes into plunger positions in the syringe
  // tests: 1000 uL is 0.2 of the stroke.
  auto s = syr::Pump::make(1, Interface::Sim, 0);
  EXPECT_EQ(
      (*s.to_json())["stat"].dump(),
      R"([{"syringe_length_mm":200.0,"syringe_diam_mm":25.0,"syringe_material":"glass","syringe_volume_ul":5000.0,"valve_configuration":3}])");
  EXPECT_EQ((*s.to_json())["live"].dump(),
            R"([{"s":0,"m":0,"um":0.0,"fv":0.0,"fu":0,"ft":0.0,"fi":0.0,"fw":0.0,"p":0.0,"pt":0.0,"v":0,"pm":0}])");
}

TEST(PumpConfig, LenientForms) {
  // The variant by index or as a [type, config] array.
  for (const char* text : {R"({"type":0})", R"({"type":"Sim","config":null})", R"(["Sim"])", R"([0, null])"})
    EXPECT_TRUE(std::holds_alternative<per::Sim>(*common::json::from_str<per::Config>(text))) << text;
  auto o = common::json::from_str<per::Config>(
      R"([2, {"type":"StepperMotor","config":{"protocol":0,"data":[{"rev_per_ml":12,"steps_per_rev":400}]}}])");
  ASSERT_TRUE(o) << o.error().text();
  // Index 2 is Orvane, and its first alternative is the stepper config. Whole numbers in the JSON
  // are accepted for the float fields.
  EXPECT_EQ(std::get<0>(std::get<2>(*o)).data[0].rev_per_ml, 12.0f);
  EXPECT_FALSE(common::json::from_str<per::Config>(R"({"type":3})"));
  // The expected names are listed in the order of the alternatives, so this also pins the indexes
  // that the short form uses.
  EXPECT_EQ(common::json::from_str<per::Config>(R"({"type":"Pump"})").error().text(),
            "unknown variant `Pump`, expected one of `Sim`, `MasterFlex`, `Orvane`");
  EXPECT_EQ(common::json::from_str<per::Config>(
                R"({"type":"Orvane","config":{"type":"Stepper","config":{"protocol":0,"data":[]}}})")
                .error()
                .text(),
            "unknown variant `Stepper`, expected `StepperMotor`");
  // Here even the innermost parts are positional: 0 is the protocol, followed by the list of
  // channel records with their fields in order.
  EXPECT_TRUE(
      common::json::from_str<syr::Config>(R"(["TriContinent", {"type":"TriContinent","config":[0, [[3,1,0,1]]]}])"));
  // A record that lacks a field is refused with the first missing name. It is not filled up from
  // the defaults.
  EXPECT_EQ(
      common::json::from_str<syr::Config>(
          R"({"type":"TriContinent","config":{"type":"TriContinent","config":{"protocol":0,"data":[{"pump_series":3}]}}})")
          .error()
          .text(),
      "missing field `booted`");
}

// ---- actions --------------------------------------------------------------------

TEST(PumpActions, ReadersRefuseAndWrite) {
  // The same action is read differently by a simulated, a stepper and a MasterFlex pump, because
  // the reader picks the command type by the config.
  auto sim = per::Pump::make(1, Interface::Sim, 0);
  auto hw = per::Pump::make(1, Interface::Serial, 0);
  auto flex = per::Pump::make(1, Interface::Serial, 1);
  // An entry is mode, direction, rate units, rate, finite value and finite units. This one is a
  // continuous run, direction 1, at 1 mL/min, so the last two are null.
  const char* start = R"({"commands":[[0,1,3,1.0,null,null]]})";
  // The code has to be a non-negative whole number: 3.0 is refused although it equals 3, as are a
  // negative code and an action without one.
  for (const char* bad : {R"({"device_id":1,"action":3.0,"command":{"commands":[]}})",
                          R"({"device_id":1,"action":-3,"command":{"commands":[]}})", R"({"device_id":1})"}) {
    auto r = sim.handle_action(J(bad), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Invalid Action: " + common::error::quoted(J(bad).dump())) << bad;
  }
  for (int code : {1, 6, 7, 9, 8}) EXPECT_FALSE(sim.handle_action(action(1, code, start), 1)) << code;
  EXPECT_TRUE(per::action::try_from(hw.device.config, action(1, 3, start)));

  // Reads an action and writes it back, which shows the alternative chosen and the nulls put in
  // for absent fields. It dereferences both results unchecked, so it is only for actions that are
  // accepted.
  const auto written = [](const per::Config& c, const Json& v) {
    return per::action::to_json(*per::action::try_from(c, v))->dump();
  };
  EXPECT_EQ(
      written(flex.device.config, action(1, 8, R"({"commands":[{"point":0,"step":1,"ml_min":null}]})")),
      R"({"SetCalibration":{"MasterFlex":{"device_id":1,"action":8,"record":null,"command":{"commands":[{"point":0,"step":1,"ml_min":null}]}}}})");
  EXPECT_EQ(written(hw.device.config, action(1, 8, R"({"commands":[3]})")),
            R"({"SetCalibration":{"Orvane":{"device_id":1,"action":8,"record":null,"command":{"commands":[3]}}}})");
  EXPECT_EQ(
      written(sim.device.config, action(1, 0, R"({"base":{"name":"p"}})")),
      R"({"SetConfig":{"Sim":{"device_id":1,"action":0,"record":null,"command":{"base":{"name":"p","size":null,"interface":null},"stat":null,"config":null}}}})");
  EXPECT_EQ(per::action::to_json(per::action::Action(per::action::SetCalibration{}))->dump(),
            R"({"SetCalibration":"None"})");

  // UpdateRecord: command absent or null; the flag changes only when given.
  EXPECT_TRUE(sim.handle_action(J(R"({"device_id":1,"action":2,"record":true})"), 1)->config_changed);
  EXPECT_TRUE(sim.device.recorded[0].md.record && sim.device.recorded[0].m.record);
  // Without a record flag the action still reports a changed config, but the flags stay as they
  // were set just before. An empty object as command is refused below.
  EXPECT_TRUE(sim.handle_action(J(R"({"device_id":1,"action":2,"command":null})"), 1)->config_changed);
  EXPECT_TRUE(sim.device.recorded[0].mm.record);
  EXPECT_FALSE(sim.handle_action(J(R"({"device_id":1,"action":2,"command":{}})"), 1));

  auto ss = syr::Pump::make(1, Interface::Sim, 0);
  auto st = syr::Pump::make(3, Interface::Serial, 0);
  // On a simulated syringe pump, initialize (9) and set plunger (10) need no command at all. They
  // are written as empty lists.
  for (int code : {9, 10}) {
    EXPECT_TRUE(ss.handle_action(J(("{\"device_id\":2,\"action\":" + std::to_string(code) + "}").c_str()), 2)) << code;
  }
  for (int code : {1, 8, 11}) EXPECT_FALSE(ss.handle_action(action(2, code, start), 2)) << code;
  EXPECT_EQ(syr::action::to_json(*syr::action::try_from(ss.device.config, J(R"({"action":10})")))->dump(),
            R"({"SetPlunger":{"Sim":[]}})");
  EXPECT_EQ(syr::action::to_json(*syr::action::try_from(ss.device.config, J(R"({"action":9})")))->dump(),
            R"({"Initialize":{"Sim":[]}})");
  // The command has 16 flags and the first is the highest bit. Flags 0 and 2 are set, so the word
  // is 0x8000 + 0x2000 = 0xA000; null counts as a cleared bit.
  auto init = st.handle_action(
      action(2, 9, R"({"commands":[true,null,true,null,null,null,null,null,null,null,null,null,null,null,null,null]})"),
      2);
  ASSERT_TRUE(init) << text(init);
  EXPECT_EQ(one_frame<tri::initialize::Commands>(*init, 2, 261).word, 0xA000);
  auto plunger = st.handle_action(action(2, 10, R"({"commands":[1,null]})"), 2);
  ASSERT_TRUE(plunger) << text(plunger);
  // The pump has three channels but the two entries go out as given, the null among them, without
  // being filled up to three.
  EXPECT_EQ(one_frame<tri::set_plunger::Commands>(*plunger, 2, 260).entries.size(), 2u);
}

// ---- peristaltic ------------------------------------------------------------------

TEST(Peristaltic, UnitConversions) {
  auto sim = per::Pump::make(1, Interface::Sim, 0);
  auto hw = per::Pump::make(1, Interface::Serial, 0);
  // Half of the default 24, so a conversion that ignored the channel's own value would show: 48
  // rpm is 48 / 24 = 2 mL/min on the simulated pump and 48 / 12 = 4 here.
  std::get<0>(std::get<2>(hw.device.config)).data[0].rev_per_ml = 12.0f;
  auto flex = per::Pump::make(1, Interface::Serial, 1);
  struct Rate {
    const per::Pump* pump;
    float value;
    std::uint8_t units;
    const char* want;  // value or error debug text
  };
  // Unit 0 is rpm, which a MasterFlex pump refuses. Unit 3 is mL/min as it stands; units 1, 2 and
  // 4 divide by 1000, 60000 and 60, so 60000 in unit 2 gives 1. Unit 5 is no rate unit.
  const Rate rates[] = {
      {&sim, 48, 0, "2"},
      {&hw, 48, 0, "4"},
      {&flex, 48, 0, "ProtocolDevice(Pump(Peristaltic(NotAllowedRateUnits(Rpm))))"},
      {&sim, 500, 1, "0.5"},
      {&sim, 60000, 2, "1"},
      {&sim, 2.5, 3, "2.5"},
      {&sim, 90, 4, "1.5"},
      {&sim, 1, 5, "ProtocolDevice(Pump(Peristaltic(InvalidRateUnits(5))))"},
  };
  const auto show = [](const orv_types::device::DeviceResult<float>& r) {
    if (!r) return r.error().debug();
    // A stream prints six significant digits by default, so the results can be compared as short
    // text, such as 0.166667 for 1/6.
    std::ostringstream s;
    s << *r;
    return s.str();
  };
  for (const auto& c : rates) EXPECT_EQ(show(c.pump->rate_value_to_ml_min(c.value, c.units, 0)), c.want) << c.want;
  struct Finite {
    const per::Pump* pump;
    std::optional<float> value;
    std::optional<std::uint8_t> units;
    const char* want;
  };
  // The rate is fixed at 2 mL/min, so times turn into volumes: 30 s give 1 mL and 1.5 min give 3.
  // Steps divide by 200 and then by rev per mL: 9600 / 200 / 12 = 4. Unit 6 and a missing value
  // fail as parameters, unit 7 as an unknown unit.
  const Finite finite[] = {
      {&sim, 30, 1, "1"},
      {&sim, 250, 5, "0.25"},
      {&sim, 1.5, 2, "3"},
      {&sim, 2, 4, "2"},
      {&sim, 4800, 0, "1"},
      {&hw, 9600, 0, "4"},  // steps / steps per rev / rev per mL
      {&sim, 8640, 3, "1"},
      {&hw, 720, 3, "0.166667"},  // degrees / 360 / rev per mL
      {&flex, 1, 0, "ProtocolDevice(Pump(Peristaltic(NotAllowedFiniteUnits(Steps))))"},
      {&flex, 1, 3, "ProtocolDevice(Pump(Peristaltic(NotAllowedFiniteUnits(Degrees))))"},
      {&sim, 1, 6, "ProtocolDevice(Pump(Peristaltic(InvalidFiniteParams)))"},
      {&sim, std::nullopt, 4, "ProtocolDevice(Pump(Peristaltic(InvalidFiniteParams)))"},
      {&sim, 1, 7, "ProtocolDevice(Pump(Peristaltic(InvalidFiniteUnits(Some(7)))))"},
  };
  for (const auto& c : finite)
    EXPECT_EQ(show(c.pump->finite_value_to_ml_to_do(c.value, c.units, 2.0f, 0)), c.want) << c.want;
}

TEST(Peristaltic, SimulatedFiniteRunEndsExactlyAtTarget) {
  auto p = per::Pump::make(2, Interface::Sim, 0);
  // Finite, direction 1, 10 mL/min, 5 mL: the run should take 30 s. The null entry leaves channel
  // 1 alone, which is checked after the run.
  ASSERT_TRUE(p.handle_action(action(1, 3, R"({"commands":[[1,1,3,10.0,5.0,4],null]})"), 1));
  EXPECT_EQ(p.device.live[0].status, 1);
  ASSERT_TRUE(p.update(tick_at(0)));
  EXPECT_EQ(p.device.live[0].ml_done, 0.0);  // the first tick only starts the clock
  const auto t = run_until_stopped(p, 1000, 40000);
  // The helper ticks at 0 again, which adds no time, and then once a second. The window allows one
  // tick beyond 30 s for rounding in the summed volume.
  EXPECT_GE(t, 30000);
  EXPECT_LE(t, 31000);
  // The done volume is exactly 5.0, not the overshoot of the last step. Target, rate and status go
  // back to 0 while the mode stays finite.
  EXPECT_EQ(common::json::to_string(p.device.live[0]), R"({"mt":0.0,"md":5.0,"mm":0.0,"s":0,"m":1})");
  EXPECT_EQ(p.device.live[1].ml_done, 0.0);

  // Stop and change of speed; a restart counts from 0 again.
  ASSERT_TRUE(p.handle_action(action(1, 3, R"({"commands":[[0,2,3,6.0,null,null]]})"), 1));
  // A speed entry is just units and rate. The direction stays as started, so the status is still 2
  // at the end.
  ASSERT_TRUE(p.handle_action(action(1, 5, R"({"commands":[[3,12.0]]})"), 1));
  // The time since the first run must not count as pumping, so this tick only starts the clock.
  // The next comes 5 s later: 12 mL/min for 5 s is 1 mL.
  ASSERT_TRUE(p.update(tick_at(100000)));
  ASSERT_TRUE(p.update(tick_at(105000)));
  EXPECT_FLOAT_EQ(static_cast<float>(p.device.live[0].ml_done), 1.0f);
  EXPECT_EQ(p.device.live[0].status, 2);
  ASSERT_TRUE(p.handle_action(action(1, 4, R"({"commands":[1]})"), 1));
  EXPECT_EQ(p.device.live[0].status, 0);
  EXPECT_EQ(p.device.live[0].ml_min, 0.0f);
}

TEST(Peristaltic, ListsPastTheChannelCount) {
  struct Case {
    const char* command;
    int code;
    const char* error;
    std::uint8_t status0;  // channel 0 afterwards
  };
  // Each list is longer than the pump's two channels, or its entry is invalid. A null past the end
  // is refused as well, and the valid start in the second row must not run, so the list is checked
  // before it is applied.
  const Case cases[] = {
      {R"({"commands":[null,null,null]})", 3, "Invalid Index: 2", 0},
      {R"({"commands":[[0,1,3,1.0,null,null],null,null]})", 3, "Invalid Index: 2", 0},  // nothing applied
      {R"({"commands":[[9,1,3,1.0,null,null]]})", 3, "ProtocolDevice", 0},
      {R"({"commands":[null,null,1]})", 4, "Invalid Index: 2", 0},
      {R"({"commands":[null,null,[3,1.0]]})", 5, "Invalid Index: 2", 0},
  };
  // A fresh pump for each case, so a channel that was started by mistake cannot hide in the next
  // one.
  for (const auto& c : cases) {
    auto p = per::Pump::make(2, Interface::Sim, 0);
    EXPECT_EQ(text(p.handle_action(action(1, c.code, c.command), 1)), c.error) << c.command;
    EXPECT_EQ(p.device.live[0].status, c.status0) << c.command;
  }
  // Simulated set_config: name, static values; entries past the channels are ignored.
  auto p = per::Pump::make(1, Interface::Sim, 0);
  // A null field keeps its value, here the tube diameter of 0.0. Unlike the start, stop and speed
  // lists above, surplus static entries are dropped without an error.
  auto r = p.handle_action(
      action(
          1, 0,
          R"({"base":{"name":"feed"},"stat":[{"tubing_length_mm":10,"tubing_id_mm":null,"max_ml_min":3},{"tubing_length_mm":1,"tubing_id_mm":1,"max_ml_min":1}]})"),
      1);
  ASSERT_TRUE(r) << text(r);
  EXPECT_TRUE(r->config_changed);
  EXPECT_EQ(p.base().name, "feed");
  EXPECT_EQ(common::json::to_string(p.device.stat),
            R"([{"tubing_length_mm":10.0,"tubing_id_mm":0.0,"max_ml_min":3.0}])");
}

TEST(Peristaltic, StepperFramesAndReplies) {
  auto p = per::Pump::make(4, Interface::Serial, 0);
  // With four channels the error names index 4, the first entry past the end, although that one is
  // null and the real start sits at 5.
  const char* six_starts = R"({"commands":[null,null,null,null,null,[0,1,3,1.0,null,null]]})";
  EXPECT_EQ(text(p.handle_action(action(9, 3, six_starts), 9)), "Invalid Index: 4");
  // A stop list that is too long is cut to the four channels and still sent, where a start list is
  // refused. A stop should not fail because of its length.
  auto stop = p.handle_action(action(9, 4, R"({"commands":[1,null,1,null,1,1]})"), 9);
  ASSERT_TRUE(stop) << text(stop);
  EXPECT_FALSE(stop->config_changed);
  EXPECT_EQ(one_frame<proto::pump::stop::Commands>(*stop, 9, 257).entries.size(), 4u);
  auto start = p.handle_action(action(9, 3, R"({"commands":[[1,2,3,2.0,3.0,4]]})"), 9);
  ASSERT_TRUE(start) << text(start);
  EXPECT_EQ(one_frame<proto::pump::start::Commands>(*start, 9, 256).entries.size(), 1u);
  // Mode and target are taken into the model as soon as the start is sent. The status stays 0,
  // since a status frame from the device sets that.
  EXPECT_EQ(p.device.live[0].mode, 1);
  EXPECT_EQ(p.device.live[0].ml_target, 3.0);
  EXPECT_EQ(p.device.live[0].status, 0);  // the device reports the status
  // Speed lists are cut like stop lists: five entries become four.
  auto speed = p.handle_action(action(9, 5, R"({"commands":[[3,2.0],null,null,null,null]})"), 9);
  EXPECT_EQ(one_frame<proto::pump::change_speed::Commands>(*speed, 9, 258).entries.size(), 4u);
  auto cal = p.handle_action(action(9, 8, R"({"commands":[1,null]})"), 9);
  EXPECT_EQ(one_frame<stepper::calc_frequency::Commands>(*cal, 9, 259).entries.size(), 2u);
  auto cfg = p.handle_action(
      action(
          9, 0,
          R"({"base":{"name":"feed"},"stat":[null],"config":[{"rev_per_ml":30,"steps_per_rev":null,"frequency_scaling":null}]})"),
      9);
  ASSERT_TRUE(cfg) << text(cfg);
  EXPECT_EQ(one_frame<stepper::set_config::Commands>(*cfg, 9, 1).name->str(), "feed");
  EXPECT_EQ(std::get<0>(std::get<2>(p.device.config)).data[0].rev_per_ml, 24.0f);  // the reply brings it

  // set_config reply: name, static data, scaling (extra entries ignored).
  stepper::set_config::Commands reply{orv_protocol::Text<32>::from("pump ten"),
                                      {},
                                      {{stepper::scaling::Command{30.0f, std::nullopt, std::nullopt}, std::nullopt,
                                        stepper::scaling::Command{1.0f, 1.0f, std::nullopt}, std::nullopt,
                                        stepper::scaling::Command{1.0f, 1.0f, std::nullopt}}}};
  // The first scaling entry changes only rev_per_ml and keeps 200 steps, the null entry leaves
  // channel 1 as it is, and the entries from index 2 on are past this pump's channels.
  auto two = per::Pump::make(2, Interface::Serial, 0);
  auto r = two.update(serial_frame(9, 1, reply));
  ASSERT_TRUE(r) << text(r);
  EXPECT_TRUE(r->config_changed);
  EXPECT_EQ(two.base().name, "pump ten");
  EXPECT_EQ(
      common::json::to_string(std::get<2>(two.device.config)),
      R"({"type":"StepperMotor","config":{"protocol":0,"data":[{"rev_per_ml":30.0,"steps_per_rev":200.0},{"rev_per_ml":24.0,"steps_per_rev":200.0}]}})");
  // The static list in the same reply is strict: a third entry fails even as null.
  reply.stat.entries = {std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(text(two.update(serial_frame(9, 1, reply))), "Invalid Index: 2");

  // Status: 30 rev/mL on channel 0, 24 on channel 1; the third entry fails.
  stepper::status::Commands status{{{60.0f, 12000, 1}, {48.0f, 4800, 2}, {1.0f, 1, 1}}};
  // The device reports rpm, steps and status. Channel 0 has 60 / 30 = 2 mL/min and 12000 / 200 /
  // 30 = 2 mL, channel 1 has 48 / 24 = 2 and 4800 / 200 / 24 = 1. Both are stored before index 2
  // fails.
  auto s = two.update(serial_frame(9, 6, status));
  EXPECT_EQ(text(s), "Invalid Index: 2");
  EXPECT_EQ(common::json::to_string(two.device.live),
            R"([{"mt":0.0,"md":2.0,"mm":2.0,"s":1,"m":0},{"mt":0.0,"md":1.0,"mm":2.0,"s":2,"m":0}])");
  status.entries.pop_back();
  // Live values are not config: a status frame that succeeds reports no change.
  EXPECT_FALSE(two.update(serial_frame(9, 6, status))->config_changed);
  // Echoes of start and stop.
  EXPECT_TRUE(two.update(
      serial_frame(9, 256, proto::pump::start::Commands{{proto::pump::start::Command{1, 1, 3, 1.0f, 2.0f, 4}}})));
  // The start entry came back from the device with 2 mL as its amount, and the target follows it.
  // The stop reply below is checked for length even though its entries are null.
  EXPECT_EQ(two.device.live[0].ml_target, 2.0);
  EXPECT_EQ(
      text(two.update(serial_frame(9, 257, proto::pump::stop::Commands{{std::nullopt, std::nullopt, std::nullopt}}))),
      "Invalid Index: 2");
}

TEST(Peristaltic, StepperReplyKeepsDivisorsThatAreZeroOrNotFinite) {
  // The capture has to exist before the reply is handled, as it collects the warnings that this
  // logger writes from then on.
  orv_test::LogCapture lines("orv_devices::pump::peristaltic", spdlog::level::warn);

  auto p = per::Pump::make(3, Interface::Serial, 0);
  // The warnings name the device, so it gets an id that can be seen in the text.
  p.device.base.device_id = 9;
  const float inf = std::numeric_limits<float>::infinity();
  stepper::set_config::Commands reply{
      std::nullopt,
      {},
      {{stepper::scaling::Command{0.0f, 400.0f, std::nullopt}, stepper::scaling::Command{12.0f, inf, std::nullopt},
        stepper::scaling::Command{std::nanf(""), -0.0f, std::nullopt}}}};
  // The reply succeeds although four of its divisors are unusable. Each field is judged alone:
  // channel 0 keeps 24 but takes 400 steps, channel 1 takes 12 but keeps 200 steps, and channel 2
  // keeps both.
  ASSERT_TRUE(p.update(serial_frame(9, 1, reply)));
  EXPECT_EQ(
      common::json::to_string(std::get<2>(p.device.config)),
      R"({"type":"StepperMotor","config":{"protocol":0,"data":[{"rev_per_ml":24.0,"steps_per_rev":400.0},{"rev_per_ml":12.0,"steps_per_rev":200.0},{"rev_per_ml":24.0,"steps_per_rev":200.0}]}})");
  // One line for each ignored value, in channel order with rev_per_ml before steps_per_rev. The
  // value is shown as received, so negative zero appears as -0.
  EXPECT_EQ(lines.text(),
            "warning device 9 channel 0: rev_per_ml 0 ignored\n"
            "warning device 9 channel 1: steps_per_rev inf ignored\n"
            "warning device 9 channel 2: rev_per_ml nan ignored\n"
            "warning device 9 channel 2: steps_per_rev -0 ignored\n");
}

TEST(PumpConfig, DivisorsAreNonZeroFiniteFloats) {
  const char* zero = "invalid value: floating point `0`, expected a non-zero f32";
  const char* big = "expected a finite f32";
  using Stepper = per::types::orvane::config::StepperMotorConfig;
  // A null error marks a config that has to be accepted. 1e39 is a valid double but lies above the
  // f32 maximum of about 3.4e38, so it is refused instead of turning into infinity.
  const std::tuple<const char*, const char*> steppers[] = {
      {R"({"rev_per_ml":0,"steps_per_rev":200})", zero},
      {R"({"rev_per_ml":24,"steps_per_rev":-0.0})", zero},
      {R"({"rev_per_ml":1e39,"steps_per_rev":200})", big},
      {R"({"rev_per_ml":0.5,"steps_per_rev":200})", nullptr},
  };
  for (auto [text, error] : steppers) {
    auto r = common::json::from_str<Stepper>(text);
    if (!error) {
      EXPECT_TRUE(r) << text;
      continue;
    }
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message.find(error), std::string::npos) << text << ": " << r.error().message;
  }
  // The syringe volume is a divisor as well, since a plunger position is a volume divided by it.
  // The same rule and the same message apply.
  auto s = common::json::from_str<syr::Static>(
      R"({"syringe_length_mm":1,"syringe_diam_mm":1,"syringe_material":"glass","syringe_volume_ul":0.0,"valve_configuration":3})");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find(zero), std::string::npos) << s.error().message;

  // In an action it is the action's read error, and nothing changes.
  auto p = syr::Pump::make(1, Interface::Sim, 0);
  // The complete JSON is kept for comparison: the action also carries a new name, and a refusal
  // must not leave that half applied.
  const auto before = p.to_json()->dump();
  auto r = p.handle_action(
      action(
          1, 0,
          R"({"base":{"name":"x"},"stat":[{"syringe_length_mm":null,"syringe_diam_mm":null,"syringe_material":null,"syringe_volume_ul":0,"valve_configuration":null}]})"),
      1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("Invalid Action: ", 0), 0u);
  EXPECT_NE(r.error().text().find("expected a non-zero f32"), std::string::npos) << r.error().text();
  EXPECT_EQ(p.to_json()->dump(), before);
}

// Rates and amounts a pump cannot do are refused wherever they are read: one
// table over every such field, each value, and the command's three forms: as
// an object, with its records as arrays, and as one outer array.
TEST(PumpActions, NegativeAndSubnormalAmountsAreRefused) {
  // The same number can reach the reader by key, by position, or with the command itself as an
  // array. Each way must apply the same limits.
  enum class Form { Object, Array, OuterArray };
  // A channel entry (always an array): {"commands": [entry]}, or [[entry]].
  static const auto entry = [](const std::string& e, Form form) {
    return form == Form::OuterArray ? "[[[" + e + "]]]" : R"({"commands":[[)" + e + "]]}";
  };
  // The syringe's static data: keyed, or positional; the command keyed or as [base, stat, config].
  static const auto stat = [](const std::string& x, Form form) {
    // The positional record has five fields with the volume fourth. The others are null, so only
    // the volume can cause a refusal.
    const std::string s = form == Form::Object ? R"({"syringe_volume_ul":)" + x + "}"
                                               : "[null,null,null," + x + ",null]";
    return form == Form::OuterArray ? R"([{"name":"x"},[)" + s + "],null]"
                                    : R"({"base":{"name":"x"},"stat":[)" + s + "]}";
  };
  struct Field {
    const char* name;
    bool syringe;
    int code;
    // A plain function pointer, so the lambdas in the table cannot capture anything. They can
    // still call entry and stat because those two are static.
    std::string (*command)(const std::string& x, Form form);
    bool zero_refused;  // a divisor
  };
  const Field fields[] = {
      {"peristaltic start rate", false, 3,
       [](const std::string& x, Form f) { return entry("0,1,3," + x + ",null,null", f); }, false},
      {"peristaltic start finite value", false, 3,
       [](const std::string& x, Form f) { return entry("1,1,3,1.0," + x + ",4", f); }, false},
      {"peristaltic change-speed rate", false, 5, [](const std::string& x, Form f) { return entry("3," + x, f); },
       false},
      {"syringe start rate", true, 3,
       [](const std::string& x, Form f) { return entry("0,1,2," + x + ",null,null", f); }, false},
      {"syringe start finite volume", true, 3,
       [](const std::string& x, Form f) { return entry("1,2,0,100.0," + x + ",0", f); }, false},
      {"syringe change-speed rate", true, 5, [](const std::string& x, Form f) { return entry("2," + x, f); }, false},
      {"syringe volume", true, 0, [](const std::string& x, Form f) { return stat(x, f); }, true},
  };
  struct Value {
    const char* text;
    const char* refusal;  // the parse error's expectation, or none
  };
  // 5e-324 is too small for an f32 and would become 0; 1e-40 is an ordinary double but subnormal
  // as f32. Both are refused, while a true zero passes, with either sign, unless the field is a
  // divisor.
  const Value values[] = {
      {"-1", "expected a non-negative f32"}, {"-0.0", nullptr}, {"5e-324", "expected a normal f32"},
      {"1e-40", "expected a normal f32"},    {"0", nullptr},    {"2.5", nullptr},
  };
  for (const auto& f : fields) {
    for (const auto& v : values) {
      // Seven fields, six values and three forms make 126 actions, so the message built here is
      // what tells a failing one apart.
      for (const Form form : {Form::Object, Form::Array, Form::OuterArray}) {
        const std::string what = std::string(f.name) + " = " + v.text + " in the " +
                                 (form == Form::Object  ? "object"
                                  : form == Form::Array ? "array"
                                                        : "outer-array") +
                                 " form";
        const Json a = action(1, f.code, f.command(v.text, form).c_str());
        const bool zero = std::string(v.text) == "0" || std::string(v.text) == "-0.0";
        // A value's own refusal comes first. Otherwise zero is refused only by the field marked as
        // a divisor, the syringe volume.
        const char* refusal = v.refusal ? v.refusal : (zero && f.zero_refused ? "expected a non-zero f32" : nullptr);
        // Takes either pump type by value, so each run starts fresh. A failed ASSERT inside
        // returns from the lambda only, and the loops go on with the next case.
        auto run = [&](auto p) {
          const auto before = p.to_json()->dump();
          const auto r = p.handle_action(a, 1);
          if (refusal) {
            ASSERT_FALSE(r) << what;
            EXPECT_EQ(r.error().text().rfind("Invalid Action: ", 0), 0u) << what;
            // Searching from the closing backquote of the value to the closing quote of the
            // message pins the whole expectation, not just a part of it.
            EXPECT_NE(r.error().text().find(std::string("`, ") + refusal + "\""), std::string::npos)
                << what << ": " << r.error().text();
            EXPECT_EQ(p.to_json()->dump(), before) << what;
            return;
          }
          ASSERT_TRUE(r) << what << ": " << r.error().text();
          // An accepted -0.0 has to be stored as plain 0, or the sign would show up in the JSON.
          EXPECT_EQ(p.to_json()->dump().find("-0"), std::string::npos) << what << ": -0.0 reads as 0";
        };
        // The two pumps are different types, so the choice is made here and the generic lambda
        // does the rest.
        if (f.syringe)
          run(syr::Pump::make(1, Interface::Sim, 0));
        else
          run(per::Pump::make(1, Interface::Sim, 0));
      }
    }
  }
}

TEST(Peristaltic, LiveValuesForControllers) {
  using orv_types::pid::accessor::Accessor;
  using Q = orv_types::pid::accessor::Quantity;
  auto p = per::Pump::make(1, Interface::Sim, 0);
  p.device.live[0].ml_min = 3.0f;
  p.device.live[0].status = 2;
  // From 3 mL/min: unit 2 gives 3 * 1000 / 60 = 50, unit 1 gives 3000 and unit 4 gives 3 / 60 =
  // 0.05. The tolerances allow for the f32 rate being widened to double.
  EXPECT_NEAR(*p.get_live(Accessor{Q::PumpFlowRate, 2}, 0), 50.0, 1e-3);
  EXPECT_NEAR(*p.get_live(Accessor{Q::PumpFlowRate, 1}, 0), 3000.0, 1e-3);
  EXPECT_NEAR(*p.get_live(Accessor{Q::PumpFlowRate, 4}, 0), 0.05, 1e-6);
  // The direction is the live status as a number and needs no unit.
  EXPECT_EQ(*p.get_live(Accessor{Q::PumpDirection, std::nullopt}, 0), 2.0);
  // No value comes back for rate unit 0, for a channel the pump does not have, or for another
  // quantity.
  EXPECT_FALSE(p.get_live(Accessor{Q::PumpFlowRate, 0}, 0));
  EXPECT_FALSE(p.get_live(Accessor{Q::PumpFlowRate, 3}, 1));
  EXPECT_FALSE(p.get_live(Accessor{Q::Weight, 0}, 0));
}

TEST(MasterFlex, CalibrationConversions) {
  per::types::masterflex::config::MixedSignalConfig c;
  // The default tx points give 3000 counts over 150 mL/min, so 20 per mL/min: 75 * 20 + 1000 =
  // 2500. A rate of -10 gives 800, and 10000 would be 201000, so it is held at the 16-bit maximum.
  EXPECT_EQ(c.ml_min_to_tx_adc(75.0f), 2500);
  EXPECT_EQ(c.ml_min_to_tx_adc(0.0f), 1000);
  EXPECT_EQ(c.ml_min_to_tx_adc(-10.0f), 800);
  EXPECT_EQ(c.ml_min_to_tx_adc(10000.0f), 65535);
  EXPECT_EQ(c.tx_adc_to_ml_min(2500), 75.0f);
  // The way back does not clamp: (0 - 1000) / 20 = -50 and (65535 - 1000) / 20 = 3226.75.
  EXPECT_EQ(c.tx_adc_to_ml_min(0), -50.0f);
  EXPECT_EQ(c.tx_adc_to_ml_min(65535), 3226.75f);
  EXPECT_EQ(c.ml_min_to_rx_adc(7.6f), 986);
  EXPECT_EQ(c.ml_min_to_rx_adc(150.0f), 3961);
  // The rx line has (3961 - 986) / (150 - 7.6), about 20.892 counts per mL/min. Carried down from
  // 7.6 to 0 it gives about 827.2, cut to 827, which is also the offset.
  EXPECT_EQ(c.ml_min_to_rx_adc(0.0f), 827);
  EXPECT_EQ(c.get_rx_adc_offset(), 827);
  EXPECT_FLOAT_EQ(c.rx_adc_to_ml_min(3961), 150.0f);
  EXPECT_NEAR(c.rx_adc_to_ml_min(2000), 56.1357f, 1e-3);
  EXPECT_NEAR(*c.rx_slope_ml_min_per_adc, 0.0478655f, 1e-6);
  EXPECT_NEAR(*c.rx_offset_ml_min, -39.5954f, 1e-3);
  // The accumulator sums counts over time, and 60000000 units make one count held for a minute.
  // 1000 such units times the slope of 0.0478655 give 47.8655 mL.
  const per::types::masterflex::config::u128 acc = per::types::masterflex::config::u128(60000000) * 1000;
  EXPECT_NEAR(c.accumulator_to_ml(acc), 47.8655, 1e-3);
  // A remainder below 60000000 is dropped by the whole-number division, so both volumes are
  // exactly equal.
  EXPECT_EQ(c.accumulator_to_ml(acc + 59999999), c.accumulator_to_ml(acc));
  // The reverse: 1 mL needs about 20.892 count-minutes, times 60000000. A negative volume has no
  // unsigned target and becomes 0.
  EXPECT_EQ(static_cast<std::uint64_t>(c.ml_to_accumulator_target(1.0)), 1253511306u);
  EXPECT_EQ(static_cast<std::uint64_t>(c.ml_to_accumulator_target(-1.0)), 0u);

  // Equal points give a NaN slope: the count is 0, never a failure; NaN points are repaired.
  per::types::masterflex::config::MixedSignalConfig flat;
  flat.tx_adc_write_value_high = flat.tx_adc_write_value_low;
  flat.tx_adc_ml_min_value_high = flat.tx_adc_ml_min_value_low;
  EXPECT_EQ(flat.ml_min_to_tx_adc(75.0f), 0);
  per::types::masterflex::config::MixedSignalConfig nan;
  nan.rx_adc_read_value_low = std::nanf("");
  // Asking for the offset is what repairs the NaN point: the call replaces it with the default 986
  // in the config itself, which the next line relies on.
  EXPECT_EQ(nan.get_rx_adc_offset(), 827);
  EXPECT_EQ(nan.rx_adc_read_value_low, 986.0f);
  // Changed points take effect only after calc_vals.
  c.update_from_command(mf::scaling::Command{std::nullopt, 0.0f, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt, std::nullopt});
  // Slopes and offsets are kept from the last calculation, so the new low point of 0 counts does
  // nothing yet. After calc_vals the line runs through 0 counts at 0 mL/min.
  EXPECT_EQ(c.ml_min_to_tx_adc(0.0f), 1000);
  c.calc_vals();
  EXPECT_EQ(c.ml_min_to_tx_adc(0.0f), 0);
}

TEST(MasterFlex, FramesAndReplies) {
  auto p = per::Pump::make(2, Interface::Serial, 1);
  // Three entries for two channels are refused even though the last two are null, as on the
  // stepper pump.
  auto start = p.handle_action(action(5, 3, R"({"commands":[[1,1,3,10.0,30.0,1],null,null]})"), 5);
  EXPECT_EQ(text(start), "Invalid Index: 2");
  start = p.handle_action(action(5, 3, R"({"commands":[[1,1,3,10.0,30.0,1]]})"), 5);
  ASSERT_TRUE(start) << text(start);
  EXPECT_EQ(one_frame<proto::pump::start::Commands>(*start, 5, 256).entries.size(), 1u);
  // Finite unit 1 is seconds: 30 s at 10 mL/min make 5 mL. The next line shows that rpm is refused
  // as a rate unit here.
  EXPECT_EQ(p.device.live[0].ml_target, 5.0);
  EXPECT_EQ(text(p.handle_action(action(5, 3, R"({"commands":[[1,1,0,10.0,30.0,1]]})"), 5)), "ProtocolDevice");
  // Unlike the stepper pump, this one does not cut the stop list to its two channels.
  auto stop = p.handle_action(action(5, 4, R"({"commands":[1,1,1]})"), 5);
  EXPECT_EQ(one_frame<proto::pump::stop::Commands>(*stop, 5, 257).entries.size(), 3u);  // sent whole
  auto cal = p.handle_action(action(5, 8, R"({"commands":[{"point":1,"step":0,"ml_min":2.5}]})"), 5);
  ASSERT_TRUE(cal) << text(cal);
  EXPECT_EQ(one_frame<mf::set_calibration::Commands>(*cal, 5, 260).entries[0]->ml_min, 2.5f);
  auto cfg = p.handle_action(
      action(
          5, 0,
          R"({"base":{"name":null},"stat":[],"config":[{"masterflex_sn":"SN1","tx_adc_write_value_low":null,"tx_adc_ml_min_value_low":null,"tx_adc_write_value_high":null,"tx_adc_ml_min_value_high":null,"rx_adc_read_value_low":null,"rx_adc_ml_min_value_low":null,"rx_adc_read_value_high":null,"rx_adc_ml_min_value_high":null}]})"),
      5);
  ASSERT_TRUE(cfg) << text(cfg);
  EXPECT_EQ(one_frame<mf::set_config::Commands>(*cfg, 5, 1).scaling.entries[0]->masterflex_sn->str(), "SN1");

  // Only the serial number and the low tx count are in the reply, and those two fields are checked
  // below. It is the reply that brings new values into the pump's own config.
  mf::set_config::Commands reply{std::nullopt, {}, {}};
  reply.scaling.entries.push_back(mf::scaling::Command{orv_protocol::Text<16>::from("ABC"), 900.0f});
  auto r = p.update(serial_frame(5, 1, reply));
  ASSERT_TRUE(r) << text(r);
  EXPECT_TRUE(r->config_changed);
  const auto& rec = std::get<0>(std::get<1>(p.device.config)).data[0];
  EXPECT_EQ(rec.masterflex_sn.str(), "ABC");
  EXPECT_EQ(rec.tx_adc_write_value_low, 900.0f);
  // This device reports mL done and mL/min directly, so they are stored without conversion. The
  // third entry fails after the first two are stored, as the check of channel 1 shows.
  proto::pump::status::Commands status{{{1.5, 2.5f, 1}, {2.5, 3.5f, 2}, {0, 0, 0}}};
  EXPECT_EQ(text(p.update(serial_frame(5, 6, status))), "Invalid Index: 2");
  EXPECT_EQ(common::json::to_string(p.device.live[1]), R"({"mt":0.0,"md":2.5,"mm":3.5,"s":2,"m":0})");

  // The serial form handles nothing but UpdateRecord.
  auto rs = per::Pump::make(1, Interface::Serial, 1);
  // Puts in the other alternative of the MasterFlex config by hand, with one channel record, since
  // the sub types used in these tests give the mixed-signal one.
  rs.device.config = per::types::masterflex::config::Config{
      orv_types::device::ConfigT<std::vector<per::types::masterflex::config::Rs232Config>>{{}, {{}}}};
  EXPECT_EQ(text(rs.handle_action(action(5, 4, R"({"commands":[1]})"), 5)), "Invalid Config");
  EXPECT_TRUE(rs.handle_action(J(R"({"device_id":5,"action":2,"record":true})"), 5));
  // The same status frame that failed above for its third entry succeeds here, because this form
  // does not look into it.
  EXPECT_TRUE(rs.update(serial_frame(5, 6, status)));
}

// ---- syringe ----------------------------------------------------------------------

// A pump's stop leaves as a stop command, which a full send queue never
// gives up for room; its other commands do not.
TEST(Pumps, StopsLeaveMarkedAsStops) {
  const auto stops = [](const orv_types::device::ActionResponse& r) {
    std::vector<bool> out;
    // Collects the stop mark of each serial message and skips other kinds of message. Comparing
    // with a vector of one element therefore checks the number of messages too.
    if (r.messages)
      for (const auto& m : *r.messages)
        if (const auto* s = std::get_if<common::interface::SerialMessage>(&m.variant())) out.push_back(s->message.stop);
    return out;
  };
  const auto check = [&](auto pump, const char* what) {
    auto stop = pump.handle_action(action(4, 4, R"({"commands":[1]})"), 4);
    ASSERT_TRUE(stop) << what << ": " << text(stop);
    EXPECT_EQ(stops(*stop), std::vector<bool>{true}) << what;
    // Rate unit 3 exists on both kinds of pump, so one start command serves all three. It means
    // mL/min on the peristaltic pump and mL/h on the syringe pump.
    auto start = pump.handle_action(action(4, 3, R"({"commands":[[0,1,3,1.0,null,null]]})"), 4);
    ASSERT_TRUE(start) << what << ": " << text(start);
    EXPECT_EQ(stops(*start), std::vector<bool>{false}) << what;
  };
  check(per::Pump::make(1, Interface::Serial, 0), "stepper-motor pump");
  check(per::Pump::make(1, Interface::Serial, 1), "MasterFlex pump");
  check(syr::Pump::make(1, Interface::Serial, 0), "TriContinent pump");
}

TEST(Syringe, SimulatedRuns) {
  struct Case {
    const char* start;
    float position;
    float target;  // position_target after the start
    float end;     // position when it stops
    std::int64_t min_ms, max_ms;
  };
  // Positions are fractions of the 5000 uL stroke. In the second row 4000 uL would need 0.8 but
  // only 0.5 is left, so 2500 uL at 1000 uL/min take 150 s. In the third, 0.001 is 5 uL, gone
  // after 1 s at 300 uL/min.
  const Case cases[] = {
      // 1 mL withdrawn at 500 µL/min from 0.5 on 5000 µL: 0.7 after about 120 s.
      {R"({"commands":[[1,2,0,500.0,1.0,1]]})", 0.5f, 0.7f, 0.7f, 119000, 121000},
      // 4000 µL infused from 0.5: the end is clamped to 0.
      {R"({"commands":[[1,1,2,1.0,4000.0,0]]})", 0.5f, 0.0f, 0.0f, 149000, 151000},
      // Continuous infusion stops at the end of the stroke.
      {R"({"commands":[[0,1,0,300.0,null,null]]})", 0.001f, 0.0f, 0.0f, 1000, 2000},
  };
  for (const auto& c : cases) {
    auto p = syr::Pump::make(1, Interface::Sim, 0);
    // The position has to be set before the start, because the target is computed from it once,
    // when the action is handled.
    p.device.live[0].position = c.position;
    ASSERT_TRUE(p.handle_action(action(2, 3, c.start), 2)) << c.start;
    EXPECT_EQ(p.device.live[0].position_target, c.target) << c.start;
    const auto t = run_until_stopped(p, 1000, 400000);
    EXPECT_GE(t, c.min_ms) << c.start;
    EXPECT_LE(t, c.max_ms) << c.start;
    // Compared exactly: the last step has to land on the target rather than close to it, and the
    // rate falls to 0 with the stop.
    EXPECT_EQ(p.device.live[0].position, c.end) << c.start;
    EXPECT_EQ(p.device.live[0].ul_min, 0.0f);
  }
}

TEST(Syringe, StartChecks) {
  struct Case {
    const char* start;
    const char* result;  // "ok" or the error's debug text
    float ul_min;
    std::uint8_t status;
  };
  // The rates show the syringe's unit codes: 6 in unit 3 is mL/h, so 6000 / 60 = 100 uL/min, and
  // 600 in unit 1 is uL/h, so 10. Refused rows expect rate and status still at 0.
  const Case cases[] = {
      {R"({"commands":[[0,1,3,6.0,null,null]]})", "ok", 100.0f, 1},
      {R"({"commands":[[0,2,1,600.0,null,null]]})", "ok", 10.0f, 2},
      {R"({"commands":[[0,1,4,6.0,null,null]]})", "ProtocolDevice(Pump(Syringe(InvalidRateUnits(4))))", 0, 0},
      {R"({"commands":[[0,4,0,6.0,null,null]]})", "ProtocolDevice(Pump(Syringe(InvalidStatus(4))))", 0, 0},
      {R"({"commands":[[1,1,0,6.0,5.0,2]]})", "ProtocolDevice(Pump(Syringe(InvalidFiniteUnits(Some(2)))))", 0, 0},
      // A finite start without its volume fails before the channel moves.
      {R"({"commands":[[1,1,0,6.0,null,1]]})", "ProtocolDevice(Pump(Syringe(InvalidFiniteParams)))", 0, 0},
      {R"({"commands":[[1,3,0,6.0,5.0,0]]})", "ProtocolDevice(Pump(Syringe(InvalidDirection(Paused))))", 0, 0},
      {R"({"commands":[null,[0,1,0,1.0,null,null]]})", "Device(InvalidIndex(1))", 0, 0},
  };
  for (const auto& c : cases) {
    auto p = syr::Pump::make(1, Interface::Sim, 0);
    const auto r = p.handle_action(action(2, 3, c.start), 2);
    // The debug form is needed here, as the plain text is the same for the different pump errors.
    EXPECT_EQ(r ? "ok" : r.error().debug(), c.result) << c.start;
    EXPECT_EQ(p.device.live[0].ul_min, c.ul_min) << c.start;
    EXPECT_EQ(p.device.live[0].status, c.status) << c.start;
  }
  auto p = syr::Pump::make(2, Interface::Sim, 0);
  // The null entry leaves the second channel's valve alone. Unit 4 is no rate unit for a syringe,
  // so the speed change after it fails just like a start would.
  ASSERT_TRUE(p.handle_action(action(2, 6, R"({"commands":[[4,null],null]})"), 2));
  EXPECT_EQ(p.device.live[0].valve_position, 4);
  EXPECT_EQ(text(p.handle_action(action(2, 5, R"({"commands":[[4,1.0]]})"), 2)), "ProtocolDevice");
  // 500 uL of 5000 is 0.1 of the stroke. The channel index is checked as well, so channel 2 of a
  // two-channel pump is an error.
  EXPECT_EQ(*p.ul_to_position_delta(500.0f, 1), 0.1f);
  EXPECT_EQ(text(p.ul_to_position_delta(1.0f, 2)), "Invalid Index: 2");
}

TEST(Syringe, TriContinentReplies) {
  auto p = syr::Pump::make(2, Interface::Serial, 0);
  const auto status_of = [](std::uint16_t state, std::uint32_t steps) {
    return tri::status::Command{state, 250.0f, 12.5f, steps};
  };
  struct Case {
    std::uint16_t state;  // bits 0-3 valve, 4-5 plunger mode, 6-7 status, 8 booted, 9-13 error, 14 initialized
    std::uint32_t steps;
    float position;
    bool changed;
  };
  // The rows run in order on the same pump, so each builds on the one before. 12000 steps are half
  // of a 24000-step stroke, but only 0.0625 in fine mode, where the stroke has eight times the
  // steps. 30000 is past the stroke, so the old position stays.
  const Case cases[] = {
      {0x0040 | 0x0100 | 2, 12000, 0.5f, true},     // booted for the first time
      {0x0040 | 0x0100 | 2, 12000, 0.5f, false},    // the same again
      {0x0050 | 0x0100, 12000, 0.0625f, false},     // fine plunger mode
      {0x0080 | 0x0100, 30000, 0.0625f, false},     // past the full stroke: kept
      {0x4000 | 0x0100 | (3 << 9), 0, 0.0f, true},  // initialised, error 3
  };
  for (const auto& c : cases) {
    auto r = p.update(serial_frame(3, 6, tri::status::Commands{{status_of(c.state, c.steps)}}));
    ASSERT_TRUE(r) << text(r);
    // A status counts as a config change only when the stored boot, error or initialised value
    // differs: the first row sets booted, the last sets the error and initialised.
    EXPECT_EQ(r->config_changed, c.changed) << c.state;
    EXPECT_EQ(p.device.live[0].position, c.position) << c.state;
  }
  EXPECT_EQ(common::json::to_string(std::get<0>(std::get<1>(p.device.config)).data[0]),
            R"({"pump_series":3,"booted":1,"c_series_error":3,"initialized":1})");
  // Each status carries one finite volume, and the status bits decide where it goes: the rows with
  // 0x0040 set the infused amount, the row with 0x0080 the withdrawn one.
  EXPECT_EQ(p.device.live[0].finite_ul_infused, 12.5f);
  EXPECT_EQ(p.device.live[0].finite_ul_withdrawn, 12.5f);
  EXPECT_EQ(
      text(p.update(serial_frame(3, 6, tri::status::Commands{{status_of(0, 0), status_of(0, 0), status_of(0, 0)}}))),
      "Invalid Index: 2");

  tri::set_config::Commands cfg{orv_protocol::Text<32>::from("syr"), {}, {}};
  cfg.stat.entries = {proto::pump::syringe::stat::Command{150.0f}};
  // Three config entries for two channels: the null keeps channel 0 at 3, the second sets channel
  // 1 to 1, and the third is ignored. The single static entry changes only the length.
  cfg.config.entries = {std::nullopt, tri::config::Command{1}, tri::config::Command{0}};
  auto r = p.update(serial_frame(3, 1, cfg));
  ASSERT_TRUE(r) << text(r);
  EXPECT_TRUE(r->config_changed);
  EXPECT_EQ(p.base().name, "syr");
  EXPECT_EQ(
      common::json::to_string(p.device.stat[0]),
      R"({"syringe_length_mm":150.0,"syringe_diam_mm":25.0,"syringe_material":"glass","syringe_volume_ul":5000.0,"valve_configuration":3})");
  const auto& data = std::get<0>(std::get<1>(p.device.config)).data;
  EXPECT_EQ(data[0].pump_series, 3);
  EXPECT_EQ(data[1].pump_series, 1);

  // The reply of the rotary valve sets the position of channel 1, and the null entry skips channel
  // 0.
  EXPECT_TRUE(p.update(serial_frame(
      3, 259,
      proto::valve::rotary::set_position::Commands{{std::nullopt, proto::valve::rotary::set_position::Command{5}}})));
  EXPECT_EQ(p.device.live[1].valve_position, 5);
  auto set = p.handle_action(action(3, 0, R"({"base":{"name":"s2"},"stat":[],"config":[{"pump_series":2}]})"), 3);
  ASSERT_TRUE(set) << text(set);
  EXPECT_EQ(one_frame<tri::set_config::Commands>(*set, 3, 1).config.entries[0]->pump_series, 2);
  auto start = p.handle_action(action(3, 3, R"({"commands":[[1,2,0,100.0,500.0,0]]})"), 3);
  ASSERT_TRUE(start) << text(start);
  EXPECT_EQ(one_frame<proto::pump::start::Commands>(*start, 3, 256).entries.size(), 1u);
  EXPECT_EQ(p.device.live[0].status, 0);  // hardware: the device reports it
  // The target is worked out when the start is sent: from position 0.0, withdrawing 500 of 5000 uL
  // leads to 0.1.
  EXPECT_FLOAT_EQ(p.device.live[0].position_target, 0.1f);
}

// ---- simulation at the edges of the f32 range ------------------------------------------

// The action with one channel entry, the rate as an f32 widened exactly.
Json rate_action(int code, const char* entry_head, float rate, const char* entry_tail) {
  // Each f32 has an exact double, so widening adds no error of its own and the reader gets back
  // the same f32. That matters at the very edge of the range.
  const Json r = Json(static_cast<double>(rate));
  return action(1, code, (std::string(R"({"commands":[[)") + entry_head + r.dump() + entry_tail + "]]}").c_str());
}

struct ExtremeRate {
  float value;
  const char* shown;         // the refusal's text of it: the nearest double, in full
  bool syringe_refused;      // in µL/min it leaves the f32 range
  bool peristaltic_refused;  // above the highest rate of a channel
};

// Start, or change the speed of a channel running at 1 mL/min, at each rate;
// then a 0 ms first tick, steady ticks and a long gap: no live value is null.
// `refused` names the rates the pump refuses with the expectation `expecting`.
template <class P>
void extreme_rates(const char* name, P fresh, const char* start_head, const char* speed_head,
                   bool ExtremeRate::*refused, const std::string& expecting) {
  const float max = std::numeric_limits<float>::max();
  // The syringe works in uL/min, so a rate in mL/min is multiplied by 1000: 1e37 leaves the f32
  // range and max / 1000 still fits. The peristaltic limit is 1000000 mL/min, and that value
  // itself is allowed.
  const ExtremeRate rates[] = {
      {3e38f, "300000000000000012135895401846682943488.0", true, true},
      {1e37f, "9999999999999999538762658202121142272.0", true, true},
      {max, "340282349999999991754788743781432688640.0", true, true},
      {max / 1000.0f, "340282339999999977048162927516844032.0", false, true},
      {1e30f, "1000000000000000019884624838656.0", false, true},
      {1e6f, "1000000.0", false, false},
  };
  for (const auto& r : rates) {
    for (const bool start : {true, false}) {
      const std::string what = std::string(name) + (start ? " start " : " change speed ") + r.shown;
      // Works on a copy, so an extreme rate from one round cannot reach the next.
      P p = fresh;
      const auto live = [&] { return common::json::to_string(p.device.live); };
      if (!start) {
        // For the speed change the channel has to be running already. The tick at 0 starts its
        // clock, and the snapshot below is taken after it.
        ASSERT_TRUE(p.handle_action(rate_action(3, start_head, 1.0f, ",null,null"), 1)) << what;
        ASSERT_TRUE(p.update(tick_at(0)));
      }
      const std::string before = live();
      const auto a = start ? rate_action(3, start_head, r.value, ",null,null")
                           : rate_action(5, speed_head, r.value, "");
      const auto res = p.handle_action(a, 1);
      // The pointer to member selects the column for this pump, so both pumps share one table of
      // rates.
      if (r.*refused) {
        ASSERT_FALSE(res) << what;
        EXPECT_EQ(res.error().text(), std::string("Invalid Action: \"invalid value: floating point `") + r.shown +
                                          "`, expected " + expecting + "\"")
            << what;
        EXPECT_EQ(live(), before) << what;
      } else {
        ASSERT_TRUE(res) << what << ": " << res.error().text();
      }
      // The ticks also run after a refusal, when the channel must carry on as before. The gaps are
      // 0 ms, one second, 100 ms twice and then more than eleven days; a null in the text means
      // that a value is no longer a finite number.
      for (const std::int64_t t : {0LL, 1000LL, 1100LL, 1200LL, 1000000000LL}) {
        ASSERT_TRUE(p.update(tick_at(t))) << what;
        EXPECT_EQ(live().find("null"), std::string::npos) << what << " at " << t << ": " << live();
      }
    }
  }
}

TEST(PumpSimulation, LiveValuesStayNumbersAtAnyFiniteRate) {
  // Entries in mL/min, counter-clockwise or withdrawing.
  extreme_rates("peristaltic", per::Pump::make(1, Interface::Sim, 0), "0,2,3,", "3,", &ExtremeRate::peristaltic_refused,
                "a rate of at most 1000000.0 mL/min");
  auto syringe = syr::Pump::make(1, Interface::Sim, 0);
  // Half way along the stroke, so the plunger has room to move when it withdraws. The function
  // copies this pump for each round.
  syringe.device.live[0].position = 0.5f;
  extreme_rates("syringe", syringe, "0,2,2,", "2,", &ExtremeRate::syringe_refused, "a finite f32");
}

TEST(PumpSimulation, FiniteVolumeBeyondTheF32RangeIsRefused) {
  // 1e38 s at a million mL/min: the volume to do is no f32.
  auto p = per::Pump::make(1, Interface::Sim, 0);
  // 1e6 mL/min for 1e38 s is about 1.7e42 mL, far above the f32 maximum. Rate and time are each
  // valid alone, so the check has to look at their product.
  const auto before = common::json::to_string(p.device.live);
  const auto r = p.handle_action(action(1, 3, R"({"commands":[[1,1,3,1e6,1e38,1]]})"), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Invalid Action: \"invalid value: floating point `99999999999999997748809823456034029568.0`, expected a "
            "finite f32\"");
  EXPECT_EQ(common::json::to_string(p.device.live), before);
  // Within the range the run starts and ends at its target.
  ASSERT_TRUE(p.handle_action(action(1, 3, R"({"commands":[[1,1,3,1e6,1e-3,1]]})"), 1));
  ASSERT_TRUE(p.update(tick_at(0)));
  ASSERT_TRUE(p.update(tick_at(100)));
  // One millisecond at this rate is about 16.7 mL, so the first real step of 100 ms already passes
  // the end and the run stops there.
  EXPECT_EQ(p.device.live[0].status, 0);
  EXPECT_GT(p.device.live[0].ml_done, 0.0);
}

// ---- emergency stop and resume -------------------------------------------------------

TEST(PumpResume, PeristalticOfferActionsAndRestart) {
  auto p = per::Pump::make(2, Interface::Sim, 0);
  p.base_mut().user_id = common::types::user::UserId::user(7);
  p.base_mut().device_id = 4;
  p.base_mut().name = "feed";
  // Before an emergency stop there is no copy of the live values, so there is nothing to offer and
  // a choice of channels gives no actions.
  EXPECT_FALSE(p.get_eresume_actions());
  EXPECT_TRUE(p.do_eresume_actions(std::vector<std::uint8_t>{1}).empty());
  // The fields are target, done, rate, status and mode: 2.5 of 5 mL are pumped, so 2.5 mL are left
  // to resume.
  p.device.live[0] = per::Live{5.0, 2.5, 10.0f, 1, 1};
  p.estop();
  // The stop clears status and rate but keeps the target. What was running before is known only
  // from the copy taken at the stop.
  EXPECT_EQ(p.device.live[0].status, 0);
  EXPECT_EQ(p.device.live[0].ml_min, 0.0f);
  EXPECT_EQ(p.device.live[0].ml_target, 5.0);
  auto offer = p.get_eresume_actions();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->name, "feed");
  EXPECT_EQ(offer->device_id, 4);
  EXPECT_EQ(offer->messages,
            (std::vector<std::string>{"Pump 0: Resume finite clockwise operation at 10 mL/min for 2.5000 mL.",
                                      "Pump 1: No action."}));
  // A 1 marks a channel that can be resumed. The idle channel gets 0 and the message that there is
  // no action.
  EXPECT_EQ(offer->actions, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_TRUE(p.do_eresume_actions(std::nullopt).empty());
  // The choice has one number per channel. A channel that was not chosen becomes null in the start
  // command, so it is left alone; without any choice no action is made.
  auto one = p.do_eresume_actions(std::vector<std::uint8_t>{1, 0});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].dump(),
            R"({"device_id":4,"action":3,"record":null,"command":{"commands":[[1,1,3,10.0,2.5,4],null]}})");
  // Choosing the idle channel is allowed and gives a start at rate 0 with direction 0.
  EXPECT_EQ(p.do_eresume_actions(std::vector<std::uint8_t>{1, 1})[0]["command"].dump(),
            R"({"commands":[[1,1,3,10.0,2.5,4],[0,0,3,0.0,null,null]]})");

  // A second stop keeps the first copy; the resume action restarts the run.
  p.estop();
  // The pump is stopped already, so a new copy would lose the run. The offer must still show
  // channel 0 as it was before the first stop.
  EXPECT_EQ(p.get_eresume_actions()->actions[0], 1);
  ASSERT_TRUE(p.handle_action(one[0], 4));
  EXPECT_EQ(p.device.live[0].status, 1);
  EXPECT_EQ(p.device.live[0].ml_min, 10.0f);
  // The restart is an ordinary start over the remaining 2.5 mL, so the target is 2.5 and no longer
  // 5.
  EXPECT_EQ(p.device.live[0].ml_target, 2.5);
  // Resuming does not drop the copy; this call does. Only then does the next stop take a new one,
  // which holds the restarted run with its target of 2.5.
  p.clear_cache();
  EXPECT_FALSE(p.get_eresume_actions());
  p.estop();
  EXPECT_EQ(p.device.cached->live[0].ml_target, 2.5);

  // A grown pump offers nothing for the channel the copy lacks.
  p.device.handle_sim_set_config_action(common::action::set_config::DeviceBaseData{std::nullopt, 3, std::nullopt});
  // The copy still has two channels while the pump now has three, so the offer must not read past
  // the copy's end.
  EXPECT_EQ(p.get_eresume_actions()->messages[2], "Pump 2: No action.");

  // The lab's pump keeps running in the model; the copy is taken all the same.
  auto lab = per::Pump::make(1, Interface::Sim, 0);
  // No user id is set on this pump, unlike on the first one, and that is what lets the channel run
  // on through the stop.
  lab.device.live[0] = per::Live{0, 0, 2.0f, 2, 0};
  lab.estop();
  EXPECT_EQ(lab.device.live[0].status, 2);
  EXPECT_EQ(lab.get_eresume_actions()->messages[0],
            "Pump 0: Resume continuous counter-clockwise operation at 2 mL/min.");
}

TEST(PumpResume, SyringeOfferAndActions) {
  auto p = syr::Pump::make(2, Interface::Sim, 0);
  p.base_mut().user_id = common::types::user::UserId::user(1);
  p.base_mut().device_id = 3;
  p.device.live[0].status = 2;
  p.device.live[0].ul_min = 250.0f;
  // Channel 1 infuses from 0.75 towards 0.25. Half the stroke of 5000 uL is left, so the offer
  // says 2500 uL.
  auto& l1 = p.device.live[1];
  l1.status = 1;
  l1.mode = 1;
  l1.ul_min = 2.5f;
  l1.position = 0.75f;
  l1.position_target = 0.25f;
  p.estop();
  EXPECT_EQ(p.device.live[1].ul_min, 0.0f);
  // The stop leaves the plunger where it is. The resumed run starts from this position.
  EXPECT_EQ(p.device.live[1].position, 0.75f);
  const auto offer = p.get_eresume_actions();
  EXPECT_EQ(offer->messages,
            (std::vector<std::string>{"Pump 0: Resume continuous withdrawing operation at 250 uL/min.",
                                      "Pump 1: Resume finite infusing operation at 2.5 uL/min for 2500.0000 uL."}));
  auto a = p.do_eresume_actions(std::vector<std::uint8_t>{1, 1});
  ASSERT_EQ(a.size(), 1u);
  // Rates go out in unit 0, uL/min, and the rest of the finite run in uL. The continuous channel
  // has null for both finite fields.
  EXPECT_EQ(a[0]["command"].dump(), R"({"commands":[[0,2,0,250.0,null,null],[1,1,0,2.5,2500.0,0]]})");
  ASSERT_TRUE(p.handle_action(a[0], 3));
  EXPECT_EQ(p.device.live[0].status, 2);
  // From 0.75, infusing 2500 of 5000 uL leads back to the old target of 0.25, so stop and resume
  // do not shift the end of the run.
  EXPECT_EQ(p.device.live[1].position_target, 0.25f);
}

// The resume actions of registered pumps travel the normal action path.
TEST(PumpResume, ThroughTheDeviceList) {
  orv_types::device::DeviceList list;
  std::vector<std::uint8_t> ids;
  for (Kind k : {Kind::PeristalticPump, Kind::SyringePump}) {
    orv_events::events::messages::AddDeviceMessage m;
    m.user_id = common::types::user::UserId::user(2);
    m.mapping = {k, 1, 0};
    // The list assigns the device id when a pump is added. Later actions have to use that id, so
    // the ids are kept in the order of the kinds.
    ids.push_back(*list.add_device(m, orv_devices::create_device(m)));
  }
  ASSERT_TRUE(
      orv_devices::json_to_interface_message(action(ids[0], 3, R"({"commands":[[0,1,3,10.0,null,null]]})"), list));
  ASSERT_TRUE(
      orv_devices::json_to_interface_message(action(ids[1], 3, R"({"commands":[[0,2,0,250.0,null,null]]})"), list));
  // Stops the devices through the list, so each pump takes its own copy for the offer.
  list.estop();
  EXPECT_EQ((*list.get(ids[0]))->device->as<per::Pump>()->device.live[0].status, 0);
  // The map gives the chosen channels for each device id. The call only returns the actions, one
  // per pump; nothing runs until they are sent through the normal path below.
  auto actions = list.execute_eresume(std::map<std::uint8_t, std::vector<std::uint8_t>>{{ids[0], {1}}, {ids[1], {1}}});
  ASSERT_EQ(actions.size(), 2u);
  for (const auto& a : actions) {
    // Resume actions get no special treatment: they pass the same reading and checks as the starts
    // above.
    auto r = orv_devices::json_to_interface_message(a, list);
    ASSERT_TRUE(r) << a.dump() << " " << r.error().text();
    EXPECT_TRUE(*r);
  }
  // Direction and rate are back to what the first start set, here for a continuous run, which has
  // no remaining volume to carry over.
  const auto& p = (*list.get(ids[0]))->device->as<per::Pump>()->device.live[0];
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.ml_min, 10.0f);
  const auto& s = (*list.get(ids[1]))->device->as<syr::Pump>()->device.live[0];
  EXPECT_EQ(s.status, 2);
  EXPECT_EQ(s.ul_min, 250.0f);
}

}  // namespace

}  // namespace pump_test

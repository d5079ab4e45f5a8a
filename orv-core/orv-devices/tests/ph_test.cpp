/*
 * Tests the pH probe's free functions in logic on a plain record: build fills it, handle_action
 * turns JSON into frames or simulated changes, and update applies serial replies. On hardware an
 * action leaves the record alone, and the reply with the same command id changes it. The config
 * readers are tested apart from this, including the shorter JSON forms they accept; the pinch
 * valve's config is read here too.
 */
#include "orv_devices/ph/device.hpp"
#include "orv_devices/valve/pinch.hpp"
#include "ph/logic.hpp"
#include "support.hpp"

namespace ph_test {

namespace {
using namespace orv_devices::ph;
using Rec = Record;
namespace proto = orv_protocol::command;
using common::interface::Interface;

// The base comes first, as build then sets the interface in it: a Serial request can end up as Sim
// there. The record is returned by value, so each test owns its own.
Rec make(std::size_t n, Interface i, bool flag) {
  Rec d;
  d.base = common::device::DeviceBase::from_type("ph_probe");
  logic::build(d, n, i, flag);
  return d;
}

TEST(Ph, Construction) {
  auto sim = make(3, Interface::Sim, false);
  EXPECT_EQ(common::json::to_string(sim.live), R"([{"v":7.0},{"v":7.0},{"v":7.0}])");
  EXPECT_EQ(common::json::to_string(sim.config), R"({"type":"Sim"})");
  auto hw = make(3, Interface::Serial, false);
  EXPECT_EQ(hw.base.interface, Interface::Serial);
  EXPECT_EQ(common::json::to_string(hw.live), R"([{"v":null},{"v":null},{"v":null}])");
  EXPECT_EQ(common::json::to_string(hw.config),
            R"({"type":"Orvane","config":{"type":"Orvane","config":{"protocol":0,"data":[null,null,null]}}})");
  // With the flag set, a Serial request gives a Sim interface and config, but the live values stay
  // empty instead of starting at the simulated 7.0.
  auto other = make(3, Interface::Serial, true);
  EXPECT_EQ(other.base.interface, Interface::Sim);
  EXPECT_TRUE(is_sim(other.config));
  EXPECT_FALSE(other.live[0].ph);
}

TEST(Ph, ProtocolOtherThanZeroRefused) {
  auto r = common::json::from_str<Config>(
      R"({"type":"Orvane","config":{"type":"Orvane","config":{"protocol":1,"data":[]}}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid value: 1, expected 0");
}

TEST(Ph, LenientConfigForms) {
  const std::string orvane = R"({"type":"Orvane","config":{"protocol":0,"data":[null]}})";
  struct Case {
    std::string text;
    bool sim;
  };
  // The type may be a name or its index, 0 for Sim and 1 for Orvane, and the whole may be an
  // object or an array of type and config. Sim needs no config.
  const Case cases[] = {
      {R"({"type":0})", true},
      {R"(["Sim"])", true},
      {R"([0, null])", true},
      {R"({"type":1,"config":)" + orvane + "}", false},
      {"[\"Orvane\", " + orvane + "]", false},
      {"[1, " + orvane + "]", false},
  };
  for (const auto& c : cases) {
    auto r = common::json::from_str<Config>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(is_sim(*r), c.sim) << c.text;
  }
  // An index past the last type, an empty array, a third array element, and Orvane without the
  // config it needs.
  for (const char* bad : {R"({"type":2})", R"([])", R"(["Sim", null, 1])", R"({"type":1})"})
    EXPECT_FALSE(common::json::from_str<Config>(bad)) << bad;
  namespace pinch = orv_devices::valve::pinch;
  for (const char* text : {R"("Sim")", R"({"Sim":null})", R"({"Sim":{}})"}) {
    auto r = common::json::from_str<pinch::Config>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_TRUE(std::holds_alternative<pinch::Sim>(*r));
  }
  EXPECT_FALSE(common::json::from_str<pinch::Config>(R"({"Sim":[1]})"));
}

TEST(Ph, HardwareActions) {
  auto d = make(2, Interface::Serial, false);
  // The probe has two channels and the list four entries. The surplus 1 and 2 are dropped without
  // an error, and the null stays as an empty entry so that positions still match channels.
  auto cal = logic::handle_action(d, J(R"({"device_id":4,"action":8,"command":{"commands":[7.0,null,1,2]}})"));
  ASSERT_TRUE(cal);
  auto list = one_frame<proto::ph::set_calibration::Commands>(*cal, 4, 256);
  ASSERT_EQ(list.entries.size(), 2u);
  EXPECT_EQ(list.entries[0]->value, 7.0f);
  EXPECT_FALSE(list.entries[1]);

  auto cfg = logic::handle_action(
      d, J(R"({"device_id":4,"action":0,"command":{"base":{"name":"tank pH"},"stat":null,"config":null}})"));
  ASSERT_TRUE(cfg);
  auto name = one_frame<proto::types::common::set_config::Commands>(*cfg, 4, 1);
  EXPECT_EQ(name.name->str(), "tank pH");
  // The name is only on its way to the device. The record keeps the old one until the set_config
  // reply arrives, as Replies shows.
  EXPECT_FALSE(cfg->config_changed);
  EXPECT_EQ(d.base.name, "");

  for (const char* bad : {R"({"device_id":4,"action":5,"command":null})", R"({"device_id":4,"action":"8"})"}) {
    auto e = logic::handle_action(d, J(bad));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "Invalid Action: " + common::error::quoted(common::json::dump(J(bad))));
  }
}

TEST(Ph, Replies) {
  auto d = make(2, Interface::Serial, false);
  proto::types::common::set_config::Commands named{orv_protocol::Text<32>::from("tank pH")};
  auto r = logic::update(d, serial_frame(4, 1, named));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, 1);
  EXPECT_TRUE(r->response.config_changed);
  EXPECT_EQ(d.base.name, "tank pH");

  // Three entries for two channels: the first two are applied, a missing value leaves channel 1
  // empty, and then index 2 fails. An error from update therefore does not mean an unchanged
  // record.
  proto::ph::status::Commands st{{{7.5f}, {std::nullopt}, {3.0f}}};
  auto e = logic::update(d, serial_frame(4, 6, st));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "Invalid Index: 2");
  EXPECT_EQ(d.live[0].ph, 7.5f);
  EXPECT_FALSE(d.live[1].ph);
}

TEST(Ph, SimulatedActions) {
  auto d = make(1, Interface::Sim, false);
  auto grow = logic::handle_action(
      d, J(R"({"device_id":1,"action":0,"command":{"base":{"size":3},"stat":null,"config":null}})"));
  ASSERT_TRUE(grow);
  EXPECT_TRUE(grow->config_changed);
  ASSERT_EQ(d.live.size(), 3u);
  // Channels added by growth have no reading, unlike those of a freshly built simulated probe,
  // which start at 7.0.
  EXPECT_FALSE(d.live[2].ph);
  auto cal = logic::handle_action(d, J(R"({"device_id":1,"action":8,"command":{"commands":[1.0]}})"));
  ASSERT_TRUE(cal);
  // A simulated probe accepts a calibration but has no device to send it to, so the response
  // carries no messages.
  EXPECT_FALSE(cal->messages);
  auto rec = logic::handle_action(d, J(R"({"device_id":1,"action":2})"));
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->config_changed);
  auto params = logic::get_sim_params(d);
  ASSERT_TRUE(params);
  // Three parameters for each of the three channels. Entry 2 is the noise of channel 0, 0.01 as an
  // f32 widened to double.
  EXPECT_EQ(params->size(), 9u);
  EXPECT_EQ(
      (*params)[2].dump(),
      R"j({"display":"pH Probe 0 noise (pH)","key":"noise","index":0,"value":0.009999999776482582,"dtype":"float"})j");
}
}  // namespace

}  // namespace ph_test

/*
 * Drives the optical-density probe through its ways in: the device factory, JSON actions, serial
 * frames, simulation ticks and parameter lists. The tests then read its live values, config,
 * recording flags and outgoing frames. A hardware probe answers a set_config action only with a
 * frame and takes over the name when the device's answer arrives, while a simulated one changes at
 * once. Fits turn the transmitted count t into od and m, so the expected numbers follow from the
 * coefficients set in the tests.
 */
#include "orv_devices/devices.hpp"
#include "orv_devices/optical_density/device.hpp"
#include "support.hpp"

namespace od_probe_test {

namespace {

using common::interface::Interface;
using orv_devices::optical_density::OpticalDensityProbe;
namespace od = orv_protocol::command::types::optical_density::orvane;
namespace status = orv_protocol::command::optical_density::status;
using Kind = common::device::kinds::Type;

// Folds a result into one string, so a test can compare success and the exact refusal in a single
// expectation. The error is read only when the result holds none.
std::string text(const orv_types::device::DeviceResult<orv_types::device::ActionResponse>& r) {
  return r ? "ok" : r.error().text();
}

// Builds the message the factory takes. The sub type goes into the mapping next to the channel
// count, and together with the interface it decides which config the probe gets.
orv_events::events::messages::AddDeviceMessage msg(std::size_t n, Interface i, std::uint16_t sub) {
  orv_events::events::messages::AddDeviceMessage m;
  m.mapping = {Kind::OpticalDensity, n, sub};
  m.interface = i;
  m.defaults.record = false;
  return m;
}

// A hardware probe whose channel 0 predicts od = 1 + 0.001 t.
OpticalDensityProbe calibrated(std::size_t n) {
  // Needs n of at least 1, because channel 0 is written below. Serial matters too: the std::get
  // calls reach into the hardware alternative of the config, which a simulated probe does not
  // hold.
  auto p = OpticalDensityProbe::make(n, Interface::Serial, false);
  auto& data = std::get<0>(std::get<1>(p.device.config)).data;
  // The three coefficients are p0, p1 and p2 of a quadratic in t. With t = 1000, od is 1 + 0.001 *
  // 1000 = 2.0 and m is 0.5 * 1000 * 1000 = 500000, the numbers StatusFrames expects.
  data[0].od_tx_fit = {1.0f, 0.001f, 0.0f};
  data[0].mcfarland_tx_fit = {0.0f, 0.0f, 0.5f};
  return p;
}

TEST(OdProbe, Construction) {
  struct Case {
    Interface i;
    std::uint16_t sub;
    const char* live;
    const char* config_type;
    std::size_t params;
    Interface header;
  };
  // The third row is the odd one: Serial with sub type 2 becomes a Sim probe in header, config and
  // parameters, yet its live values start as null like those of hardware, not at the simulation
  // defaults.
  const Case cases[] = {
      {Interface::Sim, 0,
       R"([{"od":0.0,"t":120000.0,"n":120000.0,"m":0.5},{"od":0.0,"t":120000.0,"n":120000.0,"m":0.5}])", "Sim", 24,
       Interface::Sim},
      {Interface::Serial, 0, R"([{"od":null,"t":null,"n":null,"m":null},{"od":null,"t":null,"n":null,"m":null}])",
       "Orvane", 0, Interface::Serial},
      {Interface::Serial, 2, R"([{"od":null,"t":null,"n":null,"m":null},{"od":null,"t":null,"n":null,"m":null}])",
       "Sim", 24, Interface::Sim},
  };
  for (const auto& c : cases) {
    auto d = orv_devices::create_device(msg(2, c.i, c.sub));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind(), Kind::OpticalDensity);
    EXPECT_EQ(d->base().interface, c.header);
    EXPECT_EQ(d->into_live()->to_json()->dump(), c.live);
    const auto j = *d->to_json();
    EXPECT_EQ(j["config"]["type"], c.config_type);
    EXPECT_EQ(j["stat"].dump(), "[null,null]");
    // Only a simulated probe offers parameters, 12 per channel, so two channels give 24. A
    // hardware probe returns none, which counts as 0 here.
    const auto params = d->get_sim_params();
    EXPECT_EQ(params ? params->size() : 0, c.params);
  }
  // One channel keeps the exact text to one record: five calibration points and both fits, all
  // zero until a set_config answer brings values.
  auto hw = orv_devices::create_device(msg(1, Interface::Serial, 0));
  EXPECT_EQ(
      (*hw->to_json())["config"].dump(),
      R"({"type":"Orvane","config":{"type":"Orvane","config":{"protocol":0,"data":[{"points":[{"tx":0.0,"od":0.0,"mcfarland":0.0},{"tx":0.0,"od":0.0,"mcfarland":0.0},{"tx":0.0,"od":0.0,"mcfarland":0.0},{"tx":0.0,"od":0.0,"mcfarland":0.0},{"tx":0.0,"od":0.0,"mcfarland":0.0}],"od_tx_fit":{"p0":0.0,"p1":0.0,"p2":0.0},"mcfarland_tx_fit":{"p0":0.0,"p1":0.0,"p2":0.0}}]}}})");
}

TEST(OdProbe, StatusFrames) {
  auto p = calibrated(2);
  status::Commands one;
  // The second value of an entry becomes t and the third n. The first is not taken as od: the next
  // frame sends 1.0 there and od stays 2.0.
  one.entries.push_back({std::nullopt, 1000.0f, 50.0f});
  auto r = p.update(serial_frame(3, 6, one));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->config_changed);
  EXPECT_EQ(common::json::to_string(p.device.live[0]), R"({"od":2.0,"t":1000.0,"n":50.0,"m":500000.0})");

  // An absent transmitted value clears t and keeps the derived values.
  one.entries[0] = {1.0f, std::nullopt, 7.0f};
  ASSERT_TRUE(p.update(serial_frame(3, 6, one)));
  EXPECT_EQ(common::json::to_string(p.device.live[0]), R"({"od":2.0,"t":null,"n":7.0,"m":500000.0})");

  // Channel 1 has no fit yet (zero coefficients); a surplus entry fails after the rest.
  status::Commands three;
  for (float t : {10.0f, 20.0f, 30.0f}) three.entries.push_back({std::nullopt, t, t});
  // The probe has two channels, so the entry with index 2 fails. Entries 0 and 1 are already
  // stored by then and are not rolled back: t is 20 on channel 1, and od on channel 0 is 1 + 0.001
  // * 10 = 1.01.
  EXPECT_EQ(text(p.update(serial_frame(3, 6, three))), "Invalid Index: 2");
  EXPECT_EQ(*p.device.live[1].transmitted, 20.0f);
  EXPECT_FLOAT_EQ(*p.device.live[0].od, 1.01f);

  // Other command ids change nothing; a Sim tick on a hardware probe is no frame.
  auto before = p.device.live;
  // A command id the probe does not handle is a success without effect, not an error, so the whole
  // live list is compared with the copy taken before.
  EXPECT_TRUE(p.update(serial_frame(3, 300, one)));
  EXPECT_EQ(p.device.live, before);
}

TEST(OdProbe, SetConfigAnswerRefits) {
  auto p = OpticalDensityProbe::make(1, Interface::Serial, false);
  od::set_config::Commands answer;
  answer.name = orv_protocol::Text<32>::from("probe A");
  od::config::StoredConfig stored;
  const float tx[] = {0, 1000, 2000, 3000, 4000};
  // Each set gets its own slope, 0.001 * (k + 1), so a fit taken from the wrong set would show.
  // Set 0 lies on od = 0.5 + 0.001 * tx, which is what p0 and p1 must come back as.
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 5; ++i) stored.sets[k].points[i] = {tx[i], 0.5f + 0.001f * tx[i] * (k + 1), 0.1f * i};
  answer.stored_config = stored;
  auto r = p.update(serial_frame(1, 1, answer));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->config_changed);
  EXPECT_FALSE(r->messages);
  EXPECT_EQ(p.device.base.name, "probe A");
  const auto& data = std::get<0>(std::get<1>(p.device.config)).data;
  // The answer carries three sets but the probe has one channel: set 0 is used and the config does
  // not grow.
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].points, stored.sets[0].points);
  // The fit is computed in floating point, so the coefficients are compared with a tolerance
  // instead of exactly.
  EXPECT_NEAR(data[0].od_tx_fit.p0, 0.5f, 1e-4);
  EXPECT_NEAR(data[0].od_tx_fit.p1, 0.001f, 1e-6);
}

TEST(OdProbe, HardwareActions) {
  auto p = OpticalDensityProbe::make(2, Interface::Serial, false);
  // A config that is not an array still sends the frame, without point update.
  auto r = p.handle_action(
      J(R"({"device_id":4,"action":0,"command":{"base":{"name":"od1","size":9,"interface":null},"stat":null,"config":{"x":1}}})"),
      4);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->config_changed);
  // The 4 and 1 are the device id and the command id of set_config. The name travels in the frame
  // while the probe keeps its empty name, and the requested size of 9 leaves its two channels
  // alone.
  auto sent = one_frame<od::set_config::Commands>(*r, 4, 1);
  EXPECT_EQ(sent.name->str(), "od1");
  EXPECT_FALSE(sent.point_update);
  EXPECT_FALSE(sent.stored_config);
  EXPECT_EQ(p.device.base.name, "");
  EXPECT_EQ(p.size(), 2u);

  // A key such as tx[0] names the quantity and, in brackets, the calibration point; the position
  // in the config array is the channel. That is why the value is found at sets[0][0], channel
  // first and point second.
  r = p.handle_action(
      J(R"({"device_id":4,"action":0,"command":{"base":{"name":null,"size":null,"interface":null},"stat":null,"config":[{"tx[0]":100.0}]}})"),
      4);
  ASSERT_TRUE(r) << r.error().text();
  sent = one_frame<od::set_config::Commands>(*r, 4, 1);
  ASSERT_TRUE(sent.point_update);
  EXPECT_EQ(sent.point_update->sets[0][0]->tx, 100.0f);

  // A malformed key refuses the whole update: no frame, not even for the name.
  for (auto [key, error] :
       {std::pair{"tx", "Error: Invalid key format"}, std::pair{"tx[a]", "Error: Invalid index format"},
        std::pair{"ph[0]", "Error: Unexpected key"}}) {
    // Only the key varies, so each of the three errors comes from the key alone: no brackets, an
    // index that is not a number, and an unknown quantity.
    const std::string a =
        std::string(
            R"({"device_id":4,"action":0,"command":{"base":{"name":"od2","size":null,"interface":null},"stat":null,"config":[{")") +
        key + R"(":1.0}]}})";
    EXPECT_EQ(text(p.handle_action(J(a.c_str()), 4)), error) << key;
  }

  // Calling rfind with position 0 tests for a prefix: it yields 0 only if the text starts with it.
  // The rest of the message varies with the action.
  EXPECT_EQ(text(p.handle_action(J(R"({"device_id":4,"action":1,"command":[]})"), 4)).rfind("Invalid Action: ", 0), 0u);
}

TEST(OdProbe, RefusedActions) {
  // Four ways to be refused: an unknown code, a code given as a string, no code, and the recording
  // action (code 2) with an object as its command.
  auto p = OpticalDensityProbe::make(1, Interface::Sim, false);
  for (const char* a : {R"({"device_id":1,"action":3,"command":{}})", R"({"device_id":1,"action":"0"})",
                        R"({"device_id":1})", R"({"device_id":1,"action":2,"command":{}})"})
    EXPECT_EQ(text(p.handle_action(J(a), 1)).rfind("Invalid Action: ", 0), 0u) << a;
  // The refusal quotes the complete action as an escaped string, so whoever sent it can see what
  // was read.
  EXPECT_EQ(text(p.handle_action(J(R"({"device_id":1,"action":3})"), 1)),
            R"(Invalid Action: "{\"device_id\":1,\"action\":3}")");
}

TEST(OdProbe, SimulatedSetConfigAndRecording) {
  auto p = OpticalDensityProbe::make(1, Interface::Sim, false);
  // The stat member may hold a nested object of the same shape. Its null name does not override
  // the outer one, and the size takes the probe from 1 to 3 channels.
  auto r = p.handle_action(
      J(R"({"device_id":1,"action":0,"command":{"base":{"name":"bank","size":3,"interface":null},"stat":{"base":{"name":null,"size":null,"interface":null},"stat":null,"config":null},"config":null}})"),
      1);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->config_changed);
  EXPECT_EQ(p.device.base.name, "bank");
  ASSERT_EQ(p.size(), 3u);
  // Channels added by growth start at the simulation defaults, and the emulated list must grow
  // with the live list so that each channel has its simulation state.
  EXPECT_EQ(p.device.live[2], orv_devices::optical_density::Live::sim_defaults());
  EXPECT_EQ(p.device.emulated.size(), 3u);

  r = p.handle_action(J(R"({"device_id":1,"action":2,"record":true})"), 1);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->config_changed);
  for (const auto& rec : p.device.recorded) EXPECT_TRUE(rec.od.record && rec.t.record && rec.n.record && rec.m.record);
  // A channel value that is absent is left out of the stream rather than written as null, so the
  // text below has no n1. Channel 2 gets four different values so that a swapped quantity would
  // show.
  p.device.live[1].ninety_deg.reset();
  p.device.live[2] = {0.25f, 1.0f, 2.0f, 3.0f};
  // The 5 is paired with each value, as in [5,0.25] under od2. The keys join the quantity and the
  // zero-based channel.
  const auto stream = p.to_recordable_stream(5).to_json();
  ASSERT_TRUE(stream);
  EXPECT_EQ(
      stream->dump(),
      R"({"m0":[5,0.5],"m1":[5,0.5],"m2":[5,3.0],"n0":[5,120000.0],"n2":[5,2.0],"od0":[5,0.0],"od1":[5,0.0],"od2":[5,0.25],"t0":[5,120000.0],"t1":[5,120000.0],"t2":[5,1.0]})");
  p.update_recordable(false);
  EXPECT_FALSE(p.device.recorded[0].m.record);
}

TEST(OdProbe, SimulationParameters) {
  auto p = OpticalDensityProbe::make(2, Interface::Sim, false);
  const auto params = *p.get_sim_params();
  ASSERT_EQ(params.size(), 24u);
  const char* labels[] = {"Probe 1 OD",
                          "Probe 1 OD ROC (1/s)",
                          "Probe 1 OD noise",
                          "Probe 1 Tx (counts)",
                          "Probe 1 Tx ROC (counts/s)",
                          "Probe 1 Tx noise (counts)",
                          "Probe 1 90° (counts)",
                          "Probe 1 90° ROC (counts/s)",
                          "Probe 1 90° noise (counts)",
                          "Probe 1 McFarland (units)",
                          "Probe 1 McFarland ROC (units/s)",
                          "Probe 1 McFarland noise (counts)"};
  const char* keys[] = {"od_value", "od_roc", "od_noise", "tx_value", "tx_roc", "tx_noise",
                        "90_value", "90_roc", "90_noise", "mc_value", "mc_roc", "mc_noise"};
  for (int k = 0; k < 12; ++k) {
    // Parameters are listed channel by channel, 12 each, so 12 + k is entry k of channel 1. Order,
    // key and label are all fixed here.
    EXPECT_EQ(params[12 + k]["display"], labels[k]);
    EXPECT_EQ(params[12 + k]["key"], keys[k]);
    EXPECT_EQ(params[12 + k]["index"], 1);
    EXPECT_EQ(params[12 + k]["dtype"], "float");
  }
  // The default od noise is 0.0001 as an f32. Widened to double it prints with the rounding error
  // of the f32, hence the odd digits.
  EXPECT_EQ(params[2]["value"].dump(), "9.999999747378752e-05");

  auto param = [](const char* key, std::optional<std::uint64_t> index, Json value) {
    orv_param::SimParam s;
    s.key = key;
    s.index = index;
    s.value = std::move(value);
    return s;
  };
  // Only the first three take effect. The others are skipped without an error: no index, a channel
  // that does not exist, a string as value, an unknown key, and a key without its quantity.
  p.set_sim_params({param("tx_value", 0, Json(200000)), param("tx_roc", 0, Json(100.0)), param("tx_noise", 0, Json(0)),
                    param("od_value", std::nullopt, Json(0.7)), param("mc_value", 5, Json(3.0)),
                    param("mc_value", 1, Json("3")), param("zz_value", 1, Json(3.0)), param("value", 1, Json(3.0))});
  EXPECT_EQ(*p.device.live[0].transmitted, 200000.0f);
  EXPECT_EQ(p.device.live[0].od, 0.0f);
  EXPECT_EQ(p.device.live[1], orv_devices::optical_density::Live::sim_defaults());
  ASSERT_TRUE(p.update(tick_at(1000)));
  EXPECT_EQ(*p.device.live[0].transmitted, 120000.0f);  // clamped on the first step
  p.device.live[0].transmitted = 1000.0f;
  // Two seconds after the previous tick at 100 counts/s add 200 to the 1000 set above. The noise
  // was set to 0, which makes the exact comparison possible.
  ASSERT_TRUE(p.update(tick_at(3000)));
  EXPECT_EQ(*p.device.live[0].transmitted, 1200.0f);

  // The action form with its generic keys answers success and changes nothing.
  const auto live = p.device.live;
  auto r = p.handle_action(J(R"({"device_id":1,"action":1,"command":[[1.0,0.5,0.0]]})"), 1);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->config_changed);
  EXPECT_EQ(p.device.live, live);

  // A hardware probe ignores parameters.
  auto hw = calibrated(1);
  hw.set_sim_params({param("tx_value", 0, Json(5.0))});
  EXPECT_FALSE(hw.device.live[0].transmitted);
}

TEST(OdProbe, LiveValuesByUnit) {
  auto p = OpticalDensityProbe::make(1, Interface::Sim, false);
  using orv_types::pid::accessor::Accessor;
  using orv_types::pid::accessor::Quantity;
  // Units 0 to 3 select od, t, n and m, here at their simulation defaults. Unit 4 does not exist
  // and gives no value, as do a missing channel, another quantity and an absent reading below.
  const std::pair<std::uint8_t, std::optional<double>> cases[] = {
      {0, 0.0}, {1, 120000.0}, {2, 120000.0}, {3, 0.5}, {4, std::nullopt}};
  for (const auto& [unit, want] : cases) EXPECT_EQ(p.get_live(Accessor{Quantity::OpticalDensity, unit}, 0), want);
  EXPECT_EQ(p.get_live(Accessor{Quantity::OpticalDensity, 0}, 1), std::nullopt);
  EXPECT_EQ(p.get_live(Accessor{Quantity::Ph, 0}, 0), std::nullopt);
  p.device.live[0].od.reset();
  EXPECT_EQ(p.get_live(Accessor{Quantity::OpticalDensity, 0}, 0), std::nullopt);
}

TEST(OdProbe, RoundTrip) {
  // Registration has to come before device_from_json, which finds the reader for the probe's kind
  // there. Equal JSON before and after is the measure of a full round trip.
  orv_devices::register_types();
  for (auto i : {Interface::Sim, Interface::Serial}) {
    auto d = orv_devices::create_device(msg(2, i, 0));
    const auto j = *d->to_json();
    auto back = orv_types::device::device_from_json(j);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ((*back)->to_json()->dump(), j.dump());
  }
}

}  // namespace

}  // namespace od_probe_test

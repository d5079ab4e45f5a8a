/*
 * Pins the JSON shape of device actions in both directions. Typed action variants are written to
 * JSON and compared as exact text, and JSON messages are read back into variants whose index tells
 * which form was chosen. For optical density the form depends on the probe as well as the message,
 * so the same text is read against a simulated and a hardware probe. The last test covers the
 * versioned configuration wrapper, including the wording of its errors.
 */
#include "orv_devices/actions.hpp"
#include "orv_devices/balance/device.hpp"
#include "orv_devices/optical_density/device.hpp"
#include "support.hpp"

namespace actions_test {

namespace {
namespace a = orv_devices::actions;
namespace proto = orv_protocol::command;

// The alternative's index decides the outer tag, and a payload without content collapses to a bare
// string, as NoConfig does.
TEST(ActionJson, ExternallyTaggedByVariant) {
  a::SetConfig named;
  named.base.name = "probe";
  // Two empty slots, of which one is filled; the empty one must be written as null, so that a
  // command keeps its channel position.
  auto position = common::action::valve::pinch::set_position::ActionCommand::make(2);
  position.commands[0] = proto::valve::pinch::set_position::Command{0.25f};
  auto tare = common::action::balance::tare::ActionCommand::make(2);
  tare.commands[1] = proto::balance::tare::Command{1};
  struct Case {
    Json written;
    const char* want;
  };
  // Alternatives are picked by index because the payload type alone can be ambiguous: Tare (3) and
  // Zero (4) both carry the same tare command here.
  const Case cases[] = {
      {a::to_json(a::temperature::Action(std::in_place_index<2>, true)), R"({"UpdateRecord":true})"},
      {a::to_json(a::mass_flow::Action(std::in_place_index<2>, std::nullopt)), R"({"UpdateRecord":null})"},
      {a::to_json(a::test_device::Action(a::NoConfig{})), R"("SetConfig")"},
      {a::to_json(a::balance::Action(std::in_place_index<4>, tare)), R"({"Zero":{"commands":[null,1]}})"},
      {a::to_json(a::balance::Action(std::in_place_index<3>, tare)), R"({"Tare":{"commands":[null,1]}})"},
      {a::to_json(a::ph::Action(std::in_place_index<0>, named)),
       R"({"SetConfig":{"base":{"name":"probe","size":null,"interface":null},"stat":null,"config":null}})"},
      {a::to_json(a::pinch::Action(std::in_place_index<2>, position)), R"({"SetPosition":{"commands":[0.25,null]}})"},
      {a::to_json(a::pressure::Action(std::in_place_index<1>, a::SimParams{})), R"({"SetSimParams":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written.dump(), c.want);
}

TEST(ActionJson, OpticalDensityReaderFollowsTheConfiguration) {
  using orv_devices::optical_density::OpticalDensityProbe;
  namespace od = a::optical_density;
  const auto sim = OpticalDensityProbe::make(1, common::interface::Interface::Sim, false);
  const auto hw = OpticalDensityProbe::make(1, common::interface::Interface::Serial, false);
  // The rest of the test relies on this difference, so it stops here if the two probes don't
  // differ.
  ASSERT_TRUE(sim.is_sim());
  ASSERT_FALSE(hw.is_sim());
  const auto J = [](const char* t) { return Json::parse(t); };
  // A set-configuration with the maker's fields is still the simulation form on a simulated probe.
  const auto config = J(
      R"({"device_id": 1, "action": 0, "command": {"base": {"name": "p"}, "stat": {"base": {"name": "p"}}, "config": [{"od": 1}]}})");
  auto s = od::read_action(sim, config);
  ASSERT_TRUE(s) << s.error().text();
  // The outer index is the action, the inner one the configuration form: 0 for simulation, 1 for
  // hardware. It is asserted first because std::get throws on the wrong alternative.
  ASSERT_EQ(s->index(), 0u);
  EXPECT_EQ(std::get<0>(*s).index(), 0u);
  auto h = od::read_action(hw, config);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(std::get<0>(*h).index(), 1u);

  auto rec = od::read_action(sim, J(R"({"device_id": 1, "action": 2, "record": true})"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(od::debug(*rec), "UpdateRecord(true)");
  EXPECT_EQ(a::to_json(*rec).dump(), R"({"UpdateRecord":true})");
  // Simulation parameters are read even for a hardware probe; the reader doesn't refuse them.
  auto params = od::read_action(hw, J(R"({"device_id": 1, "action": 1, "command": [[0.5, null, null]]})"));
  ASSERT_TRUE(params) << params.error().text();
  EXPECT_EQ(od::debug(*params).rfind("SetSimParams([", 0), 0u) << od::debug(*params);

  // An unknown, a negative and an absent action number all end in the same error prefix.
  for (const char* bad : {R"({"device_id": 1, "action": 3, "command": null})", R"({"device_id": 1, "action": -1})",
                          R"({"device_id": 1})"}) {
    auto e = od::read_action(sim, J(bad));
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().text().rfind("Invalid Action: ", 0), 0u) << e.error().text();
  }
  // An envelope failure is the envelope reader's own.
  auto missing = od::read_action(sim, J(R"({"action": 2})"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing field `device_id`"), std::string::npos) << missing.error().text();
}

TEST(ActionJson, ConfigTForms) {
  using C = orv_types::device::ConfigT<std::vector<orv_devices::balance::types::ohaus::config::OhausConfig>>;
  const auto err = [](const char* text) {
    auto r = common::json::from_str<C>(text);
    return r ? std::string("ok") : r.error().text();
  };
  // The object form takes its keys in either order; the array form is positional, protocol first
  // and data second.
  EXPECT_EQ(err(R"({"data":[{}],"protocol":0})"), "ok");
  EXPECT_EQ(err(R"([0, []])"), "ok");
  EXPECT_EQ(err(R"({"protocol":1,"data":[]})"), "invalid value: 1, expected 0");
  EXPECT_EQ(err(R"({"protocol":0,"data":[],"data":[]})"), "duplicate field `data`");
  EXPECT_EQ(err(R"({"data":[]})"), "missing field `protocol`");
  EXPECT_EQ(err(R"([0])"), "invalid length 1, expected struct ConfigT with 2 elements");
  // A surplus element must fail too, but its message isn't pinned.
  EXPECT_NE(err(R"([0, [], 1])"), "ok");
}

}  // namespace

}  // namespace actions_test

#include <gtest/gtest.h>

#include <algorithm>

#include "common/system/system_settings.hpp"
#include "orv_app_lib/state/activate.hpp"
#include "orv_devices/devices.hpp"

using common::json::Json;
using common::types::user::UserId;
using namespace orv_app_lib::state;
namespace entity = orv_entity;

namespace {

Json J(const char* text) { return Json::parse(text); }

AppState make_state(bool record = false) {
  auto settings = common::system::SystemSettings::default_settings();
  settings.settings.devices.default_record = record;
  return AppState(64, settings);
}

entity::ActivatableModel setup_model(std::optional<Json> setup, std::optional<Json> sandbox = std::nullopt) {
  entity::setup::Model m;
  m.setup = std::move(setup);
  m.sandbox_data = std::move(sandbox);
  return entity::ActivatableModel(m);
}

struct Seen {
  std::uint8_t id;
  std::string name, type;
  std::size_t channels;
};

std::vector<Seen> devices_of(const AppState& state, const UserId& user) {
  std::vector<Seen> out;
  auto list = state.get_device_list(user);
  auto ids = list.ids();
  std::sort(ids.begin(), ids.end());
  for (auto id : ids) {
    auto d = list.get(id);
    const auto& dev = *(*d)->device;
    out.push_back({id, dev.base().name, dev.base().type, dev.size()});
    EXPECT_EQ(dev.base().interface, common::interface::Interface::Sim);
  }
  return out;
}

std::string describe(const std::vector<Seen>& seen) {
  std::string s;
  for (const auto& d : seen)
    s += std::to_string(d.id) + ":" + d.name + ":" + d.type + ":" + std::to_string(d.channels) + " ";
  return s;
}

const char* kConnection =
    R"({"connection":{"type":"connection","t":1,"length_mm":0.0,"id_mm":0.0,"od_mm":0.0,
        "p0":{"pt":0,"pk":2,"i":1,"pos":"top"},"p1":{"pt":1,"pk":8,"i":0,"pos":null},"id":4}})";

}  // namespace

TEST(LoadSetup, SimulationDevicesFromStoredEntries) {
  struct Case {
    const char* what;
    const char* devices;
    const char* expect;
  } cases[] = {
      {"model code", R"({"3":{"device":{"name":"P","type":"SOL4"}}})", "3:P:solenoid_valve:4 "},
      {"base type wins", R"({"5":{"base":{"type":"PH3"},"type":"PP","name":"x"}})", "5:x:ph_probe:3 "},
      {"kind name with live channels", R"({"1":{"type":"balance","live":[{},{}]},"2":{"type":"balance"}})",
       "1:balance_000001:balance:2 "},
      {"key forms", R"({"007":{"type":"PV"},"0":{"type":"PV"},"255":{"type":"PV"},"x":{"type":"PV"},"300":{"type":"PV"}})",
       "1:pinch_valve_000001:pinch_valve:1 2:pinch_valve_000002:pinch_valve:1 3:pinch_valve_000003:pinch_valve:1 "
       "4:pinch_valve_000004:pinch_valve:1 7:pinch_valve_000007:pinch_valve:1 "},
      {"untyped, unknown and non-object entries are skipped",
       R"({"1":{"name":"n"},"2":{"type":"warp_drive","live":[{}]},"3":5,"4":{"type":"SOL4"}})",
       "4:solenoid_valve_000004:solenoid_valve:4 "},
  };
  for (const auto& c : cases) {
    auto state = make_state();
    ASSERT_TRUE(state.setup(UserId::user(1)).add_sim_device("pinch_valve", UserId::user(1), false));
    load_setup(state, UserId::user(1), J((std::string(R"({"devices":)") + c.devices + "}").c_str()), true);
    EXPECT_EQ(describe(devices_of(state, UserId::user(1))), c.expect) << c.what;
  }
}

TEST(LoadSetup, LabKeepsItsDevicesAndReplacesTheGraph) {
  auto state = make_state();
  auto lab = state.setup(UserId::lab());
  ASSERT_TRUE(lab.add_sim_device("pinch_valve", UserId::lab(), false));
  ASSERT_TRUE(lab.add_container("T junction", 9, std::nullopt));
  load_setup(state, UserId::lab(),
             J((std::string(R"({"devices":{"3":{"type":"PP"}},"containers":{"2":{"container":{"type":"T junction","name":"tee"}},"3":{"type":"nope"}},"connections":{"k":)") +
                kConnection + R"(,"j":{"t":9}}})").c_str()),
             false);
  EXPECT_EQ(describe(devices_of(state, UserId::lab())), "1:pinch_valve_000001:pinch_valve:1 ");
  auto containers = state.get_container_list(UserId::lab());
  EXPECT_EQ(containers.size(), 1u);
  EXPECT_TRUE(containers.get(2));
  auto connections = state.get_connection_list(UserId::lab());
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections.get(4));
}

TEST(LoadSetup, UnusableDocumentsChangeNothing) {
  auto state = make_state();
  ASSERT_TRUE(state.setup(UserId::user(2)).add_sim_device("pinch_valve", UserId::user(2), false));
  for (const char* doc : {"[1]", "null", R"("devices")"}) load_setup(state, UserId::user(2), J(doc), true);
  load_setup(state, UserId::user(2), std::nullopt, true);
  EXPECT_EQ(devices_of(state, UserId::user(2)).size(), 1u);
}

TEST(SandboxData, ReplacedAndStamped) {
  struct Case {
    const char* doc;
    bool present;
  } cases[] = {{R"({"devices":null,"extra":1})", true}, {"[null,null,null]", true}, {"[null,null]", false}, {"7", false}};
  for (const auto& c : cases) {
    auto state = make_state();
    state.session(UserId::user(1)).write([](auto& s) {
      s.sandbox_data.emplace();
      s.sandbox_data->containers.emplace();
      s.session_timestamp = 1;
    });
    load_sandbox_data(state, UserId::user(1), J(c.doc));
    state.session(UserId::user(1)).read([&](const auto& s) {
      EXPECT_EQ(s.sandbox_data.has_value(), c.present) << c.doc;
      if (s.sandbox_data) {
        EXPECT_FALSE(s.sandbox_data->containers || s.sandbox_data->connections || s.sandbox_data->devices) << c.doc;
      }
      EXPECT_GT(s.session_timestamp.value_or(0), 1) << c.doc;
    });
  }
  auto state = make_state();
  load_sandbox_data(state, UserId::user(1), std::nullopt);
  EXPECT_FALSE(state.get_session_timestamp(UserId::user(1)));
}

TEST(ActivateModel, RecipeSetsCodeAndName) {
  auto state = make_state();
  auto recipe = state.setup(UserId::user(1)).recipe();
  recipe.set_code("old");
  recipe.set_name("old");
  entity::recipe::Model m;
  m.name = "mix";
  activate_model(state, UserId::user(1), entity::ActivatableModel(m), ModelKind::Recipe, std::nullopt);
  EXPECT_EQ(recipe.get_code(), std::nullopt);
  EXPECT_EQ(recipe.get_name(), "mix");
  activate_model(state, UserId::user(1), setup_model(std::nullopt), ModelKind::Setup, std::nullopt);
  EXPECT_EQ(recipe.get_name(), "mix");
}

TEST(ActivateModel, LinksRenumberOnlyTheLab) {
  const Json doc = J((std::string(R"({"connections":{"1":)") + kConnection + "}}").c_str());
  const Json sandbox = J(R"({"devices":{"2":{"nodes":{}},"5":{"nodes":{}}}})");
  for (auto user : {UserId::lab(), UserId::user(1)}) {
    auto state = make_state();
    activate_model(state, user, setup_model(doc, sandbox), ModelKind::Setup, DeviceIdLinks{{2, 7}});
    auto connections = state.get_connection_list(user);
    auto c = connections.get(4);
    ASSERT_TRUE(c);
    auto text = common::json::to_string(**c);
    const bool lab = user.is_lab();
    EXPECT_EQ(text.find(R"("pk":7)") != std::string::npos, lab) << text;
    state.session(user).read([&](const auto& s) {
      ASSERT_TRUE(s.sandbox_data && s.sandbox_data->devices);
      std::vector<std::uint8_t> ids;
      for (const auto& [id, _] : *s.sandbox_data->devices) ids.push_back(id);
      EXPECT_EQ(ids, lab ? std::vector<std::uint8_t>({7}) : std::vector<std::uint8_t>({2, 5}));
    });
  }
}

TEST(GuessDeviceLinksOfState, NoneWithoutALab) {
  auto state = make_state();
  const auto model = setup_model(J(R"({"devices":{"1":{"name":"A","type":"pinch_valve"}}})"));
  EXPECT_FALSE(guess_device_links(state, model));
  EXPECT_TRUE(state.user().empty());
  ASSERT_TRUE(state.setup(UserId::lab()).add_sim_device("pinch_valve", UserId::lab(), false));
  auto links = guess_device_links(state, model);
  ASSERT_TRUE(links);
  ASSERT_EQ(links->links.size(), 1u);
  EXPECT_EQ(links->links[0].lab_device.device_id, 1);
}

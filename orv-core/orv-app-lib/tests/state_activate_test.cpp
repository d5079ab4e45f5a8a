/*
 * Loads stored setups, sandbox data and recipes into a fresh application state and checks what
 * ends up there. JSON text goes through load_setup, load_sandbox_data or activate_model for one
 * user, and the outcome is read back from that user's lists, session or recipe. Several tests seed
 * the state first, so that replaced data can be told from kept data. The lab is tested beside
 * ordinary users because stored devices and id links are treated differently for it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/system/system_settings.hpp"
#include "orv_app_lib/state/activate.hpp"
#include "orv_devices/devices.hpp"
#include "orv_devices/virtual_device/device.hpp"

namespace state_activate_test {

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

// Ids are sorted so that the expected text does not depend on the order in which the list returns
// them. Each device read is also asserted to have the simulation interface.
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

// The space after the last device stays, so a non-empty expected text must end in one.
std::string describe(const std::vector<Seen>& seen) {
  std::string s;
  for (const auto& d : seen)
    s += std::to_string(d.id) + ":" + d.name + ":" + d.type + ":" + std::to_string(d.channels) + " ";
  return s;
}

// The body's id, 4, differs from the keys the tests store it under, which shows which of the two
// the list uses. The 2 in p0's pk is the device id that the link test renumbers to 7.
const char* kConnection =
    R"({"connection":{"type":"connection","t":1,"length_mm":0.0,"id_mm":0.0,"od_mm":0.0,
        "p0":{"pt":0,"pk":2,"i":1,"pos":"top"},"p1":{"pt":1,"pk":8,"i":0,"pos":null},"id":4}})";

}  // namespace

// SOL4 gives a solenoid valve with 4 channels, and PH3 in the base beats the outer PP. A balance
// takes its 2 channels from its two live entries, and the one without live is left out. A missing
// name is built from the type name and the id padded to six digits. Key 007 is read as 7, while 0,
// 255, x and 300 give no usable id, so those devices get the lowest free ids, 1 to 4.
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
      {"key forms",
       R"({"007":{"type":"PV"},"0":{"type":"PV"},"255":{"type":"PV"},"x":{"type":"PV"},"300":{"type":"PV"}})",
       "1:pinch_valve_000001:pinch_valve:1 2:pinch_valve_000002:pinch_valve:1 3:pinch_valve_000003:pinch_valve:1 "
       "4:pinch_valve_000004:pinch_valve:1 7:pinch_valve_000007:pinch_valve:1 "},
      {"untyped, unknown and non-object entries are skipped",
       R"({"1":{"name":"n"},"2":{"type":"warp_drive","live":[{}]},"3":5,"4":{"type":"SOL4"}})",
       "4:solenoid_valve_000004:solenoid_valve:4 "},
  };
  for (const auto& c : cases) {
    auto state = make_state();
    // This valve at id 1 is gone from the results whose document puts nothing there, which shows
    // that the load replaces a user's devices instead of adding to them.
    ASSERT_TRUE(state.setup(UserId::user(1)).add_sim_device("pinch_valve", UserId::user(1), false));
    load_setup(state, UserId::user(1), J((std::string(R"({"devices":)") + c.devices + "}").c_str()), true);
    EXPECT_EQ(describe(devices_of(state, UserId::user(1))), c.expect) << c.what;
  }
}

// For the lab, with the last argument false, stored device 3 is ignored and the existing valve
// stays, but the seeded container gives way to the stored one at id 2. The container of type nope
// and the connection holding only t are dropped without stopping the rest. The connection under
// key k is found at 4, the id in its body.
TEST(LoadSetup, LabKeepsItsDevicesAndReplacesTheGraph) {
  auto state = make_state();
  auto lab = state.setup(UserId::lab());
  ASSERT_TRUE(lab.add_sim_device("pinch_valve", UserId::lab(), false));
  ASSERT_TRUE(lab.add_container("T junction", 9, std::nullopt));
  load_setup(
      state, UserId::lab(),
      J((std::string(
             R"({"devices":{"3":{"type":"PP"}},"containers":{"2":{"container":{"type":"T junction","name":"tee"}},"3":{"type":"nope"}},"connections":{"k":)") +
         kConnection + R"(,"j":{"t":9}}})")
            .c_str()),
      false);
  EXPECT_EQ(describe(devices_of(state, UserId::lab())), "1:pinch_valve_000001:pinch_valve:1 ");
  auto containers = state.get_container_list(UserId::lab());
  EXPECT_EQ(containers.size(), 1u);
  EXPECT_TRUE(containers.get(2));
  auto connections = state.get_connection_list(UserId::lab());
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections.get(4));
}

// Clearing the list before checking that the document is an object would lose the seeded valve.
TEST(LoadSetup, UnusableDocumentsChangeNothing) {
  auto state = make_state();
  ASSERT_TRUE(state.setup(UserId::user(2)).add_sim_device("pinch_valve", UserId::user(2), false));
  for (const char* doc : {"[1]", "null", R"("devices")"}) load_setup(state, UserId::user(2), J(doc), true);
  load_setup(state, UserId::user(2), std::nullopt, true);
  EXPECT_EQ(devices_of(state, UserId::user(2)).size(), 1u);
}

// An object or an array of three is accepted, and the unknown key extra does no harm. An array of
// two or a bare number still removes the old sandbox data, and the timestamp is renewed either
// way.
TEST(SandboxData, ReplacedAndStamped) {
  struct Case {
    const char* doc;
    bool present;
  } cases[] = {
      {R"({"devices":null,"extra":1})", true}, {"[null,null,null]", true}, {"[null,null]", false}, {"7", false}};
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
  // No document at all differs from an unusable one: the session is not stamped.
  auto state = make_state();
  load_sandbox_data(state, UserId::user(1), std::nullopt);
  EXPECT_FALSE(state.get_session_timestamp(UserId::user(1)));
}

// The model has no code, so activating it clears the old code instead of keeping it. Activating a
// setup afterwards must leave the recipe's name alone.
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

// With the link 2 to 7, the lab's connection end on device 2 moves to 7 and sandbox entry 2
// becomes 7, while entry 5 has no link and is dropped. An ordinary user given the same links keeps
// 2 and 5.
TEST(ActivateModel, LinksRenumberOnlyTheLab) {
  const Json doc = J((std::string(R"({"connections":{"1":)") + kConnection + "}}").c_str());
  const Json sandbox = J(R"({"devices":{"2":{"nodes":{}},"5":{"nodes":{}}}})");
  for (auto user : {UserId::lab(), UserId::user(1)}) {
    auto state = make_state();
    activate_model(state, user, setup_model(doc, sandbox), ModelKind::Setup, DeviceIdLinks{{2, 7}});
    const bool lab = user.is_lab();
    {
      // The entry's lock is let go before the session's is taken, the order the state takes them in.
      auto connections = state.get_connection_list(user);
      auto c = connections.get(4);
      ASSERT_TRUE(c);
      auto text = common::json::to_string(**c);
      EXPECT_EQ(text.find(R"("pk":7)") != std::string::npos, lab) << text;
    }
    state.session(user).read([&](const auto& s) {
      ASSERT_TRUE(s.sandbox_data && s.sandbox_data->devices);
      std::vector<std::uint8_t> ids;
      for (const auto& [id, _] : *s.sandbox_data->devices) ids.push_back(id);
      EXPECT_EQ(ids, lab ? std::vector<std::uint8_t>({7}) : std::vector<std::uint8_t>({2, 5}));
    });
  }
}

// Without a lab the answer is no value, and asking must not create a user as a side effect. Once
// the lab has a valve, model device 1 is linked to it by type alone, since the name A does not
// match pinch_valve_000001.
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

namespace {

// "id:name^parent" per device in id order.
std::string blocks_of(const AppState& state, const UserId& user) {
  std::string s;
  auto list = state.get_device_list(user);
  auto ids = list.ids();
  std::sort(ids.begin(), ids.end());
  for (auto id : ids) {
    auto d = list.get(id);
    const auto& b = (*d)->device->base();
    s += (s.empty() ? "" : " ") + std::to_string(id) + ":" + b.name;
    if (b.virtual_device_id) s += "^" + std::to_string(*b.virtual_device_id);
  }
  return s;
}

// Gives 0 both for a missing id and for a device that is not a virtual device.
std::uint64_t children_of(const AppState& state, const UserId& user, std::uint8_t id) {
  auto d = state.get_device_list(user).get(id);
  const auto* v = d ? (*d)->device->as<orv_devices::virtual_device::VirtualDevice>() : nullptr;
  return v ? v->device.number_devices : 0;
}

}  // namespace

// A stored parent with children loads as one block: with its stored children
// when they follow it in order, else with children of its own in a free block.
TEST(LoadSetup, ParentsWithChildrenLoadAsOneBlock) {
  orv_devices::register_types();
  auto source = make_state();
  const auto u = UserId::user(1);
  ASSERT_TRUE(source.setup(u).add_sim_device("pinch_valve", u, false));
  mock::AddDeviceMessage tff;
  tff.user_id = u;
  tff.device_id = 3;
  tff.mapping = {common::device::kinds::Type::VirtualDevice, 1, 0};
  tff.interface = common::interface::Interface::Sim;
  ASSERT_EQ(*source.setup(u).add_device(tff), 3);
  // Taken from a state that built the block itself: the parent at 3, six children at 4 to 9, and
  // the valve at 1.
  Json stored = *source.get_device_list(u).to_json();
  stored["4"]["device"]["base"]["name"] = "MY FEED";  // the stored child is the one loaded

  // Parent and children need seven ids in a row. With 1 and 6 taken, 2 to 5 are too few, so the
  // block moves to 7 to 13. The parent keeps its stored name ending in 000003, and the stored
  // children, the renamed one included, give way to new ones.
  Json foreign = stored;  // a device that is no child at p + 3
  foreign["6"] = J(R"({"device":{"type":"PV","name":"FOREIGN"}})");
  // Nothing else occupies 4 to 9 here, so the block stays at 3 and only the child names fall back
  // to the defaults.
  Json misplaced = stored;  // children out of order
  std::swap(misplaced["4"], misplaced["7"]);
  Json bare = J("{}");
  bare["3"] = stored["3"];

  struct Case {
    const char* what;
    Json devices;
    std::string expect;
    std::size_t plain;  // devices outside the block
  } cases[] = {
      {"stored block", stored,
       "1:pinch_valve_000001 3:virtual_device_000003 4:MY FEED^3 5:BUFFER PUMP^3 6:PERMEATE PUMP^3 7:PRES XDCRS^3 "
       "8:BALANCES^3 9:PINCH VALVE^3",
       1},
      {"foreign device at p + 3", foreign,
       "1:pinch_valve_000001 6:FOREIGN 7:virtual_device_000003 8:FEED PUMP^7 9:BUFFER PUMP^7 10:PERMEATE PUMP^7 "
       "11:PRES XDCRS^7 12:BALANCES^7 13:PINCH VALVE^7",
       2},
      {"children out of order", misplaced,
       "1:pinch_valve_000001 3:virtual_device_000003 4:FEED PUMP^3 5:BUFFER PUMP^3 6:PERMEATE PUMP^3 7:PRES XDCRS^3 "
       "8:BALANCES^3 9:PINCH VALVE^3",
       1},
      {"parent alone", bare,
       "3:virtual_device_000003 4:FEED PUMP^3 5:BUFFER PUMP^3 6:PERMEATE PUMP^3 7:PRES XDCRS^3 8:BALANCES^3 "
       "9:PINCH VALVE^3",
       0},
  };
  for (const auto& c : cases) {
    auto state = make_state();
    const auto v = UserId::user(2);
    Json doc = Json::object();
    doc["devices"] = c.devices;
    load_setup(state, v, doc, true);
    EXPECT_EQ(blocks_of(state, v), c.expect) << c.what;
    const std::uint8_t parent = c.expect.find("7:virtual") != std::string::npos ? 7 : 3;
    EXPECT_EQ(children_of(state, v, parent), 6u) << c.what;

    // Deleting the parent removes exactly its block.
    auto list = state.get_device_list(v);
    ASSERT_TRUE(list.before_delete_device(parent));
    ASSERT_TRUE(list.delete_device(parent));
    for (auto id : list.ids()) {
      auto d = list.get(id);
      EXPECT_FALSE((*d)->device->base().virtual_device_id) << c.what << " id " << int(id);
    }
    EXPECT_EQ(list.size(), c.plain) << c.what;
  }
}

// One device over the limit makes the whole setup refused. The document's container shows this,
// since it must not be loaded either, and 255 itself is still accepted.
TEST(LoadSetup, AtMost255ChannelsPerDevice) {
  const auto wide = [](std::size_t n) {
    Json d = J(
        R"({"devices":{"1":{"type":"PV"},"2":{"device":{"type":"balance"}}},"containers":{"2":{"type":"T junction"}}})");
    d["devices"]["2"]["device"]["live"] = Json::array();
    for (std::size_t i = 0; i < n; ++i) d["devices"]["2"]["device"]["live"].push_back(Json::object());
    return d;
  };
  EXPECT_EQ(setup_channel_error(wide(256)), "invalid setup: device 2 has 256 channels, at most 255");
  EXPECT_EQ(setup_channel_error(wide(255)), std::nullopt);
  EXPECT_EQ(setup_channel_error(J(R"({"devices":{"9":{"type":"PP12"}}})")), std::nullopt);
  EXPECT_EQ(setup_channel_error(std::nullopt), std::nullopt);

  auto state = make_state();
  const auto u = UserId::user(3);
  ASSERT_TRUE(state.setup(u).add_sim_device("pinch_valve", u, false));
  // Starts without sandbox data, so that storing the sandbox document despite the refused setup
  // would be noticed.
  state.session(u).write([](auto& s) { s.sandbox_data.reset(); });
  activate_model(state, u, setup_model(wide(256), J(R"({"devices":null})")), ModelKind::Setup, std::nullopt);
  load_setup(state, u, wide(300), true);
  EXPECT_EQ(describe(devices_of(state, u)), "1:pinch_valve_000001:pinch_valve:1 ");
  EXPECT_EQ(state.get_container_list(u).size(), 0u);
  state.session(u).read([](const auto& s) { EXPECT_FALSE(s.sandbox_data); });
  load_setup(state, u, wide(255), true);
  EXPECT_EQ(describe(devices_of(state, u)), "1:pinch_valve_000001:pinch_valve:1 2:balance_000002:balance:255 ");
}

}  // namespace state_activate_test

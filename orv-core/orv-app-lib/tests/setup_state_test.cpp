/*
 * Tests the setup that AppState keeps per user, both through the state's own methods and through
 * the handle that setup returns. The two reach the same data, so a handle taken early sees later
 * additions and a later clear. A fresh state has no session timestamp: clearing and deleting set
 * one, and adding a temporary device does not. Refused additions and updates must return an error
 * without leaving an entry behind.
 */
#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_devices/devices.hpp"

namespace setup_state_test {

using common::json::Json;
using common::types::user::UserId;
using orv_app_lib::state::AppState;

namespace {

AppState make_state() { return AppState(64, common::system::SystemSettings::default_settings()); }

// A failed add records its error text and returns 0, so the calling test goes on with an id that
// no device is given.
std::uint8_t add_valve(const AppState& s, const UserId& u) {
  auto id = s.setup(u).add_sim_device("solenoid_valve", u, true);
  EXPECT_TRUE(id) << (id ? "" : id.error().debug());
  return id ? *id : 0;
}

}  // namespace

// Each part is filled first, so that an empty part afterwards can only be the work of the clear,
// and the recipe's code and pid have values to keep.
TEST(Setup, ClearKeepsRecipeAndPidAndEmptiesTheRest) {
  auto s = make_state();
  const auto u = UserId::user(2);
  auto setup = s.setup(u);
  add_valve(s, u);
  s.add_container(u, "T junction", std::nullopt, std::nullopt);
  setup.user_params().create_or_update_user_params({orv_param::Param{"a", "number", Json(1), std::nullopt}});
  setup.stored_user_params().write()->emplace("a", std::map<std::int64_t, Json>{{1, Json(1)}});
  (*setup.stored_device_params().write())[1]["f"][1] = Json(2);
  setup.recipe().set_code("print(1)");
  setup.recipe().assign_pid(4242);

  s.clear_setup(u);
  EXPECT_EQ(setup.devices().size(), 0u);
  EXPECT_EQ(setup.containers().size(), 0u);
  EXPECT_TRUE(setup.user_params().read()->empty());
  EXPECT_TRUE(setup.stored_user_params().read()->empty());
  EXPECT_TRUE(setup.stored_device_params().read()->empty());
  EXPECT_EQ(setup.recipe().get_code(), std::optional<std::string>("print(1)"));
  EXPECT_EQ(setup.recipe().get_pid(), std::optional<std::uint64_t>(4242));
  EXPECT_TRUE(s.get_session_timestamp(u));
}

TEST(Setup, DeletingAMissingIdStillStamps) {
  auto s = make_state();
  // No device 9 was ever added, yet the request counts as a change to the session.
  s.delete_device(UserId::lab(), 9);
  EXPECT_TRUE(s.get_session_timestamp(UserId::lab()));
  auto s2 = make_state();
  const auto id = add_valve(s2, UserId::lab());
  s2.delete_device(UserId::lab(), id);
  EXPECT_FALSE(s2.get_device_list(UserId::lab()).contains(id));
}

TEST(Setup, AddDeviceFailures) {
  auto s = make_state();
  auto r = s.setup(UserId::lab()).add_sim_device("no_such_kind", UserId::lab(), true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("Invalid Type"), std::string::npos) << r.error().text();
  EXPECT_EQ(s.get_device_list(UserId::lab()).size(), 0u);
}

// Adding under an id already in use replaces the container: after two adds with id 7 there is one
// entry, and it carries the second name.
TEST(Setup, ContainersAddReplaceAndUpdate) {
  auto s = make_state();
  auto setup = s.setup(UserId::lab());
  auto a = setup.add_container("T junction", 7, std::string("first"));
  ASSERT_TRUE(a);
  auto b = setup.add_container("T junction", 7, std::string("second"));
  ASSERT_TRUE(b);
  EXPECT_EQ(setup.containers().size(), 1u);
  EXPECT_EQ((*setup.containers().get(7))->container->base().name, "second");
  EXPECT_EQ(setup.add_container("no such labware", std::nullopt, std::nullopt).error(),
            orv_types::container::error::Error::InvalidContainerType);
  // An update must be an object. The empty object is valid, as the last line shows.
  for (const char* bad : {"[]", "\"x\"", "3"}) {
    auto r = setup.update_containers(*common::json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), orv_types::container::error::Error::InvalidContainerUpdateData);
  }
  EXPECT_TRUE(setup.update_containers(Json::object()));
}

TEST(Setup, StoredUserParamsClearing) {
  auto s = make_state();
  auto setup = s.setup(UserId::lab());
  auto fill = [&] {
    auto w = setup.stored_user_params().write();
    (*w)["a"][1] = Json(1);
    (*w)["b"][1] = Json(2);
  };
  struct Case {
    bool all;
    std::optional<std::vector<std::string>> keys;
    std::size_t left;
  };
  // With keys a and b stored, no flag and no list removes nothing, the flag wins over a list and
  // removes both, and the list alone removes a and leaves b.
  for (const auto& c : {Case{false, std::nullopt, 2}, Case{true, std::vector<std::string>{"a"}, 0},
                        Case{false, std::vector<std::string>{"a"}, 1}}) {
    // Puts back what the previous case removed, so each case starts from two keys.
    fill();
    s.clear_stored_user_params(UserId::lab(), c.all, c.keys);
    EXPECT_EQ(setup.stored_user_params().read()->size(), c.left);
  }
}

TEST(Setup, TempDeviceIds) {
  auto s = make_state();
  const auto u = UserId::lab();
  struct Case {
    std::optional<std::uint8_t> requested;
    std::uint8_t expected;
  };
  // The cases build on one state, so their order matters. 0 and 255 are not given out and fall
  // back to the lowest free id, 1 and then 2; no request gives 3; 7 is free and is granted; 7
  // again is taken, so 4 follows.
  for (const auto& c : {Case{0, 1}, Case{255, 2}, Case{std::nullopt, 3}, Case{7, 7}, Case{7, 4}}) {
    auto id = s.add_temp_device(u, c.requested);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, c.expected);
  }
  EXPECT_FALSE(s.get_session_timestamp(u));
}

TEST(Setup, FullDeviceListRefusesTempDevice) {
  auto s = make_state();
  // The usable ids are 1 to 254, so this fills the list, and the next add must be refused instead
  // of reusing an id.
  for (int i = 0; i < 254; ++i) ASSERT_TRUE(s.add_temp_device(UserId::lab(), std::nullopt));
  auto r = s.add_temp_device(UserId::lab(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), orv_app_lib::error::Error::Kind::Common);
}

}  // namespace setup_state_test

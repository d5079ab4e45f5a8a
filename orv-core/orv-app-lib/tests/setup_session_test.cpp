/*
 * Reads links, activation requests and sandbox requests from JSON text, fixing both the accepted
 * forms and the exact refusal texts, then checks the session handle that guards the record. The
 * link structs are accepted as objects or as arrays in field order. Handles are copied freely in
 * the code under test here: a copy refers to the same record, while data read out of it is a
 * separate value.
 */
#include <gtest/gtest.h>

#include "orv_app_lib/web/setup.hpp"
#include "orv_test/reading.hpp"

namespace setup_session_test {

using namespace orv_app_lib::web;
using namespace orv_app_lib::web::setup;
using common::json::from_str;

namespace {
Link link(std::uint8_t lab, std::uint8_t sim) { return Link{{lab, "l", "pump"}, {sim, "s", "pump"}}; }
}  // namespace

TEST(SetupSession, LinksAndMapping) {
  using Map = std::map<std::uint8_t, std::uint8_t>;
  struct Case {
    std::vector<Link> links;
    Map want;
  };
  // The mapping goes from simulated id to lab id. Two links for simulated device 3 leave the later
  // one, 3 to 9, while one lab device may serve several simulated ones, as 5 does for 1 and 2.
  std::vector<Case> cases{
      {{link(7, 3), link(9, 3)}, Map{{3, 9}}},
      {{link(5, 1), link(5, 2)}, Map{{1, 5}, {2, 5}}},
      {{}, Map{}},
  };
  for (const auto& c : cases) {
    DeviceLinks d;
    for (const auto& l : c.links) d.push(l);
    EXPECT_EQ(d.into_mapping(), c.want);
  }
  // Each text is paired with the expected error, or with nullopt when it must be read without one.
  orv_test::expect_reads(
      [](const std::string& text) { return from_str<LinkInfo>(text); },
      {
          {R"({"device_id": 300, "name": "a", "type": "t"})", "invalid value: integer `300`, expected u8"},
          {R"({"device_id": 3, "name": "a"})", "missing field `type`"},
          {R"([3, "a", "t"])", std::nullopt},
      });
  auto pair = from_str<Link>(R"([[7, "lab", "pump"], [3, "sim", "pump"]])");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->lab_device.device_id, 7);
  EXPECT_EQ(pair->sim_device.name, "sim");
  orv_test::expect_reads([](const std::string& text) { return from_str<Link>(text); },
                         {
                             {R"([[7, "lab", "pump"], [3, "sim", "pump"]])", std::nullopt},
                             {R"([[7, "a", "b"]])", "invalid length 1, expected struct Link with 2 elements"},
                         });
}

TEST(SetupSession, ActivationAndSandboxRequests) {
  auto a = from_str<ActivateModelRequestPayload>(R"({"user_id": "12", "force": 1, "mode": "lab"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->user_id, "12");
  EXPECT_EQ(a->force, true);
  // The user id may be text or a number. A force of 1 counts as true, while the text yes is
  // tolerated and does not; device_links is stricter, and a map there is refused below.
  auto b = from_str<ActivateModelRequestPayload>(R"({"user_id": 12, "force": "yes", "device_links": []})");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b->user_id, 12);
  EXPECT_FALSE(b->force);
  EXPECT_TRUE(b->device_links->links.empty());
  orv_test::expect_reads([](const std::string& text) { return from_str<ActivateModelRequestPayload>(text); },
                         {
                             {"[1]", "invalid length 1, expected struct ActivateModelRequestPayload with 5 elements"},
                             {R"({"device_links": {}})", "invalid type: map, expected a sequence"},
                         });

  auto s = from_str<sandbox::UpdateUserSandboxRequestPayload>(R"({"session_timestamp": 123})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->sandbox_data);
  EXPECT_EQ(common::json::to_string(sandbox::UpdateUserSandboxResponsePayload{}), R"({"session_timestamp":0})");
}

TEST(SetupSession, HandleSharesOneRecord) {
  orv_app_lib::session::OrvSession h;
  EXPECT_FALSE(h.sandbox_data());
  h.write([](OrvSession& r) { r.session_timestamp = 1700000000000; });
  sandbox::SandboxData d;
  // A map that is present but empty, which is written as {} below, in contrast to the unset
  // members, which are written as null.
  d.devices = std::map<std::uint8_t, sandbox::DeviceSandboxData>{};
  auto copy = h;
  // Written through the copy and read back through h, which shows that both handles reach one
  // record.
  copy.update_sandbox_data(d);
  auto got = h.sandbox_data();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, d);
  // Changes just the value that was handed out; the record must still have its devices.
  got->devices.reset();
  EXPECT_TRUE(h.sandbox_data()->devices);
  EXPECT_EQ(h.read([](const OrvSession& r) { return r.session_timestamp; }), 1700000000000);
  auto text = h.read([](const OrvSession& r) { return common::json::to_string(r); });
  EXPECT_EQ(text, R"({"sandbox_data":{"connections":null,"containers":null,"devices":{}},)"
                  R"("session_timestamp":1700000000000,"setup_loading":null})");
}

}  // namespace setup_session_test

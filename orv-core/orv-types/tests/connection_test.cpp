/*
 * Checks connections from creation request to stored list: how a request becomes a connection,
 * which JSON is refused and with what text, how device ids are swapped, and how the list hands out
 * ids. The list tests rely on ids starting at 0 and on the lowest free id being used first. The
 * last test adds from several threads to show that taking an id and storing the connection act as
 * one step.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "orv_types/connection/list.hpp"

namespace connection_test {

namespace {
namespace json = common::json;
using namespace orv_types::connection;

// Port 1 is left without index and position, so the expected JSON below shows "i":0 and "pos":null
// for it.
CreateConnectionMessage request(std::uint8_t type = 0) {
  CreateConnectionMessage m;
  m.type = type;
  m.port_0_parent_id = 2;
  m.port_0_parent_type = PortParentType::Device;
  m.port_0_index = 1;
  m.port_0_position = "top";
  m.port_1_parent_id = 7;
  m.port_1_parent_type = PortParentType::Container;
  return m;
}

// The reference cast throws std::bad_cast if the object holds another kind of connection, so a
// wrong kind fails the test.
const ConnectionBase& base_of(const ConnectionObj& o) { return dynamic_cast<const ConnectionBase&>(*o.connection); }

TEST(Connection, CreatedFromRequest) {
  // Types 1 and 2 map to Device and Container; 5 is unknown and falls back to User.
  EXPECT_EQ(base_of(create_connection(request(5))).t, ConnectionType::User);
  EXPECT_EQ(base_of(create_connection(request(2))).t, ConnectionType::Container);
  EXPECT_EQ(base_of(create_connection(request(1))).t, ConnectionType::Device);
  auto obj = create_connection(request(1));
  EXPECT_FALSE(base_of(obj).p1->pos);
  EXPECT_EQ(json::to_string(obj),
            R"({"connection":{"type":"connection","t":1,"length_mm":0.0,"id_mm":0.0,"od_mm":0.0,)"
            R"("p0":{"pt":0,"pk":2,"i":1,"pos":"top"},"p1":{"pt":1,"pk":7,"i":0,"pos":null},"id":0}})");

  // The request keeps its type as a raw number, so 9 is read without error, while the parent type
  // is checked during reading and 2 is refused.
  auto msg = json::from_str<CreateConnectionMessage>(
      R"({"type": 9, "port_0_parent_id": 1, "port_0_parent_type": 0, "port_0_index": 0,)"
      R"( "port_1_parent_id": 1, "port_1_parent_type": 1, "port_1_index": 2, "port_1_position": null})");
  ASSERT_TRUE(msg) << msg.error().text();
  EXPECT_EQ(msg->type, 9);
  auto bad = json::from_str<CreateConnectionMessage>(
      R"({"type": 9, "port_0_parent_id": 1, "port_0_parent_type": 2, "port_0_index": 0,)"
      R"( "port_1_parent_id": 1, "port_1_parent_type": 1, "port_1_index": 2})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid value: 2, expected 0 or 1");
}

TEST(Connection, ReadRules) {
  // A null error marks text that must parse; otherwise the error text must match exactly.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"t": 0, "length_mm": 1, "id_mm": 1, "od_mm": 1, "id": 3})", nullptr},
      {R"({"t": 7, "length_mm": 1, "id_mm": 1, "od_mm": 1, "id": 3})", "invalid value: 7, expected one of: 0, 1, 2"},
      {R"({"t": 0, "length_mm": 1, "id_mm": 1, "od_mm": 1})", "missing field `id`"},
      {R"({"t": 0, "length_mm": 1, "id_mm": 1, "od_mm": 1, "id": 3, "p0": {"pt": 2, "pk": 1, "i": 0}})",
       "invalid value: 2, expected 0 or 1"},
  };
  for (const auto& c : cases) {
    auto r = json::from_str<ConnectionBase>(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_FALSE(r->p0);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  auto unknown = json::from_str<ConnectionObj>(R"({"connection": {"type": "hose"}})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown variant `hose`, expected `connection`");
}

TEST(Connection, SwapDeviceIds) {
  // Both ports hold key 2, but only the device port follows the swap from 2 to 5; the container
  // port shares the number by chance and must keep it.
  ConnectionBase c;
  c.p0 = Port{PortParentType::Device, 2, 0, std::nullopt};
  c.p1 = Port{PortParentType::Container, 2, 0, std::nullopt};
  c.swap_device_id({{2, 5}});
  EXPECT_EQ(c.p0->pk, 5u);
  EXPECT_EQ(c.p1->pk, 2u);
  // An id that is not in the map stays as it is.
  c.p0->pk = 3;
  c.swap_device_id({{2, 5}});
  EXPECT_EQ(c.p0->pk, 3u);
  // 258 is no device id, although its low byte is 2.
  c.p0->pk = 258;
  c.swap_device_id({{2, 5}});
  EXPECT_EQ(c.p0->pk, 258u);
}

TEST(ConnectionList, IdsAndStorage) {
  ConnectionList list;
  EXPECT_EQ(list.get_next_available_id(), 0u);
  EXPECT_EQ(*list.add_connection(request()), 0u);
  EXPECT_EQ(*list.add_connection(request()), 1u);
  EXPECT_EQ(*list.add_connection(request()), 2u);
  ASSERT_TRUE(list.delete_connection(1));
  // Deleting an id that is not in the list still succeeds.
  ASSERT_TRUE(list.delete_connection(99));
  // The gap left by id 1 is filled before id 3 is used.
  EXPECT_EQ(*list.add_connection(request()), 1u);
  EXPECT_EQ((*list.get(1))->connection->get_id(), 1u);

  // The JSON names id 1, which is in use: the entry is replaced, so the size stays 3 after this
  // and after the failed call below.
  ASSERT_TRUE(list.generate_connection(*json::parse(R"({"t": 2, "length_mm": 5, "id_mm": 1, "od_mm": 2, "id": 1})")));
  EXPECT_EQ(base_of(**list.get(1)).t, ConnectionType::Container);
  EXPECT_FALSE(list.generate_connection(*json::parse(R"({"t": 2})")));
  EXPECT_EQ(list.size(), 3u);

  auto round = json::from_value<ConnectionList>(list.to_json());
  ASSERT_TRUE(round) << round.error().text();
  EXPECT_EQ(base_of(**round->get(1)).length_mm, 5.0f);
  // Copies share one store, so clearing the copy empties the original too.
  ConnectionList shared = list;
  shared.clear();
  EXPECT_EQ(list.size(), 0u);

  CreatedConnectionPayloadMessage reply;
  reply.connections.emplace(4, create_connection(request()));
  EXPECT_NE(json::to_string(reply).find(R"("session_timestamp":null)"), std::string::npos);
}

TEST(ConnectionList, ConcurrentAdditionsGetDistinctIds) {
  ConnectionList list;
  std::vector<std::thread> threads;
  // Each thread writes to its own vector, so the test needs no lock of its own.
  std::vector<std::vector<std::uint64_t>> ids(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) ids[t].push_back(*list.add_connection(request()));
    });
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 200u);
  // 4 threads with 50 additions each give 200 distinct ids; a highest id of 199 shows that none
  // was skipped.
  EXPECT_EQ(*all.rbegin(), 199u);
}

}  // namespace

}  // namespace connection_test

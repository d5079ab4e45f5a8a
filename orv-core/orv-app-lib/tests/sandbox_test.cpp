/*
 * Checks how the sandbox drawing types travel as JSON and how device drawings are moved to new
 * ids. The first two tests feed literal text through `from_str` and compare exact error messages
 * or exact output, so wording, key order and number format are all pinned. The last one builds
 * `SandboxData` in memory, calls `swap_device_id` and compares the maps before and after. The
 * tests share only the `kNode` text and the `node` helper and can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "orv_app_lib/web/sandbox.hpp"
#include "orv_test/reading.hpp"

namespace sandbox_test {

using namespace orv_app_lib::web::sandbox;
using common::json::from_str;

namespace {
constexpr const char* kNode =
    R"({"centroid":{"x":1,"y":2},"display":null,"dragEnabled":true,"rotation":0.5,"selected":false,"x":3,"y":4})";

// Only `x` differs between nodes made here, so comparing two drawings tells which one ended up
// under an id.
NodeData node(float x) {
  NodeData n;
  n.x = x;
  return n;
}
}  // namespace

TEST(Sandbox, ReadingRules) {
  // Each row pairs a text with the error expected, `nullopt` meaning it is read. `display` may be
  // null but not absent. With `centroid` and `x` both missing, the error names `centroid`. 1e39
  // fits a double but exceeds the largest f32, about 3.4e38, so it is refused rather than turned
  // into infinity.
  orv_test::expect_reads(
      [](const std::string& text) { return from_str<NodeData>(text); },
      {
          {kNode, std::nullopt},
          {R"({"centroid":{"x":1,"y":2},"dragEnabled":true,"rotation":0,"selected":false,"x":3,"y":4})",
           "missing field `display`"},
          {R"({"display":1,"dragEnabled":true,"rotation":0,"selected":false,"y":4})", "missing field `centroid`"},
          {R"({"centroid":[1.5],"display":1,"dragEnabled":true,"rotation":0,"selected":false,"x":3,"y":4})",
           "invalid length 1, expected struct Point with 2 elements"},
          {R"({"centroid":{"x":1,"y":2},"display":1,"dragEnabled":true,"rotation":0,"selected":false,"x":1e39,"y":4})",
           "invalid value: floating point `999999999999999939709166371603178586112.0`, expected a finite f32"},
          {R"({"centroid":{"x":1,"y":2},"display":1,"dragEnabled":true,"rotation":0,"selected":false,"x":null,"y":4})",
           "invalid type: null, expected f32"},
          {R"({"x":1,"x":2})", "duplicate field `x`"},
          {"3", "invalid type: integer `3`, expected struct NodeData"},
      });
  // Object keys are strings, so a device id is parsed out of its key: "0" is read, "256" is one
  // past the u8 range. Structs can also be read from arrays, whose length must match the field
  // count.
  orv_test::expect_reads(
      [](const std::string& text) { return from_str<SandboxData>(text); },
      {
          {R"({"devices":{"0":{"nodes":{}}}})", std::nullopt},
          {R"({"devices":{"256":{"nodes":{}}}})", "invalid value: integer `256`, expected u8"},
          {R"({"devices":{"abc":{"nodes":{}}}})", "invalid type: string \"abc\", expected u8"},
          {R"({"devices":{"1":[]}})", "invalid length 0, expected struct DeviceSandboxData with 1 element"},
          {R"([null, null, null, null])", "invalid length 4, expected fewer elements in array"},
          {R"([null])", "invalid length 1, expected struct SandboxData with 3 elements"},
      });
  auto p = from_str<Point>("[1.5, 2.5]");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->y, 2.5f);
}

TEST(Sandbox, WritingKeepsKeysAndNulls) {
  // `kNode + 1` skips the opening brace, so `color` joins the same object. It is accepted but not
  // written back, while the absent `dragStart` comes out as null.
  auto n = from_str<NodeData>(R"({"color":"red",)" + std::string(kNode + 1));
  ASSERT_TRUE(n);
  EXPECT_EQ(common::json::to_string(*n),
            R"({"centroid":{"x":1.0,"y":2.0},"controlsVisible":null,"display":null,"dragEnabled":true,)"
            R"("dragStart":null,"rotation":0.5,"selected":false,"x":3.0,"y":4.0})");
  auto c = from_str<ConnectionData>("{}");
  EXPECT_EQ(common::json::to_string(*c),
            R"({"connecting_points":null,"port_0_class":null,"port_0_parent_key":null,"port_1_class":null,)"
            R"("port_1_parent_key":null})");
  // A non-finite number cannot travel: written as null, refused when read back.
  SandboxData d;
  d.containers = std::map<std::uint64_t, NodeData>{{2, node(std::numeric_limits<float>::infinity())}};
  auto text = common::json::to_string(d);
  EXPECT_NE(text.find(R"("x":null)"), std::string::npos);
  EXPECT_FALSE(from_str<SandboxData>(text));
  EXPECT_EQ(common::json::to_string(SandboxData{}), R"({"connections":null,"containers":null,"devices":null})");
}

TEST(Sandbox, SwapDeviceId) {
  using Map = std::map<std::uint8_t, std::uint8_t>;
  auto drawing = [](float x) { return DeviceSandboxData{{{0, node(x)}}}; };
  struct Case {
    std::optional<std::map<std::uint8_t, DeviceSandboxData>> before;
    Map mapping;
    std::map<std::uint8_t, DeviceSandboxData> after;
  };
  // The result holds just the devices the mapping names: with 1 to 5, device 2 is dropped, and an
  // empty mapping drops both. The 1 and 2 exchange must read both drawings from the old map, or
  // one would overwrite the other.
  std::vector<Case> cases{
      {std::nullopt, Map{{1, 2}}, {}},
      {std::map<std::uint8_t, DeviceSandboxData>{{1, drawing(1)}, {2, drawing(2)}}, Map{}, {}},
      {std::map<std::uint8_t, DeviceSandboxData>{{1, drawing(1)}, {2, drawing(2)}}, Map{{1, 5}}, {{5, drawing(1)}}},
      {std::map<std::uint8_t, DeviceSandboxData>{{1, drawing(1)}, {2, drawing(2)}},
       Map{{1, 2}, {2, 1}},
       {{1, drawing(2)}, {2, drawing(1)}}},
  };
  for (auto& c : cases) {
    SandboxData d;
    d.devices = c.before;
    d.swap_device_id(c.mapping);
    // Even a sandbox that had no devices map holds an empty one afterwards.
    ASSERT_TRUE(d.devices);
    EXPECT_EQ(*d.devices, c.after);
  }
  SandboxData d;
  d.devices = std::map<std::uint8_t, DeviceSandboxData>{{1, drawing(1)}, {2, drawing(2)}};
  d.containers = std::map<std::uint64_t, NodeData>{{10, node(9)}};
  d.connections = std::map<std::uint64_t, ConnectionData>{{3, ConnectionData{{{{1, 2, 4}}}, "a", "b", {}, {}}}};
  auto keep = d;
  // Two ids mapped to 7 leave one drawing; either may win, so the test accepts both.
  d.swap_device_id(Map{{1, 7}, {2, 7}});
  EXPECT_EQ(d.devices->size(), 1u);
  EXPECT_TRUE(d.devices->at(7) == drawing(1) || d.devices->at(7) == drawing(2));
  EXPECT_EQ(d.containers, keep.containers);
  EXPECT_EQ(d.connections, keep.connections);
}

}  // namespace sandbox_test

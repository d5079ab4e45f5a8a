/*
 * Checks how stored device entries are matched to lab devices. Each entry is reduced to a name, a
 * type and a live count, its key is parsed as a device id, and three passes then pair it by name
 * and type, by name alone, or by type alone. The tests compare the links in result order, because
 * that order decides which one wins in the final mapping.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orv_app_lib/state/links.hpp"

namespace state_links_test {

using common::json::Json;
using namespace orv_app_lib::state::utils;

namespace {

struct LabDevice {
  std::uint8_t id;
  std::string name, type;
};

// Every entry becomes a TempDevice whatever its type text says, since the matching under test is
// driven by the header's id, name and type.
orv_types::device::DeviceList lab_of(const std::vector<LabDevice>& devices) {
  orv_types::device::DeviceList list;
  for (const auto& d : devices) {
    auto dev = std::make_unique<orv_types::device::TempDevice>();
    dev->header.device_id = d.id;
    dev->header.name = d.name;
    dev->header.type = d.type;
    list.insert(d.id, orv_types::device::DeviceObj{std::move(dev)});
  }
  return list;
}

// "lab id:model id" per link, in result order.
std::vector<std::string> pairs(const orv_app_lib::web::setup::DeviceLinks& links) {
  std::vector<std::string> out;
  for (const auto& l : links.links)
    out.push_back(std::to_string(l.lab_device.device_id) + ":" + std::to_string(l.sim_device.device_id));
  return out;
}

Json devices_doc(const char* devices) { return Json::parse(std::string(R"({"devices":)") + devices + "}"); }

}  // namespace

// The outer name goes before the base's, and a name that is not a string does not fall back to the
// base. For the type it is the other way round: once a base is present, even one that is just 7,
// the outer type is ignored. Only an array counts as live.
TEST(ExtractData, NameTypeAndLive) {
  struct Case {
    const char* node;
    std::optional<std::string> name, type;
    std::optional<std::size_t> live;
  } cases[] = {
      {R"({"name":"P","type":"PP6"})", "P", "PP6", std::nullopt},
      {R"({"base":{"type":"PH3","name":"B"},"type":"PP"})", "B", "PH3", std::nullopt},
      {R"({"name":"N","base":{"name":"B"}})", "N", std::nullopt, std::nullopt},
      {R"({"name":5,"base":{"name":"B"},"type":"PP"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"base":7,"type":"PP"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"type":"balance","live":[{},{}]})", std::nullopt, "balance", 2},
      {R"({"type":"balance","live":{}})", std::nullopt, "balance", std::nullopt},
  };
  for (const auto& c : cases) {
    const Json node = Json::parse(c.node);
    const auto s = extract_data(node);
    EXPECT_EQ(s.name ? std::optional<std::string>(std::string(*s.name)) : std::nullopt, c.name) << c.node;
    EXPECT_EQ(s.type ? std::optional<std::string>(std::string(*s.type)) : std::nullopt, c.type) << c.node;
    EXPECT_EQ(s.live, c.live) << c.node;
  }
}

// Leading zeros are accepted, but signs, spaces and fractions are not. A value one above the range
// is refused instead of wrapping to 0.
TEST(KeyParsing, DecimalOnly) {
  EXPECT_EQ(parse_u8_key("007"), 7);
  EXPECT_EQ(parse_u8_key("255"), 255);
  for (const char* bad : {"256", "x", "", "-1", "1.0", " 1"}) EXPECT_EQ(parse_u8_key(bad), std::nullopt) << bad;
  EXPECT_EQ(parse_u64_key("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_u64_key("18446744073709551616"), std::nullopt);
}

// Keys are ordered as text, so descending puts 2 before 10. In the third case pass 1 links models
// 2 and 10 to lab device 1, pass 2 links 3 and 4 by name, and pass 3 links 6 and 5 by type. A lab
// device may be used again, as device 1 is for three models, but a model is linked once. An entry
// lacking either name or type is left out even if the other matches.
TEST(GuessDeviceLinks, PassesAndOrder) {
  struct Case {
    const char* what;
    std::vector<LabDevice> lab;
    const char* devices;
    std::vector<std::string> links;
  } cases[] = {
      {"one lab device of the type takes both, model 2 first",
       {{9, "C", "PP"}},
       R"({"1":{"device":{"name":"A","type":"PP"}},"2":{"device":{"name":"B","type":"PP"}}})",
       {"9:2", "9:1"}},
      {"name alone wins over type alone",
       {{4, "X", "PH"}, {5, "A", "PP"}},
       R"({"1":{"name":"A","type":"PH"}})",
       {"5:1"}},
      {"pass 1 descending, pass 2 ascending, pass 3 descending",
       {{1, "A", "PP"}, {2, "B", "PH"}, {3, "Z", "TEMP4"}},
       R"({"10":{"name":"A","type":"PP"},"2":{"name":"A","type":"PP"},
           "3":{"name":"B","type":"x"},"4":{"name":"A","type":"y"},
           "5":{"name":"q","type":"TEMP4"},"6":{"name":"r","type":"PH"}})",
       {"1:2", "1:10", "2:3", "1:4", "2:6", "3:5"}},
      {"unusable entries are never linked",
       {{1, "A", "PP"}},
       R"({"x":{"name":"A","type":"PP"},"3":{"type":"PP"},"4":{"name":"A"},"5":7,"256":{"name":"A","type":"PP"}})",
       {}},
      {"nothing matches", {{1, "A", "PP"}}, R"({"1":{"name":"B","type":"PH"}})", {}},
  };
  for (const auto& c : cases) {
    const auto lab = lab_of(c.lab);
    EXPECT_EQ(pairs(guess_device_links(lab, devices_doc(c.devices))), c.links) << c.what;
  }
}

TEST(GuessDeviceLinks, UnusableDocumentsGiveNoLinks) {
  const auto lab = lab_of({{1, "A", "PP"}});
  for (const char* doc : {R"({"containers":{}})", R"({"devices":[1]})", R"([1,2])", "null"})
    EXPECT_TRUE(guess_device_links(lab, Json::parse(doc)).links.empty()) << doc;
  EXPECT_TRUE(guess_device_links(lab, std::nullopt).links.empty());
}

// Keys 01 and 1 both parse to model id 1. In descending text order 1 comes first and gives 8:1,
// then 01 gives 3:1. The mapping is keyed by model id, so the later pair overwrites the earlier
// and 1 maps to 3.
TEST(GuessDeviceLinks, SameModelIdTwiceLaterPairWinsInMapping) {
  const auto lab = lab_of({{3, "A", "PP"}, {8, "B", "PP"}});
  const auto links = guess_device_links(lab,
                                        devices_doc(R"({"01":{"name":"A","type":"PP"},"1":{"name":"B","type":"PP"}})"));
  ASSERT_EQ(pairs(links), (std::vector<std::string>{"8:1", "3:1"}));
  EXPECT_EQ(links.into_mapping(), (std::map<std::uint8_t, std::uint8_t>{{1, 3}}));
  EXPECT_EQ(links.links[0].lab_device.name, "B");
  EXPECT_EQ(links.links[0].sim_device.type, "PP");
}

}  // namespace state_links_test

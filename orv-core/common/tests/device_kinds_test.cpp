/*
 * Checks how device kinds convert between text, number and wire value, how kind texts, model codes
 * and peripheral type names lead to a DeviceMapping, and how DeviceBase limits its name and reads
 * and writes JSON. Lookups are exact, and a failed one shows up in two ways: the parsing functions
 * return an error, while the mapping helpers that can't fail give Unknown with zeros. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/device/device_base.hpp"
#include "common/device/kinds.hpp"
#include "common/json/json.hpp"

namespace device_kinds_test {

namespace {
using namespace common::device;
using kinds::DeviceMapping;
using kinds::Type;
namespace json = common::json;

TEST(DeviceKinds, EveryTextRoundTripsAndWritesAsUnsigned16) {
  int count = 0;
  // Three negative codes, zero and 27 positive ones make the 31 counted below. The wire values
  // near the top of the range are what negative numbers become in 16 unsigned bits: -1 is 65535,
  // -2 is 65534 and -3 is 65533.
  for (int code = -3; code <= 27; ++code) {
    const auto t = static_cast<Type>(code);
    auto back = kinds::type_from_str(kinds::as_str(t));
    ASSERT_TRUE(back) << code;
    EXPECT_EQ(*back, t);
    // A kind also compares directly with its text, without parsing first.
    EXPECT_TRUE(t == kinds::as_str(t));
    ++count;
  }
  EXPECT_EQ(count, 31);
  EXPECT_EQ(*kinds::type_from_str("mass_flow_controller"), Type::MassFlowController);
  EXPECT_EQ(*kinds::type_from_str("unknown"), Type::Unknown);
  EXPECT_EQ(kinds::to_wire(Type::TestDevice), 65534);
  EXPECT_EQ(kinds::to_wire(Type::VirtualDevice), 65533);
  EXPECT_EQ(kinds::to_wire(Type::Unknown), 65535);
  EXPECT_EQ(kinds::to_wire(Type::PeristalticPump), 0);
  EXPECT_TRUE(kinds::has_model(Type::Balance));
  EXPECT_FALSE(kinds::has_model(Type::Mixer));
}

TEST(DeviceKinds, NearMissTextsFail) {
  // Case and trailing spaces count. "PP6" is a model code, which the v1 lookup knows but this one
  // does not.
  for (const char* text : {"Unknown", "", "balance ", "Balance", "PP6"}) {
    auto r = kinds::type_from_str(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), "Invalid Type");
  }
}

TEST(DeviceKinds, MappingFromKindText) {
  // An unknown text discards the numbers passed with it: 4 and 1 become 0 and 0.
  EXPECT_EQ(DeviceMapping::make("not_a_kind", 4, 1), (DeviceMapping{Type::Unknown, 0, 0}));
  EXPECT_EQ(DeviceMapping::make("balance", 4, 0), (DeviceMapping{Type::Balance, 4, 0}));
  EXPECT_EQ(DeviceMapping::make("balance", 4, 0).debug(), "DeviceMapping(Balance, 4, 0)");
}

TEST(DeviceKinds, ModelCodes) {
  // Several codes may share one mapping, as the three OHS ones do, and a suffix can change only
  // the number: PH gives 1, PH3 gives 3. The last two rows are near misses that fall back to
  // Unknown.
  struct Case {
    const char* code;
    DeviceMapping want;
  } cases[] = {
      {"OHSX", {Type::Balance, 4, 0}},         {"OHSA", {Type::Balance, 4, 0}},
      {"OHSC", {Type::Balance, 4, 0}},         {"PH", {Type::PhProbe, 1, 0}},
      {"PH3", {Type::PhProbe, 3, 0}},          {"MFPP", {Type::PeristalticPump, 1, 1}},
      {"PP6", {Type::PeristalticPump, 6, 0}},  {"SCIP", {Type::PressureTransducer, 12, 0}},
      {"TFF_V1", {Type::VirtualDevice, 1, 0}}, {"TRCX", {Type::SyringePump, 12, 0}},
      {"TEST", {Type::TestDevice, 2, 0}},      {"pp6", {Type::Unknown, 0, 0}},
      {"PP6 pump", {Type::Unknown, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(kinds::v1::mapping_or_unknown(c.code), c.want) << c.code;
  // The strict lookup reports the failure that mapping_or_unknown turns into a value.
  EXPECT_FALSE(kinds::v1::from_str("pp6"));
}

TEST(DeviceKinds, PeripheralLayerDevices) {
  // A missing type is not an error but yields a default pump, the same mapping as model code MFPP.
  // Case runs opposite to the model codes: "pp6" is known here and "PP6" is refused.
  EXPECT_EQ(*kinds::mapping_from_pal_uart_type(std::nullopt), (DeviceMapping{Type::PeristalticPump, 1, 1}));
  EXPECT_EQ(*kinds::mapping_from_pal_uart_type("pp6"), (DeviceMapping{Type::PeristalticPump, 6, 0}));
  EXPECT_EQ(*kinds::mapping_from_pal_uart_type("ohaus"), (DeviceMapping{Type::Balance, 1, 0}));
  EXPECT_EQ(*kinds::mapping_from_pal_uart_type("scipres"), (DeviceMapping{Type::PressureTransducer, 3, 0}));
  EXPECT_FALSE(kinds::mapping_from_pal_uart_type("PP6"));
}

TEST(DeviceBase, NameRules) {
  DeviceBase b;
  const std::string s32(32, 'a'), s33(33, 'a');
  b.set_name(s32);
  EXPECT_EQ(b.name, s32);
  // A name one byte over the limit is neither cut nor ignored: it clears the name set before.
  b.set_name(s33);
  EXPECT_EQ(b.name, "");
  b.set_name("pump");
  b.set_name("");
  EXPECT_EQ(b.name, "");
  // 16 two-byte characters: 32 bytes.
  std::string wide;
  for (int i = 0; i < 16; ++i) wide += "\xc3\xa9";
  b.set_name(wide);
  EXPECT_EQ(b.name, wide);
}

TEST(DeviceBase, JsonForms) {
  // An absent virtual device is written as null, not left out.
  EXPECT_EQ(json::to_string(DeviceBase{}),
            R"({"name":"","type":"","device_id":0,"user_id":"L","interface":0,"virtual_device_id":null})");
  // Keys may come in any order, the unknown "extra" is skipped, and virtual_device_id may be
  // missing.
  auto b = json::from_str<DeviceBase>(
      R"({"interface":3,"user_id":"7","device_id":4,"type":"balance","name":"b","extra":1})");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->user_id, common::types::user::UserId::user(7));
  EXPECT_EQ(b->interface, common::interface::Interface::Serial);
  EXPECT_FALSE(b->virtual_device_id);
  // The array form takes the values by position, in the order the object form writes them.
  auto arr = json::from_str<DeviceBase>(R"(["n","t",1,"L",0,7])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->virtual_device_id, 7);

  // A missing interface is an error, unlike a missing virtual_device_id. The long name has 33
  // bytes, which set_name would silently clear but reading rejects. A repeated key fails even when
  // both values are equal.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"name":"","type":"","device_id":0,"user_id":"L","interface":6})",
       "invalid value: 6, expected one of: 0, 1, 2, 3, 4, 5"},
      {R"({"name":"","type":"","device_id":0,"user_id":"L","interface":"Sim"})",
       "invalid type: string \"Sim\", expected u8"},
      {R"({"name":"","type":"","device_id":0,"user_id":"L"})", "missing field `interface`"},
      {R"({"name":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","type":"","device_id":0,"user_id":"L","interface":0})",
       "invalid length 33, expected a string no more than 32 bytes long"},
      {R"(["n","t",1,"L"])", "invalid length 4, expected struct DeviceBase with 6 elements"},
      {R"({"name":"","name":"","type":"","device_id":0,"user_id":"L","interface":0})", "duplicate field `name`"},
  };
  for (const auto& c : cases) {
    auto r = json::from_str<DeviceBase>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace

}  // namespace device_kinds_test

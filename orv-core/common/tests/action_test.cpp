/*
 * Fixes the JSON behaviour of device actions: which inputs are read, the exact error text for
 * those refused, and the text written back. It starts with the envelope of device, action code and
 * payload, then covers command lists, configuration forms and simulation parameters. Most cases go
 * through one helper that reduces a read to its error text, so accepted and refused inputs can
 * share a table. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/action/action.hpp"
#include "common/action/command.hpp"
#include "common/action/set_config.hpp"
#include "common/action/sim_params.hpp"

namespace action_test {

namespace {
namespace json = common::json;
using namespace common::action;

using StopAction = Action<pump::stop::ActionCommand>;

// Gives "<ok>" for a successful read, a text that stands apart from the expected errors. The value
// is dropped, so tests that look at contents read it themselves.
template <class T>
std::string read_error(const char* text) {
  auto r = json::from_str<T>(text);
  if (r) return "<ok>";
  return r.error().text();
}

// Input keys may come in any order and the unknown x is ignored. Output has a fixed order, and the
// record flag left out of the input is written as null.
TEST(ActionEnvelope, ReadsAndWritesBack) {
  auto a = json::from_str<StopAction>(R"({"command": {"commands": [null, 0]}, "x": [1], "action": 4, "device_id": 3})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->device_id, 3);
  EXPECT_EQ(a->action, 4u);
  EXPECT_FALSE(a->record);
  ASSERT_EQ(a->command.commands.size(), 2u);
  // An entry of null stays in the list as an empty slot, so the 0 behind it keeps index 1.
  EXPECT_FALSE(a->command.commands[0]);
  EXPECT_EQ(json::dump(to_json(*a)), R"({"device_id":3,"action":4,"record":null,"command":{"commands":[null,0]}})");
}

// Covers both ends of the device id range, 1 and 254, and their neighbours 0 and 255. Numbers with
// a fraction part are type errors even when whole, as 3.0 shows. The array form must have exactly
// four elements: three and five are refused with different messages.
TEST(ActionEnvelope, FieldRules) {
  using U = Action<UpdateRecordCommand>;
  struct Case {
    const char* text;
    const char* error;  // "<ok>" when accepted
  } cases[] = {
      {R"({"device_id": 1, "action": 2})", "<ok>"},
      {R"({"device_id": 254, "action": 2, "command": null, "record": null})", "<ok>"},
      {R"({"device_id": 0, "action": 2})", "invalid value: integer `0`, expected a device id from 1 to 254"},
      {R"({"device_id": 255, "action": 2})", "invalid value: integer `255`, expected a device id from 1 to 254"},
      {R"({"device_id": 256, "action": 2})", "invalid value: integer `256`, expected a device id from 1 to 254"},
      {R"({"device_id": -1, "action": 2})", "invalid value: integer `-1`, expected a device id from 1 to 254"},
      {R"({"device_id": 1.5, "action": 2})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"device_id": 1, "action": 3.0})", "invalid type: floating point `3.0`, expected u64"},
      {R"({"device_id": 1, "action": -3})", "invalid value: integer `-3`, expected u64"},
      {R"({"device_id": 1, "action": 2, "record": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"device_id": 1, "action": 2, "command": {}})", "invalid type: map, expected unit"},
      {R"({"action": 2})", "missing field `device_id`"},
      {R"("x")", "invalid type: string \"x\", expected struct Action"},
      {R"(5)", "invalid type: integer `5`, expected struct Action"},
      {R"([5, 2, true])", "invalid length 3, expected struct Action with 4 elements"},
      {R"([5, 2, true, null, 0])", "invalid length 5, expected fewer elements in array"},
  };
  // Streaming the input text names the table row when a comparison fails.
  for (const auto& c : cases) EXPECT_EQ(read_error<U>(c.text), c.error) << c.text;

  // Here the fields are matched by position: device, action, record, command.
  auto arr = json::from_str<U>("[5, 2, true, null]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->device_id, 5);
  EXPECT_EQ(arr->record, true);
  // 65536 is one more than 16 bits can hold, so this fails if the code is ever narrowed to that
  // size.
  auto big = json::from_str<U>(R"({"device_id": 9, "action": 65536})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->action, codes::SetRoc);
  // A missing command is accepted only for the unit payload.
  EXPECT_EQ(read_error<StopAction>(R"({"device_id": 1, "action": 4})"), "missing field `command`");
}

// The numeric codes are spelt out because they appear in the JSON; renumbering a constant would
// change the meaning of stored or sent actions.
TEST(ActionEnvelope, CodesAndReadFailureText) {
  EXPECT_EQ(codes::Initialize, 9u);
  EXPECT_EQ(codes::SetPlunger, 10u);
  EXPECT_EQ(codes::SetRoc, 65536u);
  auto v = *json::parse(R"({"device_id": 0, "action": 4})");
  auto r = to_action<UpdateRecordCommand>(v);
  ASSERT_FALSE(r);
  // The message puts the compact input and the reason together in one quoted string, which is why
  // the quotes inside the JSON appear escaped.
  EXPECT_EQ(r.error().text(),
            "Invalid Action: \"{\\\"device_id\\\":0,\\\"action\\\":4}, invalid value: integer `0`, "
            "expected a device id from 1 to 254\"");
}

// A command list may come as an object with the key commands or as a one-element array around the
// list. Entries are null, a bare number, a tuple or an object, depending on the command.
TEST(ActionCommands, EntryForms) {
  // make(n) gives n empty slots, and zero is a valid count that yields an empty list.
  EXPECT_EQ(json::to_string(pump::stop::ActionCommand::make(4)), R"({"commands":[null,null,null,null]})");
  EXPECT_EQ(json::to_string(pump::stop::ActionCommand::make(0)), R"({"commands":[]})");

  // The start command's entry is a tuple of six, and the fourth element is the rate. 12.5 is exact
  // in binary, so comparing with == is sound.
  auto start = json::from_str<pump::start::ActionCommand>(R"({"commands": [null, [0, 0, 0, 12.5, null, null]]})");
  ASSERT_TRUE(start);
  ASSERT_TRUE(start->commands[1]);
  EXPECT_EQ(start->commands[1]->rate, 12.5f);

  struct Case {
    const char* text;
    const char* error;
  } starts[] = {
      {R"({"commands": [[0, 0, 0, 12.5, null]]})", "invalid length 5, expected tuple struct CommandT with 6 elements"},
      {R"({"commands": [[0, 0, 0, 12.5, null, null, 1]]})", "invalid length 7, expected fewer elements in array"},
      {R"({"commands": [[256, 0, 0, 1, null, null]]})", "invalid value: integer `256`, expected u8"},
      {R"({"other": 1})", "missing field `commands`"},
      {R"([])", "invalid length 0, expected struct ActionCommand with 1 element"},
      {R"(true)", "invalid type: boolean `true`, expected struct ActionCommand"},
      {R"({"commands": {}})", "invalid type: map, expected tuple struct CommandsV"},
      {R"({"commands": 5})", "invalid type: integer `5`, expected tuple struct CommandsV"},
      {R"([{"a": 1}])", "invalid type: map, expected tuple struct CommandsV"},
  };
  // The rows separate a tuple that is too short, one too long, a value out of range, and a wrong
  // type at the outer or the inner level. Each has its own wording.
  for (const auto& c : starts) EXPECT_EQ(read_error<pump::start::ActionCommand>(c.text), c.error) << c.text;

  // The stop entry is held to eight bits: 255 passes, while 256 and -1 are refused. The next pair
  // does the same for sixteen bits with 65535 and 65536.
  EXPECT_EQ(read_error<pump::stop::ActionCommand>(R"({"commands": [256]})"),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_error<pump::stop::ActionCommand>(R"({"commands": [-1]})"), "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(read_error<pump::stop::ActionCommand>(R"({"commands": [255]})"), "<ok>");
  EXPECT_EQ(read_error<types::test_device::set_roc::ActionCommand>(R"({"commands": [65535]})"), "<ok>");
  EXPECT_EQ(read_error<types::test_device::set_roc::ActionCommand>(R"({"commands": [65536]})"),
            "invalid value: integer `65536`, expected u16");
  // The outer array stands for the struct, which has a single field; the 0 is therefore a second
  // field too many and not another list entry.
  EXPECT_EQ(read_error<pump::stop::ActionCommand>(R"([[null, 3], 0])"),
            "invalid length 2, expected fewer elements in array");

  // A protocol record list is an array of objects or nulls.
  using StatList = orv_protocol::command::pump::syringe::stat::Commands;
  EXPECT_EQ(read_error<StatList>(R"([null, {"syringe_diam_mm": 2}])"), "<ok>");
  EXPECT_EQ(read_error<StatList>(R"({"syringe_diam_mm": 2})"), "invalid type: map, expected tuple struct Commands");
  EXPECT_EQ(read_error<StatList>("null"), "invalid type: null, expected tuple struct Commands");

  // The same form without the surplus element is accepted, and is written back as an object.
  auto bare = json::from_str<pump::stop::ActionCommand>("[[null, 3]]");
  ASSERT_TRUE(bare);
  EXPECT_EQ(json::to_string(*bare), R"({"commands":[null,3]})");

  // An integer in the text is accepted for a float field, so 1 reads as 1.0.
  auto pinch = json::from_str<valve::pinch::set_position::ActionCommand>(R"({"commands": [1]})");
  ASSERT_TRUE(pinch);
  EXPECT_EQ(pinch->commands[0]->position, 1.0f);

  // The unknown x is skipped and a missing ml_min becomes null, but step has no such leniency:
  // leaving it out is an error.
  auto mf = json::from_str<types::pump::peristaltic::masterflex::set_calibration::ActionCommand>(
      R"({"commands": [{"point": 2, "step": 10, "x": 0}]})");
  ASSERT_TRUE(mf) << mf.error().text();
  EXPECT_FALSE(mf->commands[0]->ml_min);
  EXPECT_EQ(json::to_string(*mf), R"({"commands":[{"point":2,"step":10,"ml_min":null}]})");
  EXPECT_EQ(read_error<types::pump::peristaltic::masterflex::set_calibration::ActionCommand>(
                R"({"commands": [{"point": 2}]})"),
            "missing field `step`");
}

TEST(ActionCommands, InitializeFlagsAndProtocolConversion) {
  using Init = types::pump::syringe::tricontinent::initialize::ActionCommand;
  // The list must have exactly sixteen flags. One shorter and one longer list are tried, and only
  // refusal is checked, not the wording.
  EXPECT_NE(
      read_error<Init>(R"({"commands": [null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]})"),
      "<ok>");
  EXPECT_NE(
      read_error<Init>(
          R"({"commands": [null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]})"),
      "<ok>");
  auto init = json::from_str<Init>(
      R"({"commands": [true,false,null,null,null,null,null,null,null,null,null,null,null,null,null,false]})");
  ASSERT_TRUE(init);
  // The single true is the first entry and lands in the highest of the sixteen bits, 0x8000.
  // Entries that are false or null leave their bits clear.
  EXPECT_EQ(init->mask(), 0x8000);
  // The flags are strict booleans; 1 is not taken for true.
  EXPECT_EQ(read_error<Init>(
                R"({"commands": [1,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]})"),
            "invalid type: integer `1`, expected a boolean");

  // Conversion from the protocol's list keeps empty slots, so the value stays at index 1.
  orv_protocol::command::pump::stop::Commands p{
      {std::nullopt, orv_protocol::command::pump::stop::Command{1}, std::nullopt}};
  EXPECT_EQ(json::to_string(pump::stop::ActionCommand::from(p)), R"({"commands":[null,1,null]})");
}

// 0.1f is not exactly 0.1, and widening it to double shows the difference in the digits written.
// NaN has no JSON form and becomes null, which a reader can't tell from an empty entry.
TEST(ActionCommands, FloatsWidenedAndNonFiniteNull) {
  auto a = Action<valve::pinch::set_position::ActionCommand>{5, codes::SetPosition, std::nullopt,
                                                             valve::pinch::set_position::ActionCommand::make(2)};
  a.command.commands[0] = orv_protocol::command::valve::pinch::set_position::Command{0.1f};
  a.command.commands[1] = orv_protocol::command::valve::pinch::set_position::Command{
      std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(json::dump(to_json(a)),
            R"({"device_id":5,"action":6,"record":null,"command":{"commands":[0.10000000149011612,null]}})");
}

// The forms differ in what may be left out. Form2 needs only base, while Form1 also wants the key
// stat, though null will do as its value.
TEST(SetConfig, FormsAndBase) {
  using namespace set_config;
  auto f2 = json::from_str<Form2>(R"({"base": {}})");
  ASSERT_TRUE(f2) << f2.error().text();
  EXPECT_FALSE(f2->stat);
  EXPECT_EQ(json::to_string(*f2), R"({"base":{"name":null,"size":null,"interface":null},"stat":null,"config":null})");
  EXPECT_EQ(read_error<Form1>(R"({"base": {}, "config": 1})"), "missing field `stat`");
  EXPECT_EQ(read_error<Form1>(R"({"base": {}, "stat": null, "config": 1})"), "<ok>");
  EXPECT_EQ(read_error<Form2>(R"({"stat": 1})"), "missing field `base`");
  // In array form nothing may be left out: two elements fail even though the third may be null, as
  // the next check shows.
  EXPECT_EQ(read_error<Form2>(R"([{}, null])"),
            "invalid length 2, expected struct SetConfigActionCommand with 3 elements");
  EXPECT_EQ(read_error<Form2>(R"([{}, null, null])"), "<ok>");
  EXPECT_EQ(read_error<Form2>(R"(3)"), "invalid type: integer `3`, expected struct SetConfigActionCommand");

  // The limits are tried from both sides: names of 32 and 33 bytes, sizes of 255 and 256. A size
  // of -1 fails earlier, as no unsigned integer, and so has a different message from 256.
  struct Case {
    const char* text;
    const char* error;
  } bases[] = {
      {R"({"name": null})", "<ok>"},
      {R"({"name": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", "<ok>"},
      {R"({"name": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
       "invalid length 33, expected a string no more than 32 bytes long"},
      {R"({"size": 255})", "<ok>"},
      {R"({"size": 256})", "invalid value: integer `256`, expected a channel count of at most 255"},
      {R"({"size": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"interface": 7})", "invalid value: 7, expected one of: 0, 1, 2, 3, 4, 5"},
      {R"([null, 2])", "invalid length 2, expected struct DeviceBaseData with 3 elements"},
  };
  for (const auto& c : bases) EXPECT_EQ(read_error<DeviceBaseData>(c.text), c.error) << c.text;
}

TEST(SetConfig, StatListsAndConversions) {
  using namespace set_config;
  // In Form3 stat and config are typed lists, so their entries can be examined field by field.
  auto f3 = json::from_str<Form3>(
      R"({"base": {"name": "p"}, "stat": [{"tubing_id_mm": 1.5}], "config": [{"masterflex_sn": "AB12"}]})");
  ASSERT_TRUE(f3) << f3.error().text();
  EXPECT_EQ(f3->stat.entries[0]->tubing_id_mm, 1.5f);
  EXPECT_EQ(f3->config.entries[0]->masterflex_sn->str(), "AB12");
  // The serial text here has 17 bytes, one over its limit of 16.
  EXPECT_EQ(read_error<Form3>(R"({"base": {}, "stat": [], "config": [{"masterflex_sn": "12345678901234567"}]})"),
            "invalid length 17, expected a string no more than 16 bytes long");
  EXPECT_EQ(read_error<Form3>(R"({"base": {}, "stat": []})"), "missing field `config`");

  orv_protocol::command::pump::peristaltic::stat::Command entry;
  entry.max_ml_min = 9;
  f3->set_stat(0, entry);
  // Index 5 lies beyond the one-entry list. The call neither grows the list nor disturbs entry 0,
  // which the next two checks confirm.
  f3->set_stat(5, entry);
  EXPECT_EQ(f3->stat.entries.size(), 1u);
  EXPECT_EQ(f3->stat.entries[0]->max_ml_min, 9.0f);
  // A name of 33 bytes is refused, and the old one must survive the failed call.
  EXPECT_FALSE(f3->set_name(std::string(33, 'x')));
  EXPECT_EQ(f3->base.name, "p");

  // Only the name survives the trip through the common command: the size, the interface and stat
  // are set here so that their loss shows in the result.
  Form2 f2;
  f2.base = DeviceBaseData{"probe", 4, common::interface::Interface::Serial};
  f2.stat = common::json::Json(1);
  auto cmd = to_common_set_config(f2);
  ASSERT_TRUE(cmd.name);
  EXPECT_EQ(cmd.name->str(), "probe");
  auto back = from_common_set_config(cmd);
  EXPECT_EQ(back.base, DeviceBaseData::from_name("probe"));
  EXPECT_FALSE(back.stat);
}

// Each parameter is a tuple of exactly three, and null stands for an absent member or for a whole
// absent entry.
TEST(SimParamCommands, TripleForm) {
  using sim_params::SetSimParamsPayload;
  auto p = json::from_str<SetSimParamsPayload>(R"([[1.5, null, null], null])");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0]->value, 1.5f);
  EXPECT_FALSE((*p)[0]->roc);
  EXPECT_FALSE((*p)[1]);
  EXPECT_EQ(read_error<SetSimParamsPayload>("[[1, 2]]"),
            "invalid length 2, expected tuple struct SetSimParamCommandT with 3 elements");
  EXPECT_EQ(read_error<SetSimParamsPayload>("[[1, 2, 3, 4]]"), "invalid length 4, expected fewer elements in array");
  // Infinity is written as null just like the empty second member, so it can't be recovered by
  // reading the text back.
  sim_params::SetSimParamCommandT t{0.1f, std::nullopt, std::numeric_limits<float>::infinity()};
  EXPECT_EQ(json::to_string(t), "[0.10000000149011612,null,null]");
}

}  // namespace

}  // namespace action_test

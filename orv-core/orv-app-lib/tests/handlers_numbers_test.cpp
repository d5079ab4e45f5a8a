/*
 * Runs tables of edge-case numbers through the device action and PID controller handlers. Each row
 * gives a request and either a text the refusal must contain or the place and JSON text of the
 * value that must be stored. A check() overload per row type builds a fresh fixture, applies the
 * request and compares the state, read back as JSON, with the row. Device rows also look at
 * whether anything was sent to the device, and PID rows are tried twice, as a creation and as an
 * update. To cover a new number, add a row; the checks themselves stay as they are.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handlers_support.hpp"
#include "orv_app_lib/handlers/devices.hpp"
#include "orv_app_lib/handlers/pid.hpp"

// Every number an action or a PID controller request carries, for every
// device kind: a number a device cannot take is refused with a clear text and
// changes nothing; -0.0 is stored as 0; a clamping device keeps its clamp.
namespace handlers_numbers_test {

using namespace handlers_test;
using common::device::kinds::Type;
using common::interface::Interface;
using Kind = GlobalEvent::Kind;

namespace {

// How to add one test device. The interface also steers check(): with anything but Sim, a step
// that is taken must publish SendInterfaceData.
struct Device {
  Type kind;
  std::size_t channels;
  Interface interface = Interface::Sim;
  std::uint16_t sub_kind = 0;
};

const Device kPeristaltic{Type::PeristalticPump, 2};
// This pump and the next differ only in sub_kind, 0 against 1, which alone selects the driver
// whose limits and calibration commands are tested.
const Device kStepper{Type::PeristalticPump, 1, Interface::Serial, 0};
const Device kMasterflex{Type::PeristalticPump, 1, Interface::Serial, 1};
const Device kSyringe{Type::SyringePump, 1};
const Device kTricontinent{Type::SyringePump, 1, Interface::Serial};
const Device kPinch{Type::PinchValve, 2};
const Device kOrvanePinch{Type::PinchValve, 1, Interface::Serial};
const Device kSolenoid{Type::SolenoidValve, 2};
const Device kPh{Type::PhProbe, 1, Interface::Serial};
const Device kBalance{Type::Balance, 1, Interface::Serial};
const Device kPressure{Type::PressureTransducer, 1};
const Device kTest{Type::TestDevice, 1, Interface::Serial};
const Device kTff{Type::VirtualDevice, 1, Interface::Serial};

// 2^63: 9.2e18 mL/min.
const std::string kHuge = "9223372036854775808";

// One action: its number and the raw JSON of its "command" member. The command is kept as text so
// that a row can hold literals such as 1e39, -0.0 or 256 exactly as a client would send them.
struct Step {
  // Wider than a byte because the test device rows use action 65536.
  int action;
  std::string command;
};

// A row either sets refusal or expects success. On success, where and stored go together, because
// stored is compared as a string as soon as where is set; with both null, only success and, for a
// device behind a link, sending are checked.
struct Row {
  std::string what;
  Device device;
  Step step;
  // Matched as a substring of the displayed error, so a short text such as "u8" is enough to name
  // the type that was exceeded.
  const char* refusal;            // a text of the error; nullptr: taken
  const char* where = nullptr;    // taken: a place in the device's record,
  const char* stored = nullptr;   // and what it holds there
  std::vector<Step> before = {};  // applied first
  // An offset added to the id of the added device; 0 addresses the device itself.
  std::uint8_t child = 0;         // the step goes to this child of the device
};

// A start entry: [mode, direction, rate units (head), rate, volume, volume units (mL)].
std::string start(const std::string& rate, const std::string& volume = "null", const char* head = "0,1,3") {
  // Volume and its units are null together. For example, start("10") gives
  // {"commands":[[0,1,3,10,null,null]]}, and start("10", "-1", "1,1,3") gives
  // {"commands":[[1,1,3,10,-1,4]]}.
  const char* units = volume == "null" ? "null" : "4";
  return std::string(R"({"commands":[[)") + head + "," + rate + "," + volume + "," + units + "]]}";
}
// Wraps one entry, which may be a bare number, an array or an object, so it always addresses the
// first channel of the device.
std::string entries(const std::string& entry) { return R"({"commands":[)" + entry + "]}"; }

// Built at run time from the constants above. Rows with a before step use action 0 to set
// max_ml_min to 3 first, after which 4 is refused with 3.0 in the text and exactly 3 is taken.
std::vector<Row> rows() {
  // Two different limits meet in the rate rows. 2^63 fits a 32-bit float and so fails on this
  // text, while 1e39 is beyond the float's maximum of about 3.4e38 and is refused with "f32"
  // instead. In uL/min, 2^63 is still about 9.2e15 mL/min, far above the million.
  const char* kRate = "a rate of at most 1000000.0 mL/min";
  // Applies to rates, volumes and calibration flows, where -1 is refused but -0.0 passes and is
  // stored as 0.0. Pinch valve positions differ: a simulated one at -0.2 is clamped to 0.0, not
  // refused.
  const char* kNegative = "a non-negative f32";
  return {
      // Peristaltic pump: rates up to the channel's highest rate, else a million mL/min.
      {"peristaltic start at 2^63 mL/min", kPeristaltic, {3, start(kHuge)}, kRate},
      {"peristaltic start at 2^63 uL/min", kPeristaltic, {3, start(kHuge, "null", "0,1,1")}, kRate},
      {"peristaltic start just above the highest rate", kPeristaltic, {3, start("1000001")}, kRate},
      {"peristaltic start at the highest rate", kPeristaltic, {3, start("1000000")}, nullptr, "/live/0/mm", "1000000.0"},
      {"peristaltic start at 10 mL/min", kPeristaltic, {3, start("10")}, nullptr, "/live/0/mm", "10.0"},
      {"peristaltic start at -0.0", kPeristaltic, {3, start("-0.0")}, nullptr, "/live/0/mm", "0.0"},
      {"peristaltic start at -1", kPeristaltic, {3, start("-1")}, kNegative},
      {"peristaltic start at 1e39", kPeristaltic, {3, start("1e39")}, "f32"},
      {"peristaltic finite volume -1", kPeristaltic, {3, start("10", "-1", "1,1,3")}, kNegative},
      {"peristaltic finite volume 1e39", kPeristaltic, {3, start("10", "1e39", "1,1,3")}, "f32"},
      {"peristaltic finite volume -0.0", kPeristaltic, {3, start("10", "-0.0", "1,1,3")}, nullptr, "/live/0/mt", "0.0"},
      {"peristaltic run mode 256", kPeristaltic, {3, start("10", "null", "256,1,3")}, "u8"},
      {"peristaltic direction -1", kPeristaltic, {3, start("10", "null", "0,-1,3")}, "u8"},
      {"peristaltic rate units 1.5", kPeristaltic, {3, start("10", "null", "0,1,1.5")}, "u8"},
      {"peristaltic volume units 256", kPeristaltic, {3, entries("[1,1,3,10,1,256]")}, "u8"},
      {"peristaltic stop 256", kPeristaltic, {4, entries("256")}, "u8"},
      {"peristaltic change_speed to 2^63", kPeristaltic, {5, entries("[3," + kHuge + "]")}, kRate},
      {"peristaltic change_speed to 5", kPeristaltic, {5, entries("[3,5]")}, nullptr, "/live/0/mm", "5.0"},
      {"peristaltic change_speed units 256", kPeristaltic, {5, entries("[256,5]")}, "u8"},
      {"peristaltic start above the channel's own highest rate",
       kPeristaltic,
       {3, start("4")},
       "a rate of at most 3.0 mL/min",
       nullptr,
       nullptr,
       {{0, R"({"base":{},"stat":[{"tubing_length_mm":null,"tubing_id_mm":null,"max_ml_min":3}]})"}}},
      {"peristaltic start at the channel's own highest rate",
       kPeristaltic,
       {3, start("3")},
       nullptr,
       "/live/0/mm",
       "3.0",
       {{0, R"({"base":{},"stat":[{"tubing_length_mm":null,"tubing_id_mm":null,"max_ml_min":3}]})"}}},
      {"stepper pump start at 2^63", kStepper, {3, start(kHuge)}, kRate},
      {"stepper pump change_speed to 2^63", kStepper, {5, entries("[3," + kHuge + "]")}, kRate},
      {"stepper pump change_speed to 5", kStepper, {5, entries("[3,5]")}, nullptr},
      {"stepper pump calc_frequency 256", kStepper, {8, entries("256")}, "u8"},
      {"masterflex start at 2^63", kMasterflex, {3, start(kHuge)}, kRate},
      {"masterflex change_speed to 2^63", kMasterflex, {5, entries("[3," + kHuge + "]")}, kRate},
      {"masterflex calibration flow -1", kMasterflex, {8, entries(R"({"point":1,"step":1,"ml_min":-1})")}, kNegative},
      {"masterflex calibration flow 1e39", kMasterflex, {8, entries(R"({"point":1,"step":1,"ml_min":1e39})")}, "f32"},
      {"masterflex calibration flow 148.5",
       kMasterflex,
       {8, entries(R"({"point":1,"step":1,"ml_min":148.5})")},
       nullptr},
      {"masterflex calibration point 256", kMasterflex, {8, entries(R"({"point":256,"step":1,"ml_min":1})")}, "u8"},
      {"masterflex calibration step -1", kMasterflex, {8, entries(R"({"point":1,"step":-1,"ml_min":1})")}, "u8"},
      // Syringe pump: the drive saturates its velocity, so any finite rate is taken.
      {"syringe start at 2^63 uL/min",
       kSyringe,
       {3, start(kHuge, "null", "0,1,0")},
       nullptr,
       "/live/0/um",
       "9.223372e+18"},
      {"syringe start at -0.0", kSyringe, {3, start("-0.0", "null", "0,1,0")}, nullptr, "/live/0/um", "0.0"},
      {"syringe start at -1", kSyringe, {3, start("-1", "null", "0,1,0")}, kNegative},
      {"syringe start at 1e39", kSyringe, {3, start("1e39", "null", "0,1,0")}, "f32"},
      {"syringe finite volume -1", kSyringe, {3, entries("[1,1,0,10,-1,0]")}, kNegative},
      {"syringe change_speed to 1e39", kSyringe, {5, entries("[0,1e39]")}, "f32"},
      {"syringe change_speed to 60", kSyringe, {5, entries("[0,60]")}, nullptr, "/live/0/um", "60.0"},
      {"syringe valve port 256", kSyringe, {6, entries("[256,null]")}, "u8"},
      {"syringe valve qualifier 256", kSyringe, {6, entries("[1,256]")}, "u8"},
      {"tricontinent plunger mode 256", kTricontinent, {10, entries("256")}, "u8"},
      {"tricontinent start at 1e39", kTricontinent, {3, start("1e39", "null", "0,1,0")}, "f32"},
      // Pinch valve: a simulated bank clamps into 0 to 1, the driver is sent the value.
      {"pinch valve at -0.0", kPinch, {6, entries("-0.0")}, nullptr, "/live/0/p", "0.0"},
      {"pinch valve at 1.7", kPinch, {6, entries("1.7")}, nullptr, "/live/0/p", "1.0"},
      {"pinch valve at -0.2", kPinch, {6, entries("-0.2")}, nullptr, "/live/0/p", "0.0"},
      {"pinch valve at 1e39", kPinch, {6, entries("1e39")}, "f32"},
      {"driven pinch valve at 1.7", kOrvanePinch, {6, entries("1.7")}, nullptr},
      {"driven pinch valve at 1e39", kOrvanePinch, {6, entries("1e39")}, "f32"},
      // Solenoid valve: any position code 0 to 255.
      {"solenoid at 255", kSolenoid, {6, entries("255")}, nullptr, "/live/0/p", "255"},
      {"solenoid at 256", kSolenoid, {6, entries("256")}, "u8"},
      {"solenoid at -1", kSolenoid, {6, entries("-1")}, "u8"},
      {"solenoid at 1.5", kSolenoid, {6, entries("1.5")}, "u8"},
      // Sensors.
      {"pH calibration 7", kPh, {8, entries("7")}, nullptr},
      {"pH calibration 1e39", kPh, {8, entries("1e39")}, "f32"},
      {"balance tare 256", kBalance, {7, entries("256")}, "u8"},
      {"balance zero 256", kBalance, {11, entries("256")}, "u8"},
      {"balance tare 1", kBalance, {7, entries("1")}, nullptr},
      {"pressure tare 256", kPressure, {7, entries("256")}, "u8"},
      {"pressure tare 1", kPressure, {7, entries("1")}, nullptr},
      {"test device rate 65536", kTest, {65536, entries("65536")}, "u16"},
      {"test device rate 100", kTest, {65536, entries("100")}, nullptr},
      // The children of a filtration system.
      {"filtration feed pump at 2^63", kTff, {3, start(kHuge)}, kRate, nullptr, nullptr, {}, 1},
      {"filtration feed pump change_speed to 2^63",
       kTff,
       {5, entries("[3," + kHuge + "]")},
       kRate,
       nullptr,
       nullptr,
       {},
       1},
      {"filtration feed pump at 10", kTff, {3, start("10")}, nullptr, nullptr, nullptr, {}, 1},
      {"filtration balance tare 256", kTff, {7, entries("[256,null,null]")}, "u8", nullptr, nullptr, {}, 5},
      {"filtration pinch valve at 1e39", kTff, {6, entries("1e39")}, "f32", nullptr, nullptr, {}, 6},
      {"filtration pinch valve at 0.5", kTff, {6, entries("0.5")}, nullptr, nullptr, nullptr, {}, 6},
  };
}

// Adds the device for user 1 through the setup state, not through a request handler, so only the
// step under test passes through the handlers.
std::uint8_t add(Fixture& f, const Device& d) {
  orv_events::events::messages::AddDeviceMessage m;
  m.user_id = UserId::user(1);
  m.mapping = {d.kind, d.channels, d.sub_kind};
  m.interface = d.interface;
  // EXPECT is used because ASSERT needs a void function. A failed add is recorded and yields id 0,
  // and the caller carries on with it.
  auto r = f.state.setup(UserId::user(1)).add_device(m);
  EXPECT_TRUE(r) << (r ? "" : r.error().debug());
  return r ? *r : 0;
}

// The whole device list of user 1 as text, used both to prove that a refusal changed nothing and
// to look up a stored value. A failed conversion gives an empty string.
std::string devices(Fixture& f) {
  auto v = f.state.get_device_list(UserId::user(1)).to_json();
  return v ? common::json::dump(*v) : "";
}

orv_app_lib::handlers::HandlerResult act(Fixture& f, std::uint8_t id, const Step& s) {
  const std::string text = R"({"device_id":)" + std::to_string(id) + R"(,"action":)" + std::to_string(s.action) +
                           R"(,"command":)" + s.command + "}";
  // No user is named here, so the fixture's default user has to be the user 1 for whom add() and
  // devices() work.
  return orv_app_lib::handlers::devices::handle_device_action(f.message("device_action", J(text.c_str())));
}

// One row: its step refused with nothing changed and nothing sent, or taken
// and stored (and sent, for a device behind a link).
void check(const Row& row) {
  Fixture f;
  const auto parent = add(f, row.device);
  // Relies on children being given the ids right after their parent: with a filtration system at
  // id 1, child 5 is device 6. Changing the order in which children are created would redirect
  // these rows.
  const auto id = static_cast<std::uint8_t>(parent + row.child);
  // A failing preparation step ends this row at once, since its expected limit would not be in
  // force.
  for (const auto& b : row.before) ASSERT_TRUE(act(f, id, b));
  // Drops whatever the set-up published, so that the events read below come from the row's own
  // step.
  f.events();
  // Taken after the before steps, so the changes they make are not mistaken for changes by the
  // refused step.
  const auto before = devices(f);
  auto r = act(f, id, row.step);
  if (row.refusal) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find(row.refusal), std::string::npos) << r.error().display();
    // Comparing the whole list also catches a step that was refused only after part of it had been
    // applied, or one that touched another device.
    EXPECT_EQ(devices(f), before);
    // Only frames to the device are ruled out; a refusal may publish other kinds of event without
    // failing the row.
    for (const auto& e : f.events()) EXPECT_NE(e.kind(), Kind::SendInterfaceData);
    return;
  }
  ASSERT_TRUE(r) << r.error().display();
  // A simulated device has no link, so for it the stored value is the evidence. Rows for linked
  // devices leave where null and rely on this check instead.
  if (row.device.interface != Interface::Sim) {
    bool sent = false;
    for (const auto& e : f.events()) sent = sent || e.kind() == Kind::SendInterfaceData;
    EXPECT_TRUE(sent) << "nothing sent";
  }
  if (row.where) {
    auto all = J(devices(f).c_str());
    // The list is keyed by id, so for device 1 and where "/live/0/mm" the pointer is
    // "/1/device/live/0/mm".
    const auto at = Json::json_pointer("/" + std::to_string(id) + "/device" + row.where);
    // Checked before the lookup because operator[] on a mutable JSON value may create a missing
    // member, which would hide a wrong path behind a null.
    ASSERT_TRUE(all.contains(at)) << all.dump();
    // Compared as text, because -0.0 == 0.0 holds for numbers and would let a stored negative zero
    // pass. Text also tells an integer "255" from a float "1.0".
    EXPECT_EQ(common::json::dump(all[at]), row.stored);
  }
}

}  // namespace

// Since check() is a function of its own, a failed ASSERT leaves only that row and the loop goes
// on; SCOPED_TRACE puts the row's name into the failure.
TEST(Numbers, DeviceActions) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.what);
    check(row);
  }
}

namespace {

// Unlike in Row, where is required whenever refusal is null: check() appends it to a path without
// testing it, and then compares stored.
struct PidRow {
  std::string what;
  std::string pid;               // the request's "pid" object
  const char* refusal;           // a text of the error; nullptr: taken
  const char* where = nullptr;   // taken: a place in the controller's "pid",
  const char* stored = nullptr;  // and what it holds there
};

// Requests write controller settings directly in a schedule entry, as in {"schedule":[{"kp":2}]},
// but the stored form nests them under "controller", hence "/schedule/0/controller/kp". Linearity
// is the exception to the range rule: 1e308 is stored unchanged.
std::vector<PidRow> pid_rows() {
  // The bound is the largest 32-bit float written as a double. 3.4e38 lies below it and is taken,
  // 3.5e38 lies above and is refused, and the limit holds for both signs.
  const char* kWithin = "finite and at most 3.4028234663852886e+38 in size";
  std::vector<PidRow> out = {
      {"setpoint 1e308", R"({"setpoint":1e308})", kWithin},
      {"setpoint -1e308", R"({"setpoint":-1e308})", kWithin},
      {"setpoint 3.5e38", R"({"setpoint":3.5e38})", kWithin},
      {"setpoint 3.4e38", R"({"setpoint":3.4e38})", nullptr, "/setpoint", "3.4e+38"},
      {"setpoint -0.0", R"({"setpoint":-0.0})", nullptr, "/setpoint", "0.0"},
      {"setpoint 2.5", R"({"setpoint":2.5})", nullptr, "/setpoint", "2.5"},
      {"integral term 1e308", R"({"integral_term":1e308})", kWithin},
      {"integral term -0.0", R"({"integral_term":-0.0})", nullptr, "/integral_term", "0.0"},
      {"lower output limit 1e308", R"({"output_limits":[1e308,null]})", kWithin},
      {"upper output limit -1e308", R"({"output_limits":[null,-1e308]})", kWithin},
      {"output limits -0.0 and 10", R"({"output_limits":[-0.0,10]})", nullptr, "/output_limits", "[0.0,10.0]"},
      {"update interval 2^32 ms", R"({"update_interval_ms":4294967296})", "u32"},
      {"linearity 1e308 (clamped when used)", R"({"schedule":[{"linearity":1e308}]})", nullptr,
       "/schedule/0/controller/linearity", "1e+308"},
      {"beta -0.0", R"({"schedule":[{"beta":-0.0}]})", nullptr, "/schedule/0/controller/beta", "0.0"},
      {"kp 2", R"({"schedule":[{"kp":2}]})", nullptr, "/schedule/0/controller/kp", "2.0"},
  };
  // One refusal row per scalar setting: for kp this makes the row "kp 1e308" with
  // {"schedule":[{"kp":1e308}]}.
  for (const char* key : {"bias", "kp", "ki", "kd", "setpoint_range"})
    out.push_back({std::string(key) + " 1e308", std::string(R"({"schedule":[{")") + key + R"(":1e308}]})", kWithin});
  // Only the upper end is out of range, so the rows fail if just the first element of a range is
  // checked.
  for (const char* key : {"process", "error", "control"})
    out.push_back(
        {std::string(key) + " range to 1e308", std::string(R"({"schedule":[{")") + key + R"(":[0,1e308]}]})", kWithin});
  // These pairs may have null ends. The bad number is the first element and the second is null, so
  // a null neighbour must not switch the check off.
  for (const char* key : {"p_limit", "i_limit", "d_limit", "delta_limit", "integral_valid", "dead_zone"})
    out.push_back(
        {std::string(key) + " 1e308", std::string(R"({"schedule":[{")") + key + R"(":[1e308,null]}]})", kWithin});
  out.push_back({"kd -0.0", R"({"schedule":[{"kd":-0.0}]})", nullptr, "/schedule/0/controller/kd", "0.0"});
  // Sent as a pair but expected back as the single number 0.0, whereas output_limits above keeps
  // its pair as [0.0,10.0].
  out.push_back({"dead zone -0.0", R"({"schedule":[{"dead_zone":[-0.0,null]}]})", nullptr,
                 "/schedule/0/controller/dead_zone", "0.0"});
  return out;
}

// A fixture that already owns the two devices a controller connects.
struct PidFixture : Fixture {
  // Member initialisers run after the Fixture base is built and in order of declaration, so add()
  // can use *this here and the probe gets its id before the valve.
  std::uint8_t input = add(*this, kPh);
  std::uint8_t output = add(*this, kPinch);

  // Builds a creation request with one controller that reads channel 0 of the probe and drives
  // channel 0 of the valve. The pid argument is inserted as raw JSON, so it must be a complete
  // object.
  std::string create(const std::string& pid) const {
    return R"({"controllers":[{"name":"loop","input":{"kind":1,"units":0,"device_id":)" + std::to_string(input) +
           R"(,"index":0},"output":{"kind":9,"units":0,"device_id":)" + std::to_string(output) +
           R"(,"index":0},"pid":)" + pid + "}]}";
  }
  // All controllers of user 1 as one JSON text keyed by id. It serves as the before and after
  // picture of an update, and as the document in which a row's path is looked up.
  std::string controllers() {
    auto list = state.get_pid_controller_list(UserId::user(1));
    Json out = Json::object();
    for (auto id : list.ids())
      if (auto c = list.get(id)) out[std::to_string(id)] = common::json::to_value(**c);
    return common::json::dump(out);
  }
};

// A row as a new controller, and as a change to one made with an empty
// schedule entry: refused with nothing stored or changed, or taken and stored.
void check(const PidRow& row) {
  namespace pid = orv_app_lib::handlers::pid;
  // Used for the creation only. The update below gets its own fixture, since a refused creation
  // leaves no controller to change.
  PidFixture f;
  auto created = pid::handle_create_pid_controllers(f.message("create_pid_controllers", J(f.create(row.pid).c_str())));
  if (row.refusal) {
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().display().find(row.refusal), std::string::npos) << created.error().display();
    // The user starts without controllers, so a size of 0 proves that the refused one was not
    // kept.
    EXPECT_EQ(f.state.get_pid_controller_list(UserId::user(1)).size(), 0u);
  } else {
    ASSERT_TRUE(created) << created.error().display();
    const auto id = f.state.get_pid_controller_list(UserId::user(1)).ids().at(0);
    auto all = J(f.controllers().c_str());
    // For id 1 and where "/setpoint" the path is "/1/pid/setpoint".
    const auto at = Json::json_pointer("/" + std::to_string(id) + "/pid" + row.where);
    ASSERT_TRUE(all.contains(at)) << all.dump();
    EXPECT_EQ(common::json::dump(all[at]), row.stored);
  }

  PidFixture g;
  // The empty schedule entry gives rows that set a schedule field an existing entry to change.
  ASSERT_TRUE(pid::handle_create_pid_controllers(
      g.message("create_pid_controllers", J(g.create(R"({"schedule":[{}]})").c_str()))));
  // Discards the events of the creation; without this the empty-queue check after a refused update
  // would see them.
  g.events();
  const auto id = g.state.get_pid_controller_list(UserId::user(1)).ids().at(0);
  const auto before = g.controllers();
  // An update names the controller by id and carries only the row's pid object, not the name,
  // input or output.
  const std::string update = R"({"controllers":[{"id":)" + std::to_string(id) + R"(,"pid":)" + row.pid + "}]}";
  auto updated = pid::handle_update_pid_controllers(g.message("update_pid_controllers", J(update.c_str())));
  if (row.refusal) {
    ASSERT_FALSE(updated);
    EXPECT_NE(updated.error().display().find(row.refusal), std::string::npos) << updated.error().display();
    // The whole text must match, so a refused update may not leave any field of the controller
    // changed.
    EXPECT_EQ(g.controllers(), before);
    EXPECT_TRUE(g.events().empty());
    return;
  }
  ASSERT_TRUE(updated) << updated.error().display();
  // Read again after the update, because the text in before still holds the old values. The same
  // path and text as for the creation are expected, so both requests must store a number alike.
  auto all = J(g.controllers().c_str());
  const auto at = Json::json_pointer("/" + std::to_string(id) + "/pid" + row.where);
  ASSERT_TRUE(all.contains(at)) << all.dump();
  EXPECT_EQ(common::json::dump(all[at]), row.stored);
}

}  // namespace

// Covers creation and update for each row; if the creation half stops at a failed ASSERT, the
// update half of that row is not run.
TEST(Numbers, PidControllerRequests) {
  for (const auto& row : pid_rows()) {
    SCOPED_TRACE(row.what);
    check(row);
  }
}

}  // namespace handlers_numbers_test

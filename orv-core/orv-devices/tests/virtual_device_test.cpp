/*
 * Exercises a virtual device, a parent that owns a block of child devices, inside a DeviceList.
 * Adding a parent reserves its id and the ids right after it, and a second call creates the
 * children there. Actions addressed to a child of a hardware parent are turned into one frame for
 * the parent, and a reply to the parent is split into frames for the children. With a simulated
 * parent the children act on their own. Ids carry the whole relation, so most expectations are
 * offsets from the parent's id.
 */
#include <set>
#include <thread>

#include "orv_devices/devices.hpp"
#include "orv_devices/pump/peristaltic/pump.hpp"
#include "orv_devices/virtual_device/device.hpp"
#include "orv_protocol/command/systems.hpp"
#include "orv_protocol/command/valve.hpp"
#include "support.hpp"

namespace virtual_device_test {

namespace {

using common::interface::Interface;
using orv_devices::virtual_device::VirtualDevice;
using orv_types::device::AddDeviceMessage;
using orv_types::device::DeviceList;
using Kind = common::device::kinds::Type;
namespace tff = orv_protocol::command::types::systems::tff;
namespace proto = orv_protocol::command;

std::string text(const orv_types::device::DeviceResult<orv_types::device::ActionResponse>& r) {
  return r ? "ok" : r.error().text();
}

// Recording starts switched off, so a later record action has something to change.
AddDeviceMessage msg(Kind k, Interface i, std::uint16_t sub = 0, std::size_t n = 1) {
  AddDeviceMessage m;
  m.mapping = {k, n, sub};
  m.interface = i;
  m.defaults.record = false;
  return m;
}

// GoogleTest builds a new fixture for each test, so the list starts empty and ids count from 1
// every time.
class Vfs : public ::testing::Test {
 protected:
  Vfs() { orv_devices::register_types(); }

  // Adds through the list as a setup does: the device, then its children.
  std::uint8_t add(const AddDeviceMessage& m) {
    auto id = list.add_device(m, orv_devices::create_device(m));
    EXPECT_TRUE(id);
    EXPECT_TRUE(list.after_add_device(*id, m));
    return *id;
  }
  void remove(std::uint8_t id) {
    // before_delete_device needs the entry still in the list, so it comes first. For a virtual
    // device the two calls together also take its children away.
    ASSERT_TRUE(list.before_delete_device(id));
    ASSERT_TRUE(list.delete_device(id));
  }
  // (name, kind, channels, interface, parent) of the device under `id`.
  std::string describe(std::uint8_t id) {
    // The text is built while the entry is held, and the hold ends on return. The fields are
    // joined with slashes and the parent comes last, which lets a caller cut it off at the last
    // slash.
    auto g = list.get(id);
    if (!g) return "-";
    const auto& d = *(*g)->device;
    const auto& b = d.base();
    return b.name + "/" + std::string(d.tag_name()) + "/" + std::to_string(d.size()) + "/" +
           std::to_string(static_cast<int>(b.interface)) + "/" +
           (b.virtual_device_id ? std::to_string(*b.virtual_device_id) : "none");
  }

  DeviceList list;
};

TEST_F(Vfs, ChildrenTakeTheBlockAfterTheParent) {
  // Nine valves take ids 1 to 9, so the parent gets 10 and its six children 11 to 16. Id 17 has to
  // stay empty.
  for (int i = 0; i < 9; ++i) add(msg(Kind::SolenoidValve, Interface::Sim));
  const auto parent = add(msg(Kind::VirtualDevice, Interface::Serial));
  ASSERT_EQ(parent, 10);
  // Read the third part as the channel count, the fourth as the interface number and the last as
  // the parent. The children of a serial parent (interface 3) carry interface 4, not the parent's
  // own.
  const char* want[] = {"FEED PUMP/peristaltic_pump/1/4/10",
                        "BUFFER PUMP/peristaltic_pump/1/4/10",
                        "PERMEATE PUMP/peristaltic_pump/1/4/10",
                        "PRES XDCRS/pressure_transducer/3/4/10",
                        "BALANCES/balance/3/4/10",
                        "PINCH VALVE/pinch_valve/1/4/10"};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(describe(static_cast<std::uint8_t>(parent + 1 + k)), want[k]);
  EXPECT_EQ(describe(17), "-");
  {
    auto g = list.get(parent);
    const auto* v = (*g)->device->as<VirtualDevice>();
    EXPECT_EQ(v->device.number_devices, 6u);
    EXPECT_EQ(v->device_ids(), (std::vector<std::uint8_t>{11, 12, 13, 14, 15, 16}));
    EXPECT_EQ((*g)->device->base().name, "virtual_device_000010");
    // Children on a hardware parent take its hardware variants.
    auto pump = list.get(11);
    EXPECT_TRUE(std::holds_alternative<orv_devices::pump::peristaltic::types::masterflex::config::Config>(
        (*pump)->device->as<orv_devices::pump::peristaltic::Pump>()->device.config));
  }

  // A gap too short for the block is left to later devices.
  remove(3);
  remove(5);
  // Ids 3 and 5 are now free, but a parent with six children needs seven ids in a row. It
  // therefore takes 17 with children 18 to 23, and the single valve added afterwards fills the
  // lowest gap, 3.
  const auto second = add(msg(Kind::VirtualDevice, Interface::Sim));
  EXPECT_EQ(second, 17);
  EXPECT_EQ(describe(18), "FEED PUMP/peristaltic_pump/1/0/17");
  EXPECT_EQ(add(msg(Kind::SolenoidValve, Interface::Sim)), 3);
}

TEST_F(Vfs, DeletingTheParentRemovesItsChildrenOnly) {
  // The balance takes 1, the parent 2 with children 3 to 8, and the second balance 9.
  const auto before = add(msg(Kind::Balance, Interface::Sim));
  const auto parent = add(msg(Kind::VirtualDevice, Interface::Serial));
  const auto after = add(msg(Kind::Balance, Interface::Sim));
  ASSERT_EQ(parent, 2);
  ASSERT_EQ(after, 9);
  // A device stored under a child's id by name is not the parent's child.
  auto m = msg(Kind::PinchValve, Interface::Sim);
  // Naming an id puts the valve in the place of the child stored at 5. It has no parent recorded,
  // so being inside the block is not enough for it to be deleted with the parent.
  m.device_id = 5;
  add(m);
  remove(parent);
  EXPECT_EQ(list.ids(), (std::vector<std::uint8_t>{before, 5, after}));
  EXPECT_EQ(describe(5), "pinch_valve_000005/pinch_valve/1/0/none");

  // A parent near the top of the id range has no child ids to remove.
  auto top = VirtualDevice::make(Interface::Serial, 0);
  // The block must end at 254 or below: 249 + 6 is 255 and gives no ids at all, while 248 + 6 is
  // 254 and still gives the full block.
  top.device.base.device_id = 249;
  top.device.number_devices = 6;
  EXPECT_TRUE(top.device_ids().empty());
  top.device.base.device_id = 248;
  EXPECT_EQ(top.device_ids().back(), 254);
}

TEST_F(Vfs, ConcurrentAddsKeepBlocksWhole) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        // Alternating by i + t gives each thread three parents and three valves and lets the
        // threads ask for blocks and single ids at the same time.
        auto m = (i + t) % 2 ? msg(Kind::VirtualDevice, Interface::Sim) : msg(Kind::SolenoidValve, Interface::Sim);
        auto id = list.add_device(m, orv_devices::create_device(m));
        // A failed ASSERT leaves only this lambda, so the other threads go on and the joins below
        // are still reached.
        ASSERT_TRUE(id);
        ASSERT_TRUE(list.after_add_device(*id, m));
      }
    });
  for (auto& t : threads) t.join();
  // 12 parents with 6 children each and 12 valves.
  EXPECT_EQ(list.size(), 12u * 7 + 12);
  // A set drops repeats, so reaching 72 later shows that no child id belongs to two parents.
  std::set<std::uint8_t> children;
  for (auto id : list.ids()) {
    std::vector<std::uint8_t> ids;
    {
      auto g = list.get(id);  // released before the children are looked up
      ASSERT_TRUE(g);
      const auto* v = (*g)->device->as<VirtualDevice>();
      // The valves fail this cast and are skipped, so only parents contribute child ids.
      if (!v) continue;
      ids = v->device_ids();
    }
    for (auto c : ids) {
      // The last part of the description is the parent recorded in the child itself. It must name
      // the device whose block holds the child, which checks the link from both ends.
      EXPECT_EQ(describe(c).substr(describe(c).rfind('/') + 1), std::to_string(id)) << int(c);
      children.insert(c);
    }
  }
  EXPECT_EQ(children.size(), 72u);
  // Once the adds are finished, no entry may still be a TempDevice.
  for (auto id : list.ids()) EXPECT_EQ(list.get(id).value()->device->as<orv_types::device::TempDevice>(), nullptr);
}

TEST_F(Vfs, OtherSubTypeHasNoChildren) {
  // Sub type 1 selects no controller configuration, so the list holds the parent alone.
  const auto parent = add(msg(Kind::VirtualDevice, Interface::Serial, 1));
  EXPECT_EQ(list.size(), 1u);
  auto g = list.get_mut(parent);
  auto& d = *(*g)->device;
  EXPECT_EQ((*d.to_json())["config"], "None");
  EXPECT_EQ(text(d.handle_action(J(R"({"device_id":2,"action":3})"), 2)),
            R"(Invalid Action: "{\"device_id\":2,\"action\":3}")");
  // The frame is a well formed status, yet without a configuration the device has nothing to read
  // it with and answers with an error instead of ignoring it.
  EXPECT_EQ(text(d.update(serial_frame(1, 6, tff::status::Commands{}))), "VirtualDeviceError");
}

TEST_F(Vfs, JsonForm) {
  auto v = VirtualDevice::make(Interface::Serial, 0);
  // The default name comes from the assigned id, padded to six digits. The device was not added
  // through a list, so it has no children and number_devices stays 0.
  v.assign_id(12, common::types::user::UserId::lab(), std::nullopt, std::nullopt);
  const auto j = *v.to_json();
  EXPECT_EQ(
      j.dump(),
      R"({"type":"virtual_device","base":{"name":"virtual_device_000012","type":"virtual_device","device_id":12,"user_id":"L","interface":3,"virtual_device_id":null},"config":{"Tff":{}},"number_devices":0})");
  // The parent holds no readings of its own: its live form is null and its size 0.
  EXPECT_EQ(v.into_live()->to_json()->dump(), "null");
  EXPECT_EQ(v.size(), 0u);
  // Reading the JSON back and writing it again must give the same text, so neither direction may
  // drop or reorder a field.
  auto back = orv_types::device::device_from_json(j);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ((*back)->to_json()->dump(), j.dump());
  auto missing = j;
  // The count of children has no default when read back: leaving it out is an error, just as an
  // unknown configuration name is.
  missing.erase("number_devices");
  EXPECT_FALSE(orv_types::device::device_from_json(missing));
  auto unknown = j;
  unknown["config"] = "Other";
  EXPECT_FALSE(orv_types::device::device_from_json(unknown));
}

// Actions for the children of a hardware parent at id 10, routed as the
// server routes them.
class VfsActions : public Vfs {
 protected:
  VfsActions() {
    // The nine valves push the parent to id 10, so the child ids differ from the 0-based slots in
    // the frames and a mix-up of the two would show.
    for (int i = 0; i < 9; ++i) add(msg(Kind::SolenoidValve, Interface::Sim));
    parent = add(msg(Kind::VirtualDevice, Interface::Serial));
  }
  orv_types::device::DeviceResult<orv_types::device::ActionResponse> route(const std::string& action) {
    auto r = orv_devices::json_to_interface_message(J(action.c_str()), list);
    if (!r) return orv_util::err(std::move(r).error());
    // An empty inner result means there is nothing to send. It becomes an empty response, so
    // callers see success without messages.
    if (!*r) return orv_types::device::ActionResponse{};
    // The request names a child, but the message must be addressed to the parent.
    EXPECT_EQ((*r)->second, parent);
    return (*r)->first;
  }
  std::uint8_t parent = 0;
};

TEST_F(VfsActions, FramesToTheController) {
  // Each list entry maps to one balance: 1 becomes a tare and null leaves the slot empty. The
  // frame goes to device 10, not 15.
  auto r = route(R"({"device_id":15,"action":7,"command":{"commands":[1,null,1]}})");
  ASSERT_TRUE(r) << r.error().text();
  auto tare = one_frame<tff::action::Commands>(*r, 10, 256);
  tff::action::Commands want;
  want.balances = {tff::action::BalanceActionKind::Tare, std::nullopt, tff::action::BalanceActionKind::Tare};
  EXPECT_EQ(tare, want);

  // Only a 1 asks for a zero. The 0 in third place gives an empty slot like null, and the fourth
  // entry is dropped because there are three balances.
  r = route(R"({"device_id":15,"action":11,"command":{"commands":[null,1,0,1]}})");
  ASSERT_TRUE(r) << r.error().text();
  want.balances = {std::nullopt, tff::action::BalanceActionKind::Zero, std::nullopt};
  EXPECT_EQ(one_frame<tff::action::Commands>(*r, 10, 256), want);

  // The pump slot is the child id minus the parent id minus one, so 12 fills pumps[1]. The six
  // numbers of the request pass through in order.
  r = route(R"({"device_id":12,"action":3,"command":{"commands":[[0,1,3,10.0,null,null]]}})");
  ASSERT_TRUE(r) << r.error().text();
  want = {};
  want.pumps[1] = tff::action::PumpAction{tff::action::PumpActionKind::Start,
                                          proto::pump::start::Command{0, 1, 3, 10.0f, std::nullopt, std::nullopt}};
  EXPECT_EQ(one_frame<tff::action::Commands>(*r, 10, 256), want);

  // Action 5 brings only two numbers. It still leaves as a start, with 3 and 2.5 in their usual
  // places and the first two fields set to 0.
  r = route(R"({"device_id":13,"action":5,"command":{"commands":[[3,2.5]]}})");
  ASSERT_TRUE(r) << r.error().text();
  want = {};
  want.pumps[2] = tff::action::PumpAction{tff::action::PumpActionKind::Start,
                                          proto::pump::start::Command{0, 0, 3, 2.5f, std::nullopt, std::nullopt}};
  EXPECT_EQ(one_frame<tff::action::Commands>(*r, 10, 256), want);

  r = route(R"({"device_id":11,"action":4,"command":{"commands":[1]}})");
  ASSERT_TRUE(r) << r.error().text();
  want = {};
  want.pumps[0] = tff::action::PumpAction{tff::action::PumpActionKind::Stop, std::nullopt};
  EXPECT_EQ(one_frame<tff::action::Commands>(*r, 10, 256), want);
  // Starts and stops share command 256, so the command alone does not tell them apart. The flag on
  // the message has to be set as well.
  const auto* stop = std::get_if<common::interface::SerialMessage>(&r->messages->at(0).variant());
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->message.stop) << "a child pump's stop leaves as a stop";

  r = route(R"({"device_id":16,"action":6,"command":{"commands":[0.25]}})");
  ASSERT_TRUE(r) << r.error().text();
  want = {};
  want.pinch_valve = tff::action::PinchValveAction{tff::action::PinchValveActionKind::SetPosition, 0.25f};
  EXPECT_EQ(one_frame<tff::action::Commands>(*r, 10, 256), want);
  // An empty list is not refused and still sends a frame: the valve action stays, only its
  // position is absent.
  r = route(R"({"device_id":16,"action":6,"command":{"commands":[]}})");
  ASSERT_TRUE(r) << r.error().text();
  want.pinch_valve->position.reset();
  EXPECT_EQ(one_frame<tff::action::Commands>(*r, 10, 256), want);

  r = route(
      R"({"device_id":12,"action":0,"command":{"base":{"name":"x","size":null,"interface":null},"stat":[[100.0,null,null]],"config":[null]}})");
  ASSERT_TRUE(r) << r.error().text();
  {
    auto sc = one_frame<tff::set_config::Commands>(*r, 10, 1);
    ASSERT_TRUE(sc.pumps[1]);
    // For a pump the name from the request is not passed on. For the balances below it is.
    EXPECT_FALSE(sc.pumps[1]->name);
    EXPECT_EQ(sc.pumps[1]->stat->tubing_length_mm, 100.0f);
    EXPECT_FALSE(sc.pumps[1]->config);
    // Slots of pumps the request did not name stay empty.
    EXPECT_FALSE(sc.pumps[0]);
  }
  r = route(
      R"({"device_id":15,"action":0,"command":{"base":{"name":"scales","size":null,"interface":null},"stat":null,"config":null}})");
  ASSERT_TRUE(r) << r.error().text();
  auto sc = one_frame<tff::set_config::Commands>(*r, 10, 1);
  EXPECT_EQ(sc.balance->name->str(), "scales");
  EXPECT_FALSE(sc.pinch_valve);
}

TEST_F(VfsActions, QuietAndRefusedActions) {
  struct Case {
    const char* action;
    const char* result;  // "ok" with no frames, or the error's start
  };
  // The quiet cases are requests that leave nothing for the controller, such as a stop list
  // holding only 0. They succeed without a frame and do not count as a changed configuration. The
  // calibration errors number the pumps from one, so child 11 is pump 1 and child 13 is pump 3.
  const Case cases[] = {
      {R"({"device_id":11,"action":4,"command":{"commands":[0]}})", "ok"},
      {R"({"device_id":11,"action":5,"command":{"commands":[]}})", "ok"},
      {R"({"device_id":14,"action":0,"command":{"base":{"name":"p","size":null,"interface":null},"stat":null,"config":null}})",
       "ok"},
      // The hardware child refuses a tare itself, so the parent is not asked.
      {R"({"device_id":14,"action":7,"command":{"commands":[1]}})", "Invalid Action: "},
      {R"({"device_id":11,"action":8,"command":{"commands":[]}})",
       "Invalid Action: \"Invalid MasterFlex pump 1 set_calibration command "},
      {R"({"device_id":13,"action":8,"command":{"commands":[]}})",
       "Invalid Action: \"Invalid MasterFlex pump 3 set_calibration command "},
      {R"({"device_id":15,"action":1,"command":[]})", "Invalid Action: "},
      {R"({"device_id":14,"action":6,"command":{"commands":[]}})", "Invalid Action: "},
  };
  for (const auto& c : cases) {
    auto r = route(c.action);
    if (std::string(c.result) == "ok") {
      ASSERT_TRUE(r) << c.action << " " << r.error().text();
      EXPECT_FALSE(r->messages) << c.action;
      EXPECT_FALSE(r->config_changed) << c.action;
    } else {
      EXPECT_EQ(text(r).rfind(c.result, 0), 0u) << c.action << " -> " << text(r);
    }
  }
  // The dispatcher itself refuses ids outside the block and bad codes.
  auto g = list.get(parent);
  const auto& v = *(*g)->device->as<VirtualDevice>();
  namespace disp = orv_devices::virtual_device::types::orvane_tff::action;
  // Ids 9 and 17 lie just outside the block 11 to 16, and 10 is the parent itself. The last two
  // pairs have a good id but a code that is text or negative. Each error quotes the whole action.
  for (const auto& [action, id] :
       std::vector<std::pair<const char*, std::uint8_t>>{{R"({"device_id":10,"action":3})", 10},
                                                         {R"({"device_id":17,"action":3})", 17},
                                                         {R"({"device_id":9,"action":3})", 9},
                                                         {R"({"device_id":11,"action":"3"})", 11},
                                                         {R"({"device_id":11,"action":-1})", 11}}) {
    auto r = disp::handle_action(v, J(action), id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Invalid Action: " + common::error::quoted(common::json::dump(J(action))));
  }
}

TEST_F(VfsActions, RecordSwitchesAnsweredByTheChild) {
  for (std::uint8_t id = 11; id <= 16; ++id) {
    const std::string a = R"({"device_id":)" + std::to_string(id) + R"(,"action":2,"record":true})";
    auto r = orv_devices::json_to_interface_message(J(a.c_str()), list);
    ASSERT_TRUE(r) << a << " " << r.error().text();
    ASSERT_TRUE(*r);
    // The answer carries the child's own id and no message: the switch is settled inside the child
    // without asking the controller, and only the configuration is marked as changed.
    EXPECT_EQ((*r)->second, id);
    EXPECT_TRUE((*r)->first.config_changed);
    EXPECT_FALSE((*r)->first.messages);
  }
  {
    auto g = list.get(11);
    EXPECT_TRUE((*g)->device->as<orv_devices::pump::peristaltic::Pump>()->device.recorded[0].md.record);
  }
  // The controller itself has no recording switches.
  auto p = list.get(parent);
  // Calling the dispatcher directly skips the step in which the child answers. The same action is
  // then refused, so that step has to come first in the routing.
  auto r = orv_devices::virtual_device::types::orvane_tff::action::handle_action(
      *(*p)->device->as<VirtualDevice>(), J(R"({"device_id":11,"action":2,"record":true})"), 11);
  EXPECT_EQ(text(r).rfind("Invalid Action: ", 0), 0u);
}

TEST_F(Vfs, SimulatedChildrenWorkAlone) {
  const auto parent = add(msg(Kind::VirtualDevice, Interface::Sim));
  auto r = orv_devices::json_to_interface_message(
      J(R"({"device_id":2,"action":3,"command":{"commands":[[0,1,3,10.0,null,null]]}})"), list);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  // The parent takes id 1, so its first pump is 2. A simulated child answers under its own id.
  EXPECT_EQ((*r)->second, parent + 1);
  auto g = list.get(2);
  // The start shows in the live rate at once, with no reply needed.
  EXPECT_EQ((*g)->device->as<orv_devices::pump::peristaltic::Pump>()->device.live[0].ml_min, 10.0f);
}

TEST(VfsReplies, FannedOutToChildren) {
  // The id is set by hand and number_devices stays 0, so the replies must find the children by
  // their fixed offsets from the parent and not by the count.
  auto v = VirtualDevice::make(Interface::Serial, 0);
  v.device.base.device_id = 10;
  auto ids_and_commands = [](const orv_types::device::ActionResponse& r) {
    std::vector<std::pair<int, int>> out;
    for (const auto& m : *r.messages) {
      auto cmd = orv_protocol::protocol::v1::parse_command(m.into_data().span());
      EXPECT_TRUE(cmd);
      const auto* s = std::get_if<common::interface::SerialMessage>(&m.variant());
      // The id on the message and the id inside the frame must match, because each reply is
      // re-addressed to a child.
      EXPECT_TRUE(s && s->message.device_id == cmd->markers.device_id);
      out.emplace_back(cmd->markers.device_id, cmd->markers.command);
    }
    return out;
  };

  tff::status::Commands s;
  s.pumps[1] = proto::pump::status::Command{1.5, 2.0f, 1};
  s.balances[1] = proto::balance::status::Command{12.5f, 0};
  auto r = v.update(serial_frame(10, 6, s));
  ASSERT_TRUE(r) << r.error().text();
  // A status for a pump goes out only where its slot is filled, here pumps[1] as child 12. The
  // pressure, balance and pinch valve children get theirs although only one balance was filled in.
  EXPECT_EQ(ids_and_commands(*r), (std::vector<std::pair<int, int>>{{12, 6}, {14, 6}, {15, 6}, {16, 6}}));
  auto one = [&](std::size_t i) {
    auto d = r->messages->at(i).into_data();
    return *orv_protocol::protocol::v1::parse_command(d.span());
  };
  EXPECT_EQ(orv_protocol::protocol::v1::decode_payload<proto::pump::status::Commands>(one(0))->entries,
            std::vector<proto::pump::status::Command>{*s.pumps[1]});
  EXPECT_EQ(
      orv_protocol::protocol::v1::decode_payload<proto::pressure::transducer::status::Commands>(one(1))->entries.size(),
      3u);
  const auto balances = orv_protocol::protocol::v1::decode_payload<proto::balance::status::Commands>(one(2))->entries;
  // The balance reply keeps all three positions, with blanks around the filled one, so the reading
  // stays on channel 1.
  EXPECT_EQ(balances, (std::vector<proto::balance::status::Command>{{}, {12.5f, 0}, {}}));
  EXPECT_EQ(
      orv_protocol::protocol::v1::decode_payload<proto::valve::pinch::status::Commands>(one(3))->entries[0].position,
      1.0f);

  tff::set_config::Commands c;
  c.pumps[0] = tff::set_config::PumpSetConfig{orv_protocol::Text<32>::from("feed"), std::nullopt, std::nullopt};
  r = v.update(serial_frame(10, 1, c));
  ASSERT_TRUE(r) << r.error().text();
  // Unlike a status, a configuration with one filled pump slot is answered to all three pumps. The
  // balances and the valve were left out and get nothing.
  EXPECT_EQ(ids_and_commands(*r), (std::vector<std::pair<int, int>>{{11, 1}, {12, 1}, {13, 1}}));

  // An unknown command number is passed over without an error, while a known command whose payload
  // is not a status fails below.
  r = v.update(serial_frame(10, 300, c));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->messages && !r->messages->empty());
  EXPECT_FALSE(v.update(serial_frame(10, 6, std::vector<std::uint8_t>{9, 9})));
  // A simulation tick is no reply: nothing to fan out, no error.
  r = v.update(tick_at(5));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->messages);
}

}  // namespace

}  // namespace virtual_device_test

/*
 * Tests the shared device and PID controller registries, using a small fake device in place of
 * real models. Devices get ids from 1 to 254, and a parent also reserves the six ids after its
 * own, which placeholders hold until the children are added. Adding a parent therefore takes two
 * calls, add_device and then after_add_device, and removing one takes before_delete_device and
 * then delete_device. The controller tests check requests against such a device list and look at
 * naming, replacement, full lists and the actions made from outputs. The last test reads both
 * through the setup view.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <sstream>
#include <map>
#include <set>
#include <thread>

#include "orv_types/device/list.hpp"
#include "orv_types/recordable/json.hpp"
#include "orv_types/pid/device_accessor.hpp"
#include "orv_types/pid/list.hpp"
#include "orv_types/pid/list_json.hpp"
#include "orv_types/setup/setup.hpp"
#include "orv_test/log.hpp"

namespace device_list_test {

using namespace orv_types::device;
using common::json::Json;
using common::types::user::UserId;

// One entry per channel. The value is empty until the first update, which several tests use as the
// state "no reading yet".
struct Live {
  std::optional<float> v;
};
struct Stat {
  std::uint8_t icon = 1;
};
struct Rec {
  orv_types::recordable::Recordable<float> v;
};
// Has no JSON record, unlike the three types above: the emulated entries are not part of the
// device's JSON.
struct Emu {
  float roc = 0;
};
using FakeT = DeviceT<Live, Stat, Rec, Emu, std::string>;

}  // namespace device_list_test

template <>
struct common::json::Record<device_list_test::Live> {
  static constexpr std::string_view name = "Live";
  static constexpr auto fields = std::make_tuple(field("v", &device_list_test::Live::v));
};
template <>
struct common::json::Record<device_list_test::Stat> {
  static constexpr std::string_view name = "Stat";
  static constexpr auto fields = std::make_tuple(field("icon", &device_list_test::Stat::icon));
};
template <>
struct common::json::Record<device_list_test::Rec> {
  static constexpr std::string_view name = "Rec";
  static constexpr auto fields = std::make_tuple(with_default("v", &device_list_test::Rec::v));
};

namespace device_list_test {

namespace {

// A small device model: a "tff" parent gets six children after itself.
class Fake : public DeviceTModel<FakeT> {
 public:
  using DeviceTModel::DeviceTModel;
  // The type string goes into the base and decides how Hooks treats the device; kind() and
  // tag_name() stay the same for each Fake, even for a "tff".
  static std::unique_ptr<Fake> make(std::string type, std::size_t channels = 1) {
    return std::make_unique<Fake>(FakeT::with_channels(common::device::DeviceBase::from_type(type), channels, "Sim"));
  }
  // Counts updates in every channel: 1 after the first, 2 after the second. A failing update
  // returns before it touches the values.
  DeviceResult<ActionResponse> update(const InterfaceMessage&) override {
    if (fail) return orv_util::err(common::error::Error::custom("boom"));
    for (auto& l : device.live) l.v = l.v.value_or(0) + 1;
    return ActionResponse{};
  }
  orv_types::recordable::types::RecordableStream to_recordable_stream(std::int64_t now) override {
    orv_types::recordable::types::ph::Stream s;
    // A channel without a reading gives an empty entry instead of being left out, because the
    // position in the stream is the channel number.
    for (std::size_t i = 0; i < device.live.size(); ++i)
      s.entries.push_back({device.live[i].v ? device.recorded[i].v.update(now, *device.live[i].v) : std::nullopt});
    return s;
  }
  void update_recordable(bool r) override {
    for (auto& x : device.recorded) x.v.record = r;
  }
  std::optional<double> get_live(const orv_types::pid::accessor::Accessor&, std::size_t ch) const override {
    // A channel past the end and a channel without a reading both give no value. The accessor is
    // ignored.
    return ch < device.live.size() && device.live[ch].v ? std::optional<double>(*device.live[ch].v) : std::nullopt;
  }
  common::device::kinds::Type kind() const override { return common::device::kinds::Type::PhProbe; }
  std::string_view tag_name() const override { return "ph_probe"; }
  bool fail = false;
};

// Gives the list its parent and child rules. They depend on the base type "tff" alone: child_block
// says how many ids to reserve, after_add_device supplies the children, and before_delete_device
// names the ids that may go with the parent.
class Hooks : public DeviceModelHooks {
 public:
  std::uint8_t child_block(const Device& d, const AddDeviceMessage&) const override {
    return d.base().type == "tff" ? 6 : 0;
  }
  std::optional<std::vector<std::pair<DeviceObj, AddDeviceMessage>>> after_add_device(
      Device& d, const AddDeviceMessage& m) const override {
    if (d.base().type != "tff") return std::nullopt;
    std::vector<std::pair<DeviceObj, AddDeviceMessage>> out;
    for (int i = 0; i < children; ++i) {
      AddDeviceMessage cm;
      cm.user_id = m.user_id;
      cm.name = "child " + std::to_string(i);
      // The link to the parent is its id, so the parent must have been given its id before this
      // hook runs.
      cm.virtual_device_id = d.base().device_id;
      out.emplace_back(DeviceObj{Fake::make("ph_probe")}, cm);
    }
    return out;
  }
  std::optional<std::vector<std::uint8_t>> before_delete_device(Device& d) const override {
    if (d.base().type != "tff") return std::nullopt;
    std::vector<std::uint8_t> ids;
    // Names the whole block whatever it now holds: parent 5 gives 6 to 11. The list has to leave
    // out ids that are no longer children of this parent.
    for (int i = 1; i <= 6; ++i) ids.push_back(static_cast<std::uint8_t>(d.base().device_id + i));
    return ids;
  }
  // Set below six by a test to leave part of a reserved block unused.
  int children = 6;
};

// Without an id the list picks one; with an id the message asks for exactly that one.
AddDeviceMessage msg(std::optional<std::uint8_t> id = std::nullopt) {
  AddDeviceMessage m;
  m.user_id = UserId::user(3);
  m.device_id = id;
  return m;
}

}  // namespace

TEST(DeviceList, IdRulesPlaceholdersAndFullRegistry) {
  DeviceList list(std::make_shared<Hooks>());
  // Ids start at 1, so the three devices get 1, 2 and 3.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(*list.add_device(msg(), Fake::make("ph_probe")), i + 1);
  ASSERT_TRUE(list.delete_device(2));
  EXPECT_EQ(*list.get_next_available_id(), 2);
  // The default name is the type followed by the id padded to six digits.
  EXPECT_EQ((*list.get(1))->device->base().name, "ph_probe_000001");

  // Named ids: a placeholder gives way, 0 and 255 are refused.
  EXPECT_EQ(*list.add_temp_device(UserId::lab(), 7), 7);
  // The placeholder is stored under 7, but its own base keeps id 255 and an empty type, hence the
  // name "_000255".
  EXPECT_EQ((*list.get(7))->device->base().device_id, 255);
  EXPECT_EQ((*list.get(7))->device->base().name, "_000255");
  EXPECT_EQ(*list.add_device(msg(7), Fake::make("ph_probe")), 7);
  EXPECT_EQ((*list.get(7))->device->tag_name(), "ph_probe");
  for (std::uint8_t bad : {0, 255})
    EXPECT_EQ(list.add_device(msg(bad), Fake::make("ph_probe")).error().text(), "Addition Error");
  // Requests of 0, 255 or a taken id get the first free id; a free one is kept.
  EXPECT_EQ(*list.add_temp_device(UserId::lab(), 0), 2);
  // By now 1, 2, 3 and 7 are taken, so the next two calls get 4 and 5.
  EXPECT_EQ(*list.add_temp_device(UserId::lab(), 255), 4);
  EXPECT_EQ(*list.add_temp_device(UserId::lab(), 1), 5);
  EXPECT_EQ(*list.add_temp_device(UserId::lab(), 9), 9);

  DeviceList full(std::make_shared<Hooks>());
  // 254 additions use up every id from 1 to 254; after that neither a device nor a placeholder
  // finds room.
  for (int i = 1; i <= 254; ++i) ASSERT_TRUE(full.add_device(msg(), Fake::make("ph_probe")));
  EXPECT_FALSE(full.get_next_available_id());
  EXPECT_EQ(full.add_device(msg(), Fake::make("ph_probe")).error().text(), "Addition Error");
  EXPECT_FALSE(full.add_temp_device(UserId::lab(), std::nullopt));
  EXPECT_EQ(full.size(), 254u);
}

TEST(DeviceList, ChildBlocksAndDeletion) {
  auto hooks = std::make_shared<Hooks>();
  DeviceList list(hooks);
  ASSERT_EQ(*list.add_device(msg(), Fake::make("ph_probe")), 1);
  ASSERT_TRUE(list.add_device(msg(4), Fake::make("ph_probe")));
  // 2..8 is not free (4 is taken): the block starts at 5, children at 6..11.
  auto m = msg();
  const auto p = *list.add_device(m, Fake::make("tff"));
  EXPECT_EQ(p, 5);
  // Until after_add_device runs, the child slots hold placeholders, so no other addition can take
  // them.
  EXPECT_TRUE((*list.get(6))->device->as<TempDevice>());
  ASSERT_TRUE(list.after_add_device(p, m));
  for (int i = 6; i <= 11; ++i) {
    const auto& b = (*list.get(static_cast<std::uint8_t>(i)))->device->base();
    EXPECT_EQ(b.device_id, i);
    EXPECT_EQ(b.virtual_device_id, p);
  }
  EXPECT_EQ(*list.add_device(msg(), Fake::make("ph_probe")), 2);  // free ids below the block still used

  // A device that is not a child is never removed with the parent.
  ASSERT_TRUE(list.delete_device(9));
  ASSERT_TRUE(list.add_device(msg(9), Fake::make("ph_probe")));
  ASSERT_TRUE(list.before_delete_device(p));
  ASSERT_TRUE(list.delete_device(p));
  EXPECT_EQ(list.ids().size(), 4u);  // 1, 2, 4, 9
  EXPECT_TRUE(list.contains(9));

  // Fewer children than reserved: the unused placeholders go.
  hooks->children = 3;
  DeviceList small(hooks);
  auto m2 = msg();
  const auto q = *small.add_device(m2, Fake::make("tff"));
  ASSERT_TRUE(small.after_add_device(q, m2));
  // The parent and three children stay; the other three of the seven reserved slots are free
  // again.
  EXPECT_EQ(small.size(), 4u);

  // No room for a whole block is an addition error.
  DeviceList tight(hooks);
  // Devices at 1, 7, 13 and so on up to 253 leave gaps of five ids at most, and a parent with its
  // children needs seven in a row.
  for (int i = 1; i <= 254; i += 6)
    ASSERT_TRUE(tight.add_device(msg(static_cast<std::uint8_t>(i)), Fake::make("ph_probe")));
  EXPECT_EQ(tight.add_device(msg(), Fake::make("tff")).error().text(), "Addition Error");
}

namespace {

// "id:type" per entry in id order, "?" for a reserved slot, "^p" for a child of p.
std::string layout(const DeviceList& l) {
  auto ids = l.ids();
  // Sorted here so that the result does not depend on the order in which ids() lists them.
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (auto id : ids) {
    auto g = l.get(id);
    const auto& d = *(*g)->device;
    if (!out.empty()) out += " ";
    out += std::to_string(id) + ":" + (d.as<TempDevice>() ? std::string("?") : d.base().type);
    if (d.base().virtual_device_id) out += "^" + std::to_string(*d.base().virtual_device_id);
  }
  return out;
}

}  // namespace

// Every path that adds a parent leaves it at p and its children at p + 1 ..
// p + 6, or fails whole; the first id in the way is logged.
TEST(DeviceList, BlocksOnEveryAddPath) {
  // Captures the log from before the first addition, since the checks below search its text for
  // the refused blocks.
  orv_test::LogCapture log("orv_types::device");
  auto hooks = std::make_shared<Hooks>();
  // Runs both steps of an addition and reports no id if either one fails, so callers see the final
  // state of the block.
  const auto add = [](DeviceList& l, std::optional<std::uint8_t> id, const char* type) {
    auto m = msg(id);
    auto r = l.add_device(m, Fake::make(type));
    if (r && !l.after_add_device(*r, m)) return std::optional<std::uint8_t>{};
    return r ? std::optional<std::uint8_t>(*r) : std::nullopt;
  };
  const std::string block3 = "3:tff 4:ph_probe^3 5:ph_probe^3 6:ph_probe^3 7:ph_probe^3 8:ph_probe^3 9:ph_probe^3";

  // Named id with a free block.
  DeviceList named(hooks);
  ASSERT_EQ(add(named, 3, "tff"), 3);
  EXPECT_EQ(layout(named), block3);
  // Named id with a foreign device in the block: nothing changes.
  DeviceList foreign(hooks);
  ASSERT_TRUE(add(foreign, 6, "ph_probe"));
  EXPECT_EQ(foreign.add_device(msg(3), Fake::make("tff")).error().text(), "Addition Error");
  EXPECT_EQ(layout(foreign), "6:ph_probe");
  EXPECT_NE(log.text().find("warning device block 3..9 for tff is not free: id 6 is taken"), std::string::npos)
      << log.text();
  // A block that would pass 254, and a free-id add with no free block.
  EXPECT_FALSE(add(foreign, 250, "tff"));
  EXPECT_NE(log.text().find("device block 250..256 for tff is not free: id 255 is taken"), std::string::npos);
  DeviceList tight(hooks);
  for (int i = 1; i <= 254; i += 6) ASSERT_TRUE(add(tight, static_cast<std::uint8_t>(i), "ph_probe"));
  // The layout is saved first to show that a refused block leaves no placeholder behind.
  const auto before = layout(tight);
  EXPECT_FALSE(add(tight, std::nullopt, "tff"));
  EXPECT_EQ(layout(tight), before);
  // For a free-id request the message names the block at the lowest free id: 2 to 8, stopped by
  // the device at 7.
  EXPECT_NE(log.text().find("device block 2..8 for tff is not free: id 7 is taken"), std::string::npos);

  // Replacing a parent by name: its children count as free and go first.
  ASSERT_EQ(add(named, 3, "tff"), 3);
  EXPECT_EQ(layout(named), block3);
  // Replacing the parent with a device that has no children removes the six old children and
  // reserves nothing new.
  ASSERT_EQ(add(named, 3, "ph_probe"), 3);
  EXPECT_EQ(layout(named), "3:ph_probe");

  // A reserved block (the serial link): the requested id when its block is
  // free, else the lowest free block; the parent then fills it by name.
  DeviceList link(hooks);
  ASSERT_TRUE(add(link, 4, "ph_probe"));
  // Id 2 would need 2 to 8, but 4 is taken, so the lowest free block, 5 to 11, is used.
  EXPECT_EQ(*link.add_temp_device(UserId::lab(), 2, 6), 5);
  EXPECT_EQ(layout(link), "4:ph_probe 5:? 6:?^5 7:?^5 8:?^5 9:?^5 10:?^5 11:?^5");
  EXPECT_EQ(*link.add_temp_device(UserId::lab(), 20, 6), 20);
  // A block at 250 would pass 254. With 5 to 11 and 20 to 26 reserved, the lowest free block is 12
  // to 18.
  EXPECT_EQ(*link.add_temp_device(UserId::lab(), 250, 6), 12) << "no block past 254";
  // Asking for 5 by name is allowed although the whole block is reserved: its placeholders count
  // as free and become the parent and its children.
  ASSERT_EQ(add(link, 5, "tff"), 5);
  // The first 109 characters end right after slot 13, enough to show that the block at 12 is still
  // only reserved.
  EXPECT_EQ(layout(link).substr(0, 109),
            "4:ph_probe 5:tff 6:ph_probe^5 7:ph_probe^5 8:ph_probe^5 9:ph_probe^5 10:ph_probe^5 11:ph_probe^5 "
            "12:? 13:?^12");
  // Deleting a parent or a bare placeholder removes exactly its block.
  for (std::uint8_t p : {5, 12, 20}) {
    ASSERT_TRUE(link.before_delete_device(p));
    ASSERT_TRUE(link.delete_device(p));
  }
  EXPECT_EQ(layout(link), "4:ph_probe");

  // A reserved slot taken by another device before the children come: the
  // whole block goes.
  DeviceList lost(hooks);
  auto m = msg(2);
  ASSERT_EQ(*lost.add_device(m, Fake::make("tff")), 2);
  // Puts a foreign device straight into slot 5 of the reserved block 2 to 8, as if it had come
  // between the two steps of the addition.
  lost.insert(5, DeviceObj{Fake::make("ph_probe")});
  EXPECT_EQ(lost.after_add_device(2, m).error().text(), "Addition Error");
  // The parent and its remaining placeholders are gone, while the device that took the slot stays.
  EXPECT_EQ(layout(lost), "5:ph_probe");
}

TEST(DeviceList, ViewsWalksAndJson) {
  register_types();
  // The tag "ph_probe" must be registered before JSON carrying it can be read back as a Fake, both
  // for one device and for the whole list.
  orv_types::device::register_device_t_model<Fake>("ph_probe");
  DeviceList list(std::make_shared<Hooks>());
  ASSERT_TRUE(list.add_device(msg(2), Fake::make("ph_probe")));
  ASSERT_TRUE(list.add_device(msg(10), Fake::make("ph_probe", 2)));
  std::string live;
  ASSERT_TRUE(list.live_into(live));
  // Keys are ordered as text, so "10" comes before "2".
  EXPECT_EQ(live, R"({"10":[{"v":null},{"v":null}],"2":[{"v":null}]})");
  // The fake offers no simulation parameters, which is an error when reading them; updating them
  // for the unknown id 77 is accepted and does nothing visible.
  EXPECT_FALSE(list.get_sim_params(2));
  EXPECT_TRUE(list.update_sim_params(77, {}));

  auto e = list.get_eresume_messages();
  EXPECT_EQ(e.action, "confirm");
  EXPECT_TRUE(e.messages.empty());
  // The "confirm" above needs the hooks: a list made without them answers with an empty action.
  EXPECT_EQ(DeviceList().get_eresume_messages().action, "");
  EXPECT_TRUE(list.execute_eresume(std::nullopt).empty());
  EXPECT_TRUE(list.execute_eresume(std::map<std::uint8_t, std::vector<std::uint8_t>>{}).empty());

  // Tagged JSON: "type" first, read back with a default simulation entry per channel.
  auto j = *(*list.get(10))->device->to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "base", "live", "stat", "recorded", "config"}));
  // A string would be no valid list of emulated entries. Reading must skip the key and build the
  // entries from the channel count, which is 2 here.
  j["emulated"] = "ignored";
  auto back = device_from_json(j);
  ASSERT_TRUE(back);
  const auto* f = (*back)->as<Fake>();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->device.emulated.size(), 2u);
  EXPECT_EQ(f->device.base, (*list.get(10))->device->base());
  // A tag that was not registered is refused.
  EXPECT_FALSE(device_from_json(Json::parse(R"({"type":"nope"})")));
  auto temp = device_from_json(Json::parse(
      R"({"type":"unknown","random_id":[],"base":{"name":"","type":"","device_id":255,"user_id":"L","interface":0,"virtual_device_id":null},"live":0})"));
  ASSERT_TRUE(temp);
  EXPECT_TRUE((*temp)->as<TempDevice>());
  // The placeholder's tag is known, but its base lacks fields, so reading fails instead of filling
  // in defaults.
  EXPECT_FALSE(device_from_json(Json::parse(R"({"type":"unknown","base":{},"live":0})")));

  auto whole = common::json::to_value(list);
  auto reread = common::json::from_value<DeviceList>(whole);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->size(), 2u);
}

TEST(Device, UpdateAndRecordPublishes) {
  orv_events::events::GlobalChannels ch(16);
  auto d = Fake::make("ph_probe", 2);
  d->assign_id(4, UserId::user(8), std::nullopt, std::nullopt);
  const auto tick = common::interface::InterfaceMessage::tick();

  // The update itself still runs with recording off and raises both channels to 1. That is why the
  // samples recorded on the next tick hold 2.0.
  ASSERT_TRUE(d->update_and_record(tick, 1000, ch.sender));  // recording off: nothing sent
  EXPECT_EQ(ch.receiver.try_recv().status, orv_events::broadcast::RecvStatus::Empty);
  d->update_recordable(true);
  ASSERT_TRUE(d->update_and_record(tick, 2000, ch.sender));
  auto r = ch.receiver.try_recv();
  ASSERT_EQ(r.status, orv_events::broadcast::RecvStatus::Ok);
  const auto* m = r.value->get<orv_events::events::messages::DeviceRecordableUpdatedMessage>();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->user_id, UserId::user(8));
  ASSERT_EQ(m->data.size(), 1u);
  EXPECT_EQ(m->data[0].first, 4);
  // Each key is "v" with the channel number, and each value is a pair of time and reading.
  EXPECT_EQ(common::json::dump(m->data[0].second), R"({"v0":[2000,2.0],"v1":[2000,2.0]})");

  d->fail = true;
  EXPECT_EQ(d->update_and_record(tick, 3000, ch.sender).error().text(), "Error: boom");
  // A failed update returns its error before anything is published, even with recording on.
  EXPECT_EQ(ch.receiver.try_recv().status, orv_events::broadcast::RecvStatus::Empty);

  // Set-config sizes: equal, smaller, larger.
  auto& t = d->device;
  common::action::set_config::DeviceBaseData b;
  b.size = 5;
  t.handle_sim_set_config_action(b);
  // Growing from 2 to 5 channels must resize the emulated entries together with the live ones,
  // because they are matched by channel.
  EXPECT_EQ(t.live.size(), 5u);
  EXPECT_EQ(t.emulated.size(), 5u);
  // Size 0 is accepted and empties all four per-channel lists; the name in the same message is
  // still applied.
  b.size = 0;
  b.name = "renamed";
  t.handle_sim_set_config_action(b);
  EXPECT_TRUE(t.live.empty() && t.stat.empty() && t.recorded.empty() && t.emulated.empty());
  EXPECT_EQ(t.base.name, "renamed");
}

// Concurrent adds never share an id (run under -DORV_SANITIZE=thread too).
TEST(DeviceList, ConcurrentAddsTakeDistinctIds) {
  DeviceList list(std::make_shared<Hooks>());
  std::vector<std::thread> threads;
  std::vector<std::vector<std::uint8_t>> got(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // 4 threads with 70 attempts each make 280 requests for 254 ids, so some must fail; only
      // successful ids are kept.
      for (int i = 0; i < 70; ++i) {
        // One thread in ten steps adds a parent, so whole blocks compete with single ids. Its
        // children are never added, and the placeholders keep their slots.
        auto id = list.add_device(msg(), Fake::make(t == 0 && i % 10 == 0 ? "tff" : "ph_probe"));
        if (id) got[t].push_back(*id);
        if (i % 7 == 0) (void)list.add_temp_device(UserId::lab(), std::nullopt);
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::uint8_t> all;
  std::size_t n = 0;
  for (auto& g : got) {
    n += g.size();
    all.insert(g.begin(), g.end());
  }
  // Were an id handed out twice, the set would be smaller than the total count.
  EXPECT_EQ(all.size(), n);
  // A placeholder's base would show 255 here, so this also proves that no reservation overwrote an
  // added device.
  for (auto id : all) EXPECT_EQ((*list.get(id))->device->base().device_id, id);
}

TEST(PidControllerList, CreateUpdateDeleteAndActions) {
  using namespace orv_types::pid;
  DeviceList devices(std::make_shared<Hooks>());
  ASSERT_TRUE(devices.add_device(msg(1), Fake::make("ph_probe", 2)));
  PidControllerList pids;
  auto req = [](std::optional<std::string> name, std::uint8_t in_dev, std::uint64_t index) {
    ControllerCreateMessage c;
    c.name = std::move(name);
    c.input = {1, 0, in_dev, index};
    c.output = {1, 0, 1, 0};
    return c;
  };
  auto a = pids.insert_from_create_message(devices, {{req(std::nullopt, 1, 0)}});
  ASSERT_TRUE(a);
  // A controller without a name is named after the id it gets, here 0.
  EXPECT_EQ(a->at(0).name, "pid_controller_0");
  ASSERT_TRUE(pids.insert_from_create_message(devices, {{req("x", 1, 1)}}));
  // Every entry is checked before any is stored.
  auto bad = pids.insert_from_create_message(devices, {{req("y", 1, 0), req("z", 9, 0)}});
  // "y" is valid on its own, but "z" names device 9, which does not exist. The size of 2 checked
  // below shows that "y" was not stored either.
  EXPECT_EQ(bad.error().text(), "Error: missing input device");
  // The device has two channels, so index 2 is one past the last valid index.
  EXPECT_EQ(pids.insert_from_create_message(devices, {{req("y", 1, 2)}}).error().text(),
            "Error: Invalid accessor index");
  EXPECT_EQ(pids.size(), 2u);
  auto again = pids.insert_from_create_message(devices, {{req("x", 1, 0)}});
  ASSERT_TRUE(again);
  // A name in use is taken over: the new "x" gets the free id 2 and the old one under id 1 is
  // removed, which leaves two controllers.
  EXPECT_EQ(again->begin()->first, 2);
  EXPECT_EQ(pids.ids().size(), 2u);

  // An update for the unknown id 7 is skipped and not reported as an error.
  EXPECT_TRUE(pids.update_from_create_message({{{7, {}}}}).empty());
  pids.disable_all();
  EXPECT_FALSE((*pids.get(0))->pid.enabled);
  // An unknown id gives a list that is present but empty, while a message without ids gives no
  // list at all. With the flag set, both controllers go although only the unknown id 3 is named.
  EXPECT_EQ(pids.remove_from_delete_message({std::vector<std::uint16_t>{9}, std::nullopt}).ids->size(), 0u);
  EXPECT_FALSE(pids.remove_from_delete_message({}).ids);
  EXPECT_EQ(pids.remove_from_delete_message({std::vector<std::uint16_t>{3}, true}).ids->size(), 2u);
  EXPECT_EQ(pids.size(), 0u);

  // Controller outputs.
  accessor::AccessorData valve{9, 0, 5, 6, 2, 1};
  EXPECT_EQ(common::json::dump(*accessor::to_action(valve, 40, std::nullopt, devices)),
            R"({"device_id":5,"action":6,"record":null,"command":{"commands":[null,40.0]}})");
  // The third argument is compared with the output by sign. 12.5 against 3.0 keeps the direction,
  // so only a speed change, action 5, is sent.
  accessor::AccessorData pump{5, 3, 1, 0, 1, 0};
  EXPECT_EQ(common::json::dump(*accessor::to_action(pump, 12.5, 3.0, devices)),
            R"({"device_id":1,"action":5,"record":null,"command":{"commands":[[3,12.5]]}})");
  // NaN and infinity give no action, whether or not there is a third argument.
  EXPECT_FALSE(accessor::to_action(pump, std::nan(""), 3.0, devices));
  EXPECT_FALSE(accessor::to_action(pump, INFINITY, std::nullopt, devices));
  EXPECT_FALSE(accessor::to_action(pump, -1, 3.0, devices));  // restart, but no direction reading yet
  (*devices.get_mut(1))->device->as_mut<Fake>()->device.live[0].v = 1;
  // With a reading in place, the change of sign from 3.0 to -12.5 gives the restart, action 3,
  // which carries the magnitude 12.5.
  EXPECT_EQ(common::json::dump(*accessor::to_action(pump, -12.5, 3.0, devices)),
            R"({"device_id":1,"action":3,"record":null,"command":{"commands":[[0,2,3,12.5,null,null]]}})");
  // The sign is the direction: a negative output changes speed by its magnitude.
  EXPECT_EQ(common::json::dump(*accessor::to_action(pump, -12.5, -3.0, devices)),
            R"({"device_id":1,"action":5,"record":null,"command":{"commands":[[3,12.5]]}})");
  // 1e-40 is below the smallest normal float, about 1.18e-38, and is sent as 0.0.
  EXPECT_EQ(common::json::dump(*accessor::to_action(pump, 1e-40, 3.0, devices)),
            R"({"device_id":1,"action":5,"record":null,"command":{"commands":[[3,0.0]]}})");
  // Differs from the pump in its fourth value alone, 1 instead of 0, and gets no action when the
  // third argument is absent.
  accessor::AccessorData syringe{5, 3, 1, 1, 1, 0};
  EXPECT_FALSE(accessor::to_action(syringe, 1, std::nullopt, devices));
}

TEST(PidControllerList, IdenticalCreateRequestsKeepOneControllerPerName) {
  using namespace orv_types::pid;
  DeviceList devices(std::make_shared<Hooks>());
  ASSERT_TRUE(devices.add_device(msg(1), Fake::make("ph_probe", 2)));
  auto request = [](std::optional<std::string> name) {
    ControllerCreateMessage c;
    c.name = std::move(name);
    c.input = {1, 0, 1, 0};
    c.output = {1, 0, 1, 0};
    return CreatePidControllersMessage{{c}};
  };
  struct Case {
    std::optional<std::string> name;
    bool concurrent;
    std::map<std::uint16_t, std::string> want;  // empty: any single survivor named `name`
  };
  // Two unnamed requests keep two controllers, since each takes its name from its own id. Two
  // requests for "a" leave one under id 1: the second takes the next id before the first, under id
  // 0, is removed.
  const std::vector<Case> cases = {
      {std::nullopt, false, {{0, "pid_controller_0"}, {1, "pid_controller_1"}}},
      {"a", false, {{1, "a"}}},
      {"a", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("unnamed") + (c.concurrent ? " concurrent" : ""));
    // The overlap depends on timing, so the concurrent case is repeated 50 times with a fresh
    // list.
    for (int round = 0; round < (c.concurrent ? 50 : 1); ++round) {
      PidControllerList pids;
      if (c.concurrent) {
        // Other controllers make the name check slow enough for creations to overlap.
        for (std::uint16_t id = 0; id < 2000; ++id) {
          Controller other;
          other.name = "other_" + std::to_string(id);
          pids.insert(id, std::move(other));
        }
        std::atomic<int> ready{0};
        std::vector<std::thread> creators;
        for (int t = 0; t < 4; ++t)
          creators.emplace_back([&] {
            ++ready;
            // Each thread spins until all four have started, so that the creations begin together
            // and not one after the other.
            while (ready < 4) {}
            for (int i = 0; i < 10; ++i) ASSERT_TRUE(pids.insert_from_create_message(devices, request(c.name)));
          });
        for (auto& t : creators) t.join();
      } else {
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(pids.insert_from_create_message(devices, request(c.name)));
      }
      std::map<std::uint16_t, std::string> got;
      // Leaves out the 2000 filler controllers, so only those made by the requests are compared.
      for (auto id : pids.ids())
        if (auto name = (*pids.get(id))->name; name.rfind("other_", 0) != 0) got.emplace(id, name);
      if (c.want.empty()) {
        // After 40 creations under one name, exactly one may be left. Its id depends on the thread
        // order and is not checked.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got.begin()->second, *c.name);
      } else {
        EXPECT_EQ(got, c.want);
      }
    }
  }
}

TEST(PidControllerList, CreateRequestIsAllOrNothing) {
  using namespace orv_types::pid;
  DeviceList devices(std::make_shared<Hooks>());
  ASSERT_TRUE(devices.add_device(msg(1), Fake::make("ph_probe", 2)));
  auto entry = [](std::optional<std::string> name) {
    ControllerCreateMessage c;
    c.name = std::move(name);
    c.input = {1, 0, 1, 0};
    c.output = {1, 0, 1, 0};
    return c;
  };
  PidControllerList pids;
  // Ids 0 to 65533 are filled. The largest 16-bit value, 65535, is not handed out, so 65534 is the
  // last free one.
  for (std::uint16_t id = 0; id < 65534; ++id) {  // one id (65534) left
    Controller other;
    other.name = id == 7 ? "kept" : "other_" + std::to_string(id);
    pids.insert(id, std::move(other));
  }
  // The first entry takes the last free id and replaces "kept" by name (freeing id 7), the
  // second takes id 7, the third finds none: nothing of the request stays.
  auto r = pids.insert_from_create_message(
      devices, CreatePidControllersMessage{{entry("kept"), entry("second"), entry("third")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Error: PID controller list full");
  // The size alone would not show a swap, so the checks below also make sure that 65534 is free
  // again and "kept" is back under 7.
  EXPECT_EQ(pids.size(), 65534u);
  EXPECT_FALSE(pids.get(65534));
  ASSERT_TRUE(pids.get(7));
  EXPECT_EQ((*pids.get(7))->name, "kept");
  // One entry fits.
  auto one = pids.insert_from_create_message(devices, CreatePidControllersMessage{{entry(std::nullopt)}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->begin()->second.name, "pid_controller_65534");
}

TEST(PidControllerList, ReadBackFromItsJsonForms) {
  using namespace orv_types::pid;
  DeviceList devices(std::make_shared<Hooks>());
  ASSERT_TRUE(devices.add_device(msg(1), Fake::make("ph_probe", 2)));
  ControllerCreateMessage c;
  c.input = {1, 0, 1, 0};
  c.output = {1, 0, 1, 0};
  c.pid.setpoint = 2.5;
  c.pid.enabled = true;
  PidControllerList pids;
  // Both entries are the same and unnamed, so each becomes its own controller instead of replacing
  // the other.
  auto made = pids.insert_from_create_message(devices, CreatePidControllersMessage{{c, c}});
  ASSERT_TRUE(made);

  const auto live = *pids.to_live();
  auto back = list_from_json(live);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->size(), 2u);
  // Compares the JSON of the list that was read back, so a field lost in reading shows up as a
  // difference.
  EXPECT_EQ(*back->to_live(), live);

  // The answer to a create request has its own JSON form and reader, so it gets its own round
  // trip.
  const auto answer = *CreatedPidControllersMessage{*made}.to_json();
  auto again = created_from_json(answer);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again->to_json(), answer);

  // A wrong JSON type and a missing field must each be named in the error, so the exact texts are
  // checked.
  EXPECT_EQ(list_from_json(common::json::Json::array()).error().text(),
            "invalid type: sequence, expected tuple struct PidControllerList");
  EXPECT_EQ(created_from_json(common::json::Json(1)).error().text(),
            "invalid type: integer `1`, expected struct CreatedPidControllersMessage");
  EXPECT_EQ(created_from_json(common::json::Json::object()).error().text(), "missing field `controllers`");
}

TEST(Setup, SmallViewShowsLiveRegistries) {
  orv_types::setup::Setup s;
  // The view is taken while the setup is still empty. It must share the registries and not copy
  // them, or the devices added below would not show up in it.
  auto small = orv_types::setup::SetupSmall::from(s);
  EXPECT_EQ(common::json::dump(*small.to_json()), R"({"connections":{},"containers":{},"devices":{}})");
  ASSERT_TRUE(s.devices.add_device(msg(3), Fake::make("ph_probe")));
  EXPECT_TRUE((*small.to_json())["devices"].contains("3"));
  ASSERT_TRUE(s.devices.add_device(msg(12), Fake::make("ph_probe")));
  // Keys come out sorted at every depth, inside each device too.
  const auto view = *small.to_json();
  // Held in a std::function because the lambda calls itself by name; an auto variable could not be
  // used inside its own initializer.
  std::function<void(const common::json::Json&, const std::string&)> sorted = [&](const auto& v,
                                                                                  const std::string& at) {
    if (v.is_array())
      for (const auto& e : v) sorted(e, at + "[]");
    if (!v.is_object()) return;
    std::string last;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The first comparison is with an empty string, which sorts before every key.
      EXPECT_LE(last, it.key()) << at;
      last = it.key();
      sorted(*it, at + "/" + it.key());
    }
  };
  sorted(view["devices"], "devices");
  // Ids are sorted as text, so "12" comes before "3".
  EXPECT_EQ(view["devices"].begin().key(), "12");
  // The combined error passes the call on to the setup error, whose text is fixed and leaves out
  // the "x".
  EXPECT_EQ(orv_types::error::Error(orv_types::setup::error::Error::generic("x")).text(), "Generic Setup Error");
}

}  // namespace device_list_test

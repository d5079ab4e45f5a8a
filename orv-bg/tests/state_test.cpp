/*
 * Checks the serial worker's device state and drop reports without a port, a thread or a wait:
 * each call that depends on time takes its instant as an argument, so limits can be tested to the
 * millisecond. A frame is queued and stamped with a message id, then dequeued if still fresh and
 * its device is served. A full dequeue leaves it pending until a reply with its id arrives. Frames
 * that never go out collect in a dropped list in the order they were given up, and the reporter
 * turns such records into rate-limited text.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "common/system/system_settings.hpp"
#include "orv_bg/comm/serial/state.hpp"
#include "orv_protocol/protocol/v1.hpp"

namespace orv_bg::comm::serial::worker::state_test {
namespace {

using std::chrono::milliseconds;
namespace v1 = orv_protocol::protocol::v1;

// The payload is empty, so tests tell frames apart by device and command. The message id is not
// set here; queueing stamps it later.
Data frame(std::uint8_t device, std::uint16_t command) {
  auto p = orv_protocol::encode_payload(v1::Empty{});
  return *std::move(*p).to_v1_protocol(device, command);
}

// The 100 ms is the status interval, 42 the random id and 1000 ms the silence allowed before the
// device counts as missing. Both last_status and last_data start at the given instant, so tests
// place a device in time through it.
DeviceState with_device(std::uint8_t id, Instant t) {
  DeviceState s;
  s.status[id] = DeviceStatusData::uninitialized_with_time(milliseconds(100), t, 42, milliseconds(1000));
  return s;
}

TEST(SerialState, StampsMessageIdsIntoTheHeader) {
  struct Case {
    std::uint16_t id;
    std::array<std::uint8_t, 3> bytes;
  };
  // A zero id byte travels as 1, and the byte before the two records it: 1 by itself, plus 2 if
  // the high byte was zero, plus 4 if the low one was. So 0x0001 gives 3, 1, 1 and 0x0100 gives 5,
  // 1, 1; without the flag byte the two would look alike.
  for (const Case& c : {Case{0x0001, {3, 1, 1}}, Case{0x0100, {5, 1, 1}}, Case{0x1234, {1, 0x12, 0x34}},
                        Case{0xFFFF, {1, 0xFF, 0xFF}}}) {
    DeviceState s;
    s.external_queue_message_id = c.id;
    ASSERT_TRUE(s.queue_external(3, frame(3, 259), Instant{}));
    const auto& q = s.external_queue.queue.back().data;
    EXPECT_EQ(q.message_id, c.id);
    EXPECT_EQ(q.command, 259);
    EXPECT_EQ((std::array<std::uint8_t, 3>{q.data[5], q.data[6], q.data[7]}), c.bytes) << c.id;
    // Parsing the stamped bytes proves that the checksum was renewed after the id was written and
    // that the receiver recovers the same id.
    auto parsed = v1::parse_command(q.data.span());
    ASSERT_TRUE(parsed) << "checksum still holds";
    EXPECT_EQ(parsed->markers.message_id, c.id);
  }
  DeviceState s;
  // The last id before the 16-bit counter wraps. The frame takes 0xFFFF and the counter moves to
  // 1.
  s.external_queue_message_id = 0xFFFF;
  ASSERT_TRUE(s.queue_external(3, frame(3, 1), Instant{}));
  EXPECT_EQ(s.external_queue_message_id, 1) << "0 is skipped";
  s.reset();
  EXPECT_EQ(s.external_queue_message_id, 1) << "reset keeps the counter";
  EXPECT_FALSE(s.queue_external(3, Data{}, Instant{})) << "no header, nothing queued";
}

// A run of stale frames and frames for unknown devices never holds the line
// up: each call drops those before the first frame that may go out.
TEST(SerialState, DequeueDropsStaleAndUnknownFramesBeforeTheFirstGoodOne) {
  const Instant t0{std::chrono::seconds(100)};
  DeviceState s = with_device(3, t0);
  s.queue_external(3, frame(3, 1), t0);                      // stale at t0 + 1 s
  s.queue_external(9, frame(9, 2), t0 + milliseconds(900));  // unknown device
  s.queue_external(3, frame(3, 3), t0 + milliseconds(900));  // fresh
  s.queue_external(3, frame(3, 4), t0);                      // stale
  s.queue_external(3, frame(3, 5), t0, std::chrono::seconds(2));
  // Ages at this instant are 1500 ms for commands 1, 4 and 5, and 600 ms for 3. With the usual 1 s
  // limit only 3 is fresh; 5 lasts because it was queued with 2 s.
  const Instant now = t0 + milliseconds(1500);
  auto f = s.dequeue_external(now);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->command, 3);
  // Unlike the plain dequeue above, the full one also keeps the frame as pending with no attempts
  // counted yet, which is why reset later reports command 5.
  f = s.dequeue_external_full(now);
  ASSERT_TRUE(f) << "a 2 s freshness keeps it";
  EXPECT_EQ(f->command, 5);
  ASSERT_TRUE(s.external_pending);
  EXPECT_EQ(s.external_pending->attempts, 0);

  // What was dropped is kept for the lab's report, id assignments aside.
  s.queue_external(3, frame(3, v1::command_id::kIdAssignment), t0);
  s.queue_external(3, frame(3, 6), now);
  s.queue_external(4, frame(4, 9), now);
  s.drop_queued(4, DropKind::Missing);
  EXPECT_EQ(s.external_queue.queue.size(), 2u) << "one device's frames go, the others stay";
  // Command 6 is exactly 1000 ms old here and is already stale, so the limit itself is excluded.
  // The id assignment goes too, but leaves no record.
  EXPECT_FALSE(s.dequeue_external(now + milliseconds(1000)));
  s.queue_external(3, frame(3, 8), now);
  s.reset();
  std::vector<std::tuple<int, int, DropKind>> dropped;
  for (const auto& d : s.dropped) dropped.emplace_back(d.data.device_id, d.data.command, d.kind);
  // The order is that of dropping, not of queueing: 9 was removed by name before 6 went stale, and
  // the pending 5 precedes the queued 8 at reset.
  EXPECT_EQ(dropped, (std::vector<std::tuple<int, int, DropKind>>{{3, 1, DropKind::Stale},
                                                                  {9, 2, DropKind::NoSuchDevice},
                                                                  {3, 4, DropKind::Stale},
                                                                  {4, 9, DropKind::Missing},
                                                                  {3, 6, DropKind::Stale},
                                                                  {3, 5, DropKind::Reset},
                                                                  {3, 8, DropKind::Reset}}))
      << "the pending frame, then the queue";
}

// One report per device and reason in a second, the rest counted. A report
// names the frame's command, never its message id.
TEST(SerialState, DropReportsAreLimitedAndCountTheRest) {
  const Instant t0{std::chrono::seconds(100)};
  // Command 256 is fixed while the message ids vary, so the expected texts show that the ids play
  // no part in grouping or wording.
  const auto drop = [](std::uint8_t device, std::uint16_t message_id, DropKind kind, unsigned writes = 0) {
    return Dropped{{device, 256, message_id, Data{}}, kind, writes};
  };
  DropReports r;
  EXPECT_EQ(r.add(drop(30, 143, DropKind::Stale), t0), "device 30 command 256 not sent: stale");
  EXPECT_EQ(r.add(drop(30, 4, DropKind::Stale), t0 + milliseconds(100)), std::nullopt);
  // A different reason for the same device has its own second, so this is reported at once
  // although stale reports for device 30 are being held.
  EXPECT_EQ(r.add(drop(30, 5, DropKind::NoReply, 7), t0 + milliseconds(200)),
            "device 30 command 256 not sent: no reply after 7 attempts");
  EXPECT_EQ(r.add(drop(31, 6, DropKind::Stale), t0 + milliseconds(300)), "device 31 command 256 not sent: stale");
  EXPECT_EQ(r.add(drop(30, 7, DropKind::Stale), t0 + milliseconds(900)), std::nullopt);
  EXPECT_TRUE(r.flush(t0 + milliseconds(999)).empty());
  // The two held are those at 100 and 900 ms. The flush starts a new second at 1000 ms, so the
  // drop at 1500 ms is counted, not reported.
  EXPECT_EQ(r.flush(t0 + milliseconds(1000)), std::vector<std::string>{"device 30: 2 more commands not sent: stale"});
  EXPECT_EQ(r.add(drop(30, 8, DropKind::Stale), t0 + milliseconds(1500)), std::nullopt)
      << "a new second from the flush";
  // That second ended at 2000 ms, so this drop is reported itself and carries the one held at 1500
  // ms in its text. Nothing is left for the flush at 5000 ms.
  EXPECT_EQ(r.add(drop(30, 9, DropKind::Stale), t0 + milliseconds(2100)),
            "device 30 command 256 not sent: stale (1 more before it)");
  EXPECT_TRUE(r.flush(t0 + milliseconds(5000)).empty());

  // A missing device has a text of its own; a link that ends says every
  // count it holds.
  EXPECT_EQ(r.add(drop(32, 1, DropKind::Superseded), t0), "device 32 command 256 not sent: superseded");
  EXPECT_EQ(r.add(drop(32, 2, DropKind::Superseded), t0), std::nullopt);
  EXPECT_EQ(r.add(drop(33, 3, DropKind::Missing), t0), "device 33 is missing");
  EXPECT_EQ(r.add(drop(33, 4, DropKind::Missing), t0), std::nullopt);
  EXPECT_EQ(r.add(drop(33, 5, DropKind::Missing), t0), std::nullopt);
  // Ending the link does not wait for the second to pass, and it forgets the windows as well as
  // the counts: device 32 is reported again below at the same instant.
  EXPECT_EQ(r.flush_all(), (std::vector<std::string>{"device 32: 1 more command not sent: superseded",
                                                     "device 33: 2 more commands not sent: missing"}));
  EXPECT_TRUE(r.flush_all().empty());
  EXPECT_EQ(r.add(drop(32, 6, DropKind::Superseded), t0), "device 32 command 256 not sent: superseded")
      << "nothing held any more";

  // Reporters that share the lab's reports count one device and reason together.
  auto lab = std::make_shared<orv_app_lib::state::LabReports>();
  DropReports link(lab), manager(lab);
  EXPECT_EQ(link.add(drop(34, 1, DropKind::Missing), t0), "device 34 is missing");
  EXPECT_EQ(manager.add(drop(34, 2, DropKind::Missing), t0), std::nullopt);
  // A report made straight to the shared object under the same device and reason text joins the
  // count, so the manager's flush gives 2: its own drop and this one.
  EXPECT_EQ(lab->add(34, "missing", "device 34 is missing", t0), std::nullopt);
  EXPECT_EQ(manager.flush(t0 + milliseconds(1000)),
            std::vector<std::string>{"device 34: 2 more commands not sent: missing"});

  const std::pair<Dropped, const char*> reasons[] = {
      {drop(1, 1, DropKind::NoSuchDevice), "no such device"},
      {drop(1, 1, DropKind::Estop), "emergency stop"},
      {drop(1, 1, DropKind::Reset), "devices reset"},
      {drop(1, 1, DropKind::Superseded), "superseded"},
      {drop(1, 1, DropKind::Missing), "missing"},
      {drop(1, 1, DropKind::NoReply, 2), "no reply after 2 attempts"},
  };
  for (const auto& [d, text] : reasons) EXPECT_EQ(drop_reason(d), text);
}

// A device's commands fill its own share of the queue: then its oldest
// queued command gives way to the newest, as superseded, whatever another
// device holds; stops and emergency stops are never given up for room and
// take no room of the share.
TEST(SerialState, AFullShareGivesUpItsDevicesOldestCommand) {
  const Instant t0{std::chrono::seconds(100)};
  const auto n = DeviceState::kQueueBound;
  DeviceState s = with_device(3, t0);
  s.status[4] = s.status[3];
  // The flag is false here, so the emergency stop has to be spared by its command id; the next
  // call spares 257 through the flag.
  ASSERT_TRUE(s.queue_command(3, frame(3, v1::command_id::kEmergencyStop), t0, false));
  ASSERT_TRUE(s.queue_command(3, frame(3, 257), t0, true));
  for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(s.queue_command(3, frame(3, 256), t0, false));
  ASSERT_TRUE(s.queue_command(4, frame(4, 256), t0, false)) << "another device has room";
  EXPECT_TRUE(s.dropped.empty());
  // Indexes 0 and 1 hold the two stops, so index 2 is the oldest command that may be given up.
  const auto first_id = s.external_queue.queue[2].data.message_id;
  ASSERT_TRUE(s.queue_command(3, frame(3, 258), t0, false));
  ASSERT_TRUE(s.queue_command(3, frame(3, 259), t0, false));
  ASSERT_EQ(s.dropped.size(), 2u);
  EXPECT_EQ(s.dropped[0].kind, DropKind::Superseded);
  EXPECT_EQ(s.dropped[0].data.message_id, first_id) << "the oldest gives way";
  EXPECT_EQ(s.dropped[1].data.message_id, first_id + 1);
  EXPECT_FALSE(s.queue_command(3, Data{}, t0, false)) << "no header, nothing queued";

  std::vector<int> commands;
  std::uint16_t last_id = 0;
  for (auto f = s.dequeue_external(t0); f; f = s.dequeue_external(t0)) {
    if (f->device_id == 3) commands.push_back(f->command);
    EXPECT_GT(f->message_id, last_id) << "order kept";
    last_id = f->message_id;
  }
  // Of device 3's frames, two stops, n - 2 of command 256 and the two newest remain, n + 2 in all.
  // That puts 258 at index n and 259 at n + 1.
  ASSERT_EQ(commands.size(), n + 2);
  EXPECT_EQ(commands[0], v1::command_id::kEmergencyStop);
  EXPECT_EQ(commands[1], 257);
  EXPECT_EQ(commands[n], 258);
  EXPECT_EQ(commands[n + 1], 259) << "the newest is kept";
}

// A device is due 100 ms after its last status, and the result pairs its id with how far past that
// it is. At t0 + 100 ms, device 2, last heard at t0 - 80 ms, is 80 ms late and beats device 1 at
// 30 ms.
TEST(SerialState, StatusGoesToTheMostOverdueDeviceWithoutOutstandingRequest) {
  const Instant t0{std::chrono::seconds(100)};
  DeviceState s = with_device(1, t0);
  s.status[2] = s.status[1];
  s.status[1].last_status = t0 - milliseconds(30);  // due by 30 ms at t0 + 100
  s.status[2].last_status = t0 - milliseconds(80);  // due by 80 ms
  const Instant now = t0 + milliseconds(100);
  auto due = s.get_status_to_send(now);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->first, 2);
  EXPECT_EQ(due->second, milliseconds(80));

  // An unanswered request bars its device for 50 ms inclusive, so the less overdue device 1 gets
  // its turn; at 51 ms device 2 may be asked again.
  s.status[2].pending[6] = now - milliseconds(50);
  EXPECT_EQ(s.get_status_to_send(now)->first, 1) << "50 ms after the request it is still outstanding";
  s.status[2].pending[6] = now - milliseconds(51);
  EXPECT_EQ(s.get_status_to_send(now)->first, 2);

  s.status.erase(1);
  s.status[2].last_status = now;
  // The old request no longer bars device 2, so only the interval does: 99 ms is one short of 100.
  EXPECT_FALSE(s.get_status_to_send(now + milliseconds(99)));
}

// Needs round_trip on and last_transmit set by hand, since nothing is really written to a port
// here.
TEST(SerialState, ReceivingClearsTheRoundTripAndTimesTheFirstReply) {
  const Instant t0{std::chrono::seconds(100)};
  DeviceState s = with_device(3, t0);
  s.round_trip = true;
  s.queue_external(3, frame(3, 300), t0);
  auto f = s.dequeue_external_full(t0);
  ASSERT_TRUE(f);
  s.last_transmit = t0;
  s.status[3].pending[6] = t0;

  // The reply time is taken from the first frame received after a send, whether or not its id
  // matches. Taking it clears last_transmit, so the matching reply at 3 ms adds no second sample.
  s.receive(7, 300, static_cast<std::uint16_t>(f->message_id + 1), t0 + milliseconds(2));
  EXPECT_TRUE(s.external_pending) << "another id does not match";
  EXPECT_EQ(s.stats.held, 1u);
  EXPECT_EQ(s.stats.round_trip_durations[0], milliseconds(2));
  EXPECT_FALSE(s.last_transmit);

  s.receive(7, 300, f->message_id, t0 + milliseconds(3));
  EXPECT_FALSE(s.external_pending) << "the id matches whatever device answers";
  EXPECT_EQ(s.stats.held, 1u) << "only the first frame after a send is timed";

  // The pending map is keyed by command: this reply to command 6 removes that entry and moves
  // last_status, with no message id needed.
  s.receive(3, 6, 0, t0 + milliseconds(4));
  EXPECT_TRUE(s.status[3].pending.empty());
  EXPECT_EQ(s.status[3].last_status, t0 + milliseconds(4));
}

// The window lasts 60 ms, and times from before it move forward by that much: -1900 ms becomes
// -1840 ms relative to the opening. Device 2 was heard at +20 ms, and adding 60 would pass the
// close, so its times stop at the close.
TEST(SerialState, DiscoveryWindowTimeDoesNotCountTowardSilence) {
  const Instant opened{std::chrono::seconds(100)};
  const Instant closed = opened + milliseconds(60);
  DeviceState s = with_device(1, opened - milliseconds(1900));  // silent since before the window
  s.status[2] = s.status[1];
  s.status[2].last_data = opened + milliseconds(20);  // announced inside it
  s.status[2].last_status = opened + milliseconds(20);
  s.status[1].pending[6] = opened - milliseconds(10);
  s.mark_all_fresh(opened, closed);
  EXPECT_EQ(s.status[1].last_data, opened - milliseconds(1840));
  EXPECT_EQ(s.status[1].last_status, opened - milliseconds(1840));
  EXPECT_TRUE(s.status[1].pending.empty());
  EXPECT_EQ(s.status[2].last_data, closed);
  EXPECT_EQ(s.status[2].last_status, closed);
  // 1000 ms of silence outside the window: missing only once that has passed.
  EXPECT_FALSE(s.status[1].is_missing(opened - milliseconds(840)));
  // Counted from -1840 ms, silence is exactly 1000 ms at -840 and 1001 ms at -839. Only more than
  // the timeout makes a device missing.
  EXPECT_TRUE(s.status[1].is_missing(opened - milliseconds(839)));
}

// Deletion keeps the entry in the status map, so its random id still leads to device 3, while
// sending and polling skip it. Reset is what removes the entry.
TEST(SerialState, ADeletedDeviceIsNeitherPolledNorSentTo) {
  const Instant t0{std::chrono::seconds(100)};
  DeviceState s = with_device(3, t0);
  s.status[3].deleted = true;
  s.queue_external(3, frame(3, 1), t0);
  EXPECT_FALSE(s.serves(3));
  EXPECT_FALSE(s.dequeue_external(t0)) << "its frame is dropped";
  EXPECT_TRUE(s.external_queue.queue.empty());
  EXPECT_FALSE(s.get_status_to_send(t0 + milliseconds(500)));
  EXPECT_EQ(s.device_with_random_id(42), 3) << "its announcements stay known";
  s.reset();
  EXPECT_TRUE(s.status.empty());
}

// A second insert for the same device and command replaces the content but not the place: id 3
// comes out first, ahead of device 4, and id 1 is gone.
TEST(SerialState, InternalQueueKeepsOneFramePerKeyInFirstPlace) {
  UniqueQueue q;
  q.insert({3, 259, 1, frame(3, 259)});
  q.insert({4, 6, 2, frame(4, 6)});
  q.insert({3, 259, 3, frame(3, 259)});
  auto a = q.pop();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->message_id, 3);
  EXPECT_EQ(q.pop()->device_id, 4);
  EXPECT_FALSE(q.pop());
}

// Only the timeout and round_trip are changed from the defaults; the other values are what make
// yields for this path. The id counter starts at 1, in keeping with 0 being skipped on wrap.
TEST(SerialState, SettingsAndDefaults) {
  auto settings = common::system::SystemSettings::default_settings();
  settings.settings.devices.timeout_ms = 1500;
  settings.settings.devices.round_trip = true;
  auto s = DeviceState::make(settings, "/dev/ttyACM0");
  EXPECT_TRUE(s.shared_bus);
  EXPECT_TRUE(s.round_trip);
  EXPECT_EQ(s.round_trip_attempts, 5);
  EXPECT_EQ(s.transmit_interval, milliseconds(5));
  EXPECT_EQ(s.device_timeout, milliseconds(1500));
  EXPECT_EQ(s.external_queue_message_id, 1);
  EXPECT_EQ(s.transmit_phase, TransmitPhase::External);
}

}  // namespace
}  // namespace orv_bg::comm::serial::worker::state_test

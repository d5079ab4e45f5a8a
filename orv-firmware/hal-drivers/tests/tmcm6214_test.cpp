/*
 * Checks the TMCM6214 motor driver from single frames up to its send and reply loop. Messages such
 * as Start or Stop become groups of nine-byte commands, the loop hands these out one at a time,
 * and replies update the motors' state. The loop test depends on its order: setup commands drain
 * first, then polls fall due, and only then are queued groups and replies tried.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "hal_drivers/motor_control/tmc/tmcm6214.hpp"

namespace tmcm6214_test {

using namespace hal_drivers::motor_control::tmc::tmcm6214;
using Bytes = std::vector<uint8_t>;

namespace {
// Vectors make the comparison cover the length as well as the content.
Bytes bytes(const Tmcm6214Command& c) {
  auto a = c.to_bytes();
  return Bytes(a.begin(), a.end());
}
}  // namespace

TEST(Tmcm6214Frames, BigEndianValueAndEightBitSum) {
  // Independent vectors: struct.pack('>BBBBi', ...) + 8-bit sum.
  struct {
    Tmcm6214Command c;
    Bytes expected;
  } cases[] = {
      {Tmcm6214Command::make(cmd::ROR, 0, 0, 51200), {1, 1, 0, 0, 0x00, 0x00, 0xC8, 0x00, 0xCA}},
      {Tmcm6214Command::make(cmd::SAP, 5, 3, 500000), {1, 5, 5, 3, 0x00, 0x07, 0xA1, 0x20, 0xD6}},
      {Tmcm6214Command::make(cmd::MVP, 0, 2, -1228800), {1, 4, 0, 2, 0xFF, 0xED, 0x40, 0x00, 0x33}},
      {Tmcm6214Command::make(cmd::GAP, 1, 5, 0), {1, 6, 1, 5, 0, 0, 0, 0, 0x0D}},
  };
  // Every frame is checked both ways. For -1228800 the value bytes are FF ED 40 00; with 1, 4, 0
  // and 2 they add up to 0x233, of which 0x33 is kept.
  for (const auto& k : cases) {
    EXPECT_EQ(bytes(k.c), k.expected);
    EXPECT_EQ(*Tmcm6214Command::from_bytes(k.expected), k.c);
  }
  // A frame must be nine bytes long; eight here and ten below are refused before any checksum
  // matters.
  EXPECT_EQ(Tmcm6214Command::from_bytes(Bytes(8, 0)).error(), Error::BadCommand);

  Bytes reply{2, 1, 100, 6, 0x00, 0x01, 0x2C, 0x00, 0x00};
  // The last byte is still zero at this point and so adds nothing to the sum.
  reply[8] = checksum(reply);
  auto r = Tmcm6214Response::from_bytes(reply);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, 76800);
  EXPECT_EQ(r->command, 6);
  reply[8] ^= 1;
  EXPECT_EQ(Tmcm6214Response::from_bytes(reply).error(), Error::Checksum);
  EXPECT_EQ(Tmcm6214Response::from_bytes(Bytes(10, 0)).error(), Error::BadCommand);
}

TEST(Tmcm6214Speed, RpmToMicrostepsClampsAndTruncates) {
  // 60 rpm is one turn a second, 51200 microsteps; 24 rpm is 0.4 of that, 20480. Values outside 32
  // bits are clamped, since converting them directly is undefined, and NaN stops at 0.
  EXPECT_EQ(rpm_to_microsteps(60.0f), 51200);
  EXPECT_EQ(rpm_to_microsteps(24.0f), 20480);
  EXPECT_EQ(rpm_to_microsteps(std::nanf("")), 0);
  EXPECT_EQ(rpm_to_microsteps(1e9f), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(rpm_to_microsteps(-1e9f), std::numeric_limits<int32_t>::min());
}

TEST(Tmcm6214Messages, StartResetsBeforeEveryMoveAndOrdersPasses) {
  TMCM6214 t;
  Start s;
  s.items[0] = StartItem{Direction::Clockwise, std::nullopt, 60.0f, false, true};
  s.items[2] = StartItem{Direction::CounterClockwise, 1228800, 24.0f, true, true};
  auto group = t.handle_message(s);
  // Two layers are checked: whether handling succeeded, and whether the message produced any
  // commands.
  ASSERT_TRUE(group && *group);
  // Commands are grouped by pass and not by motor. Parameter 1, the one the position poll reads,
  // is zeroed for both motors first, then the finite motor gets its speed, and the moves come
  // last. Zeroing after a move had begun would shift its target. Counterclockwise turns 1228800
  // negative.
  std::vector<Tmcm6214Command> expected{
      Tmcm6214Command::make(cmd::SAP, 1, 0, 0), Tmcm6214Command::make(cmd::SAP, 1, 2, 0),
      Tmcm6214Command::make(cmd::SAP, 4, 2, 20480), Tmcm6214Command::make(cmd::ROR, 0, 0, 51200),
      Tmcm6214Command::make(cmd::MVP, 0, 2, -1228800)};
  EXPECT_EQ(std::vector<Tmcm6214Command>((**group).begin(), (**group).end()), expected);
  EXPECT_EQ(t.motors[2].target, -1228800);
  EXPECT_TRUE(t.motors[2].starting && t.motors[2].finite);

  // Change speed: finite -> SAP 4, continuous -> ROR by direction, stopped -> nothing.
  ChangeSpeed c;
  c.speeds[0] = 30.0f;
  c.speeds[1] = 30.0f;
  c.speeds[2] = int32_t{1000};
  auto cs = t.handle_message(c);
  std::vector<Tmcm6214Command> expected_cs{Tmcm6214Command::make(cmd::ROR, 0, 0, 25600),
                                           Tmcm6214Command::make(cmd::SAP, 4, 2, 1000)};
  EXPECT_EQ(std::vector<Tmcm6214Command>((**cs).begin(), (**cs).end()), expected_cs);

  Stop stop;
  stop.flags[4] = true;
  auto st = t.handle_message(stop);
  ASSERT_EQ((**st).size(), 1u);
  EXPECT_EQ((**st)[0], Tmcm6214Command::make(cmd::MST, 0, 4, 0));

  // Polling is a valid message with nothing to send, so the result succeeds but holds no group.
  auto none = t.handle_message(Poll{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(Tmcm6214Motor, StopNeedsTwoEqualPollsAfterStart) {
  TmcmMotor m;
  m.speed = 100;
  m.direction = 1;
  m.starting = true;
  // Position 0 equals the motor's initial position, so without the flag a motor that has only just
  // started would count as stopped.
  apply_position(m, 0, 5);  // first reply after the start only clears `starting`
  EXPECT_EQ(m.direction, 1);
  apply_position(m, 0, 6);
  EXPECT_EQ(m.direction, 0);
  EXPECT_EQ(m.speed, 0);
  EXPECT_EQ(m.last_ticks, 6u);

  TmcmMotor f;
  f.finite = true;
  f.target = 500;
  f.direction = 2;
  f.speed = 10;
  // Reaching the target ends a finite move on the first reply that reports it, with no second
  // equal poll.
  apply_position(f, 500, 0);  // target reached
  EXPECT_EQ(f.direction, 0);
}

TEST(Tmcm6214Loop, SetupRingPollsAndReplies) {
  TMCM6214 t;
  ASSERT_TRUE(t.init());
  auto first = t.dequeue_rs485(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->command, Tmcm6214Command::make(cmd::SAP, 5, 0, 500000));
  // Poll of motor 0 is due only strictly past 120000000.
  for (int i = 0; i < 29; ++i) ASSERT_TRUE(t.dequeue_rs485(120000000));
  EXPECT_FALSE(t.dequeue_rs485(120000000));
  auto poll = t.dequeue_rs485(120000001);
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->command, Tmcm6214Command::make(cmd::GAP, 1, 0, 0));

  // Stopping two motors gives one group of two commands, and only the second is marked as its end.
  ASSERT_TRUE(t.push_back_motor_command(Stop{{true, true, false, false, false, false}}));
  auto a = t.dequeue_rs485(120000002);
  auto b = t.dequeue_rs485(120000003);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->last_of_group);
  EXPECT_TRUE(b->last_of_group);

  Tmcm6214Response reply{2, 1, 100, cmd::GAP, 4096};
  // The returned value does not tell which motor it belongs to, so the reply is pushed along with
  // the poll it answers.
  ASSERT_TRUE(t.push_reply(poll->command, reply.to_bytes(), 7));
  auto status = t.events(8);
  ASSERT_TRUE(status.motors[0]);
  EXPECT_EQ(status.motors[0]->position, 4096);
  // Motor 1 has not been heard from, so its entry stays empty instead of showing a zero position.
  EXPECT_FALSE(status.motors[1]);
  EXPECT_EQ(status.poll_interval_ms, 200u);
  EXPECT_EQ(status.time, 8u);

  // After 63 pushes without a command the queue counts as full for a Stop, while another empty
  // push still succeeds.
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(t.push_back_motor_command(std::nullopt));
  EXPECT_EQ(t.push_back_motor_command(Stop{}).error(), Error::TxQueueFull);
  EXPECT_TRUE(t.push_back_motor_command(std::nullopt));

  // Eight zero bytes sum to 0, so a last byte of 1 cannot match.
  std::array<uint8_t, 9> bad{};
  bad[8] = 1;
  EXPECT_EQ(read_reply(bad).error(), Error::Checksum);
}

}  // namespace tmcm6214_test

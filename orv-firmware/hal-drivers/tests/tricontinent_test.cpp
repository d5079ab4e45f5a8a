/*
 * Checks the syringe pump's CAN identifiers, the choice of status queries, the position history
 * and the rescaling of increments. The query and history tests each drive one object through a
 * sequence, so every expected result depends on the calls before it. Rescaling is tested from a
 * table with a new input per case.
 */
#include "hal_drivers/pump/syringe/tricontinent.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tricontinent_test {

namespace cs = hal_drivers::pump::syringe::tricontinent::c_series;

namespace {
// Only the first len bytes are compared; what lies behind them in the fixed array is not part of
// the message.
std::vector<uint8_t> bytes(const cs::CanMessage& m) { return {m.data.begin(), m.data.begin() + m.len}; }
}  // namespace

TEST(TriContinent, Identifiers) {
  // The four parts sit side by side in the identifier: a counts 1024, b 128, node 8 and c 1. With
  // 7, 15 and 7 in the last three, all eleven bits are set.
  cs::CanMessage m;
  m.a = 1;
  m.b = 2;
  m.node = 5;
  m.c = 6;
  EXPECT_EQ(m.standard_id(), 1326);  // 1024 + 256 + 40 + 6
  m = {};
  m.a = 1;
  m.b = 7;
  m.node = 15;
  m.c = 7;
  EXPECT_EQ(m.standard_id(), 0x7ff);
  const uint8_t q[] = {0x31, 0x39};
  const auto s = cs::CanMessage::status_query(5, q);
  EXPECT_EQ(s.standard_id(), 302);  // 256 + 40 + 6
  EXPECT_EQ(bytes(s), (std::vector<uint8_t>{0x31, 0x39}));
}

TEST(TriContinent, QueriesTakeTurnsUntilTheirTriesRunOut) {
  cs::PumpQuery p;
  p.node = 3;
  // The first two windows end at 1100 and so are open at 1010; each sending then pushes its own
  // window further out.
  p.queries[0] = {100, 1000, 0};  // 0x33
  p.queries[1] = {100, 1000, 0};  // 0x31 0x39
  p.queries[2] = {0, 1000, 0};    // 0x34: its window is over
  using Q = std::vector<uint8_t>;
  // An idle 0x30 appears when the only query left is the one awaited. It clears awaited, so 0x31
  // 0x39 goes out again on the call after it, until its fifth sending.
  const std::vector<Q> expected = {
      {0x33}, {0x31, 0x39}, {0x33}, {0x31, 0x39}, {0x33}, {0x31, 0x39},  // 0x33 tried 3 times
      {0x30}, {0x31, 0x39}, {0x30}, {0x31, 0x39},                        // 0x31 0x39 tried 5 times
      {0x30}, {0x30},
  };
  uint64_t now = 1010;
  for (size_t i = 0; i < expected.size(); ++i, now += 1) {
    SCOPED_TRACE(i);
    const auto m = p.query(now);
    EXPECT_EQ(bytes(m), expected[i]);
    // The identifier is the same for each query, 286; only the data bytes tell them apart.
    EXPECT_EQ(m.standard_id(), 2 * 128 + 3 * 8 + 6);
    EXPECT_EQ(p.awaited.has_value(), expected[i] != Q{0x30});
  }
  EXPECT_EQ(p.queries[0].tries, 3);
  EXPECT_EQ(p.queries[1].tries, 5);
  EXPECT_EQ(p.queries[1].last_sent, 1019u);

  // The window ends at last sending + window; near the top of the clock it does not wrap.
  cs::PumpQuery w;
  w.queries[2] = {10, 50, 0};
  // Time 60 is tried before 59 because an idle answer leaves the send time alone. Sending at 59
  // first would move the window, and 60 would then lie inside it.
  EXPECT_EQ(bytes(w.query(60)), (Q{0x30}));
  EXPECT_EQ(bytes(w.query(59)), (Q{0x34}));
  EXPECT_EQ(w.awaited, cs::PumpQuery::Kind::Q34);
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  w = {};
  // The two numbers add up to 94 after wrapping, so comparing the clock with their sum would call
  // this window closed.
  w.queries[0] = {100, top - 5, 0};
  EXPECT_EQ(bytes(w.query(top)), (Q{0x33}));
}

TEST(TriContinent, PositionHistory) {
  cs::PumpStatus s;
  EXPECT_TRUE(s.last_position_matches_history(4));  // nothing recorded
  s.record_position(5);
  s.record_position(5);
  EXPECT_TRUE(s.last_position_matches_history(5));
  s.record_position(6);
  // The history is 5, 5, 6, and the older fives break the match.
  EXPECT_FALSE(s.last_position_matches_history(6));  // fewer than 4: all must match
  s.record_position(6);
  s.record_position(6);
  EXPECT_TRUE(s.last_position_matches_history(6));  // 5 recorded: the last three
  EXPECT_FALSE(s.last_position_matches_history(5));
  for (int i = 0; i < 8; ++i) s.record_position(i);
  s.record_position(8);
  s.record_position(8);  // the ring wraps
  // The newest three are 7, 8, 8; one more 8 pushes the 7 out of reach.
  EXPECT_FALSE(s.last_position_matches_history(8));
  s.record_position(8);
  EXPECT_TRUE(s.last_position_matches_history(8));
}

TEST(TriContinent, RescaleIncrements) {
  struct Case {
    uint8_t from, to, model;
    uint32_t in;
    double speed_in;
    uint32_t out;
    double speed_out;
  };
  const uint32_t max = std::numeric_limits<uint32_t>::max();
  // Going to or from 0 scales by 8, and 807 loses its remainder. Speed changes only when 2 is
  // involved, by 8 or, for model 2, by 16: 40 becomes 5 or 2.5. max / 4 times 8 is too large and
  // stays at max. Steps between 1 and 2, or with 3, change nothing.
  const Case cases[] = {
      {1, 0, 0, 800, 40.0, 100, 40.0},   {2, 0, 0, 807, 40.0, 100, 5.0},   {2, 0, 2, 800, 40.0, 100, 2.5},
      {0, 1, 0, 100, 40.0, 800, 40.0},   {0, 2, 0, 100, 40.0, 800, 320.0}, {0, 2, 2, 100, 40.0, 800, 640.0},
      {0, 1, 0, max / 4, 1.0, max, 1.0}, {1, 2, 0, 800, 40.0, 800, 40.0},  {2, 1, 0, 800, 40.0, 800, 40.0},
      {0, 0, 0, 800, 40.0, 800, 40.0},   {0, 3, 0, 800, 40.0, 800, 40.0},  {3, 0, 0, 800, 40.0, 800, 40.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.from) << " -> " << int(c.to) << " model " << int(c.model));
    cs::Input in;
    in.increments = {c.in, c.in, c.in, c.in};
    in.further = c.in;
    in.speed = c.speed_in;
    in.model = c.model;
    in.rescale_increments(c.from, c.to);
    for (uint32_t v : in.increments) EXPECT_EQ(v, c.out);
    EXPECT_EQ(in.further, c.out);
    EXPECT_DOUBLE_EQ(in.speed, c.speed_out);
  }
}

}  // namespace tricontinent_test

/*
 * Checks how a request budget shares a fixed number of places among connections. The first test
 * replays scripted calls on four shares of one budget and compares each answer, the callbacks run
 * by each step and the places held at the end. The second covers a share that is destroyed while
 * it waits.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "orv_bg/tcp/budget.hpp"

namespace budget_test {

namespace {

using orv_bg::tcp::budget::RequestBudget;

enum class Op { Take, HasRoom, Release, Leave };

// One call on connection `conn`: what take() or has_room() answer, and the
// connections woken by it (in order).
struct Step {
  // Must be one of A to D, the shares that each case joins.
  char conn;
  Op op;
  // Compared for Take and HasRoom only; Release and Leave have no answer.
  bool answer = false;
  std::string woken = "";
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  // Places still held after the last step, which shows up a place lost or returned twice.
  std::size_t held_after;
};

// Room for 3 in all and 2 per connection.
TEST(RequestBudget, SharesTotalAndTheOrderOfWaiting) {
  // In the second case the total is used up by A, A and B when B and then C queue. A's release
  // hands its place to B, so A is refused although it now has only one out, and it queues behind
  // C. B's later release therefore wakes C and not A.
  const std::vector<Case> cases = {
      {"a connection at its share waits for its own",
       {{'A', Op::Take, true},
        {'A', Op::Take, true},
        {'A', Op::Take, false},
        {'A', Op::HasRoom, false},
        {'B', Op::Take, true},
        {'A', Op::Release, false, "A"},
        {'A', Op::Take, true}},
       3},
      {"room freed goes to the longest waiting, a busy one cannot push ahead",
       {{'A', Op::Take, true},
        {'A', Op::Take, true},
        {'B', Op::Take, true},
        {'B', Op::Take, false},
        {'C', Op::HasRoom, false},
        {'C', Op::Take, false},
        {'A', Op::Release, false, "B"},
        {'A', Op::Take, false},
        {'C', Op::Take, false},
        {'B', Op::Take, true},
        {'B', Op::Release, false, "C"},
        {'C', Op::Take, true}},
       3},
      {"room handed to a connection that leaves goes on; its requests out keep theirs",
       {{'A', Op::Take, true},
        {'A', Op::Take, true},
        {'B', Op::Take, true},
        {'C', Op::Take, false},
        {'D', Op::Take, false},
        {'A', Op::Release, false, "C"},
        {'C', Op::Leave, false, "D"},
        {'D', Op::Take, true},
        {'B', Op::Leave},
        {'B', Op::Release},
        {'B', Op::Take, false}},
       2},
      {"has_room takes nothing; a grant waits for the take",
       {{'A', Op::HasRoom, true},
        {'A', Op::HasRoom, true},
        {'B', Op::Take, true},
        {'B', Op::Take, true},
        {'C', Op::Take, true},
        {'A', Op::HasRoom, false},
        {'C', Op::Release, false, "A"},
        {'A', Op::HasRoom, true},
        {'B', Op::Take, false},
        {'A', Op::Take, true}},
       3},
      {"a release with nothing out changes nothing",
       {{'A', Op::Release}, {'A', Op::Take, true}, {'A', Op::Release}, {'A', Op::Release}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = RequestBudget::make(3, 2);
    std::string woken;
    std::map<char, std::shared_ptr<RequestBudget::Share>> shares;
    // The callbacks write to woken by reference, so it is declared before shares and outlives
    // them. The name is captured by value because n changes with each round.
    for (char n : std::string("ABCD")) shares[n] = budget->join([&woken, n] { woken += n; });
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      auto& share = *shares.at(s.conn);
      // Cleared per step, so the comparison below also proves that a step expected to wake nobody
      // did not.
      woken.clear();
      switch (s.op) {
        case Op::Take: EXPECT_EQ(share.take(), s.answer) << "step " << i; break;
        case Op::HasRoom: EXPECT_EQ(share.has_room(), s.answer) << "step " << i; break;
        case Op::Release: share.release(); break;
        case Op::Leave: share.leave(); break;
      }
      EXPECT_EQ(woken, s.woken) << "step " << i;
    }
    EXPECT_EQ(budget->held(), c.held_after);
  }
}

// A share that goes without leaving hands its granted room on.
TEST(RequestBudget, ADroppedShareGivesBackWhatWasHandedToIt) {
  auto budget = RequestBudget::make(1, 1);
  auto a = budget->join([] {});
  int woken = 0;
  auto b = budget->join([&] { ++woken; });
  auto c = budget->join([&] { ++woken; });
  ASSERT_TRUE(a->take());
  EXPECT_FALSE(b->take());
  EXPECT_FALSE(c->take());
  // b is first in the queue but gone before the only place is freed. Both callbacks add to woken,
  // so the count of 1 together with c's successful take shows that the place went to c.
  b.reset();
  a->release();
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(c->take());
  EXPECT_EQ(budget->held(), 1u);
}

}  // namespace

}  // namespace budget_test

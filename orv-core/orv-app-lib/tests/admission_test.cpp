// The shared admission rule: who gets a place at a cap and whose place it
// is, over one level and two; the turns of waiting holders; a principal's
// share while others wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "orv_app_lib/server/admission.hpp"

namespace admission_test {

namespace {

using orv_app_lib::server::admission::Holder;
using orv_app_lib::server::admission::kKept;
using orv_app_lib::server::admission::Principal;
using orv_app_lib::server::admission::Shares;

struct Named : Holder {
  explicit Named(std::string n, std::int64_t r) : name(std::move(n)) { rank = r; }
  std::string name;
};

// "a" (one level) or "a/x" (an outer principal, then an inner one).
Principal principal_of(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return {text, ""};
  return {text.substr(0, slash), text.substr(slash + 1)};
}

// A holder: who, its rank, and its name in the outcome.
struct Held {
  std::string who;
  std::int64_t rank;
  std::string name;
};

// What an admission did: "refused", "admitted", or "took <name>".
std::string outcome(const Shares::Decision& d) {
  if (!d.admitted) return "refused";
  if (!d.taken) return "admitted";
  return "took " + static_cast<Named&>(*d.taken).name;
}

}  // namespace

TEST(Admission, WhoGetsAPlaceAndWhoseItIs) {
  struct Case {
    std::string what;
    Shares::Limits limits;
    std::vector<Held> holders;  // admitted in this order
    std::string newcomer;
    std::int64_t rank;  // the newcomer's own
    std::string outcome;
  };
  const Shares::Limits four{.total = 4};
  const std::vector<Held> x_then_y = {{"x/1", 1, "x1a"}, {"x/1", 2, "x1b"}, {"x/1", 3, "x1c"},
                                      {"x/2", 9, "x2a"}, {"y/1", 4, "y1a"}, {"y/1", 5, "y1b"}};
  const std::vector<Case> cases = {
      {"below the cap", four, {{"a", 1, "a1"}, {"b", 2, "b1"}}, "a", 3, "admitted"},
      {"holding nothing, from the one holding most, its highest rank",
       four,
       {{"a", 1, "a1"}, {"a", 3, "a3"}, {"a", 2, "a2"}, {"b", 4, "b1"}},
       "c",
       5,
       "took a3"},
      {"holding two fewer than the most",
       four,
       {{"a", 1, "a1"}, {"a", 2, "a2"}, {"a", 3, "a3"}, {"b", 4, "b1"}},
       "b",
       5,
       "took a3"},
      {"holding one fewer: the newest of its own is itself",
       four,
       {{"a", 1, "a1"}, {"a", 2, "a2"}, {"b", 3, "b1"}, {"b", 4, "b2"}},
       "b",
       5,
       "refused"},
      {"holding one fewer: its own idlest goes",
       four,
       {{"a", -1, "a1"}, {"a", -2, "a2"}, {"b", -3, "b1"}, {"b", -4, "b2"}},
       "b",
       -5,
       "took b1"},
      {"the one holding most gives its place",
       four,
       {{"a", 1, "a1"}, {"a", 2, "a2"}, {"a", 3, "a3"}, {"a", 4, "a4"}},
       "a",
       -9,
       "took a4"},
      {"holders kept are passed over",
       four,
       {{"a", kKept, "a1"}, {"a", kKept, "a2"}, {"a", kKept, "a3"}, {"b", 1, "b1"}},
       "c",
       5,
       "took b1"},
      {"all kept",
       four,
       {{"a", kKept, "a1"}, {"a", kKept, "a2"}, {"b", kKept, "b1"}, {"c", kKept, "c1"}},
       "d",
       5,
       "refused"},
      {"holding as many: the highest rank",
       four,
       {{"a", 1, "a1"}, {"a", 4, "a2"}, {"b", 2, "b1"}, {"b", 3, "b2"}},
       "c",
       5,
       "took a2"},
      {"an inner principal past its own cap", {.per_inner = 2}, {{"a", 1, "a1"}, {"a", 2, "a2"}}, "a", 3, "refused"},
      {"two levels: from the outer holding most, its inner holding most", {.total = 6}, x_then_y, "z/1", 10, "took x1c"},
      {"two levels: an outer below its share takes across", {.total = 6}, x_then_y, "y/2", 10, "took x1c"},
      {"two levels: an outer at its share takes from its own inner holding most",
       {.total = 6},
       {{"x/1", 1, "x1a"},
        {"x/1", 2, "x1b"},
        {"x/1", 3, "x1c"},
        {"y/1", 4, "y1a"},
        {"y/1", 5, "y1b"},
        {"y/2", 6, "y2a"}},
       "y/3",
       10,
       "took y1b"},
      {"two levels: at its own cap, from its own inner holding most",
       {.total = 10, .per_outer = 4},
       {{"x/1", 1, "x1a"}, {"x/1", 2, "x1b"}, {"x/2", 3, "x2a"}, {"x/2", 4, "x2b"}, {"y/1", 5, "y1a"}},
       "x/3",
       10,
       "took x2b"},
      {"two levels: at its own cap, one fewer than its inner holding most",
       {.total = 10, .per_outer = 4},
       {{"x/1", 1, "x1a"}, {"x/1", 2, "x1b"}, {"x/2", 3, "x2a"}, {"x/2", 4, "x2b"}},
       "x/2",
       10,
       "refused"},
  };
  for (const auto& c : cases) {
    Shares s(c.limits);
    for (const auto& h : c.holders)
      ASSERT_TRUE(s.admit(std::make_shared<Named>(h.name, h.rank), principal_of(h.who)).admitted) << c.what;
    const auto d = s.admit(std::make_shared<Named>("new", c.rank), principal_of(c.newcomer));
    EXPECT_EQ(outcome(d), c.outcome) << c.what;
    // A taken place passes on: the count stays, and the taken one is let go.
    EXPECT_EQ(s.held(), c.holders.size() + (d.admitted && !d.taken ? 1 : 0)) << c.what;
    if (d.taken) {
      EXPECT_FALSE(d.taken->held()) << c.what;
    }
  }
}

// Of principals holding as many, the one refused or given way last gives
// way first, whatever the ranks say, and a newcomer holding none among them.
TEST(Admission, AmongEqualHoldersTheOneStruckLastGivesWay) {
  Shares s({.total = 4, .per_inner = 2});
  for (const auto* who : {"a", "b", "c"}) ASSERT_TRUE(s.admit(std::make_shared<Named>(who, 1), {who, ""}).admitted);
  ASSERT_TRUE(s.admit(std::make_shared<Named>("b2", 2), {"b", ""}).admitted);
  ASSERT_FALSE(s.admit(std::make_shared<Named>("b3", 3), {"b", ""}).admitted);  // past its own two
  EXPECT_EQ(outcome(s.admit(std::make_shared<Named>("d", 4), {"d", ""})), "took b2");
  // All hold one now; "b" gave way last, though "d" ranks highest.
  EXPECT_EQ(outcome(s.admit(std::make_shared<Named>("e", 5), {"e", ""})), "took b");
  EXPECT_EQ(outcome(s.admit(std::make_shared<Named>("f", 6), {"f", ""})), "took e");
  // "e", holding none, gave way after every holder: it gives way again.
  EXPECT_EQ(outcome(s.admit(std::make_shared<Named>("e2", 7), {"e", ""})), "refused");
  // "g" never did: it takes the place of the highest rank.
  EXPECT_EQ(outcome(s.admit(std::make_shared<Named>("g", 8), {"g", ""})), "took f");
}

// Principals asking one after another in turn: a principal holding none
// always gets a place, and once they are all asking each holds its share
// (the cap over the principals asking), give or take the one place that
// cannot be shared.
TEST(Admission, NoPrincipalHoldsMoreThanItsShareWhileOthersWait) {
  struct Case {
    std::string what;
    std::size_t total;
    std::vector<std::string> askers;  // in the order they begin to ask
    std::size_t most;                 // what the one holding most holds at the end
  };
  const std::vector<Case> cases = {
      {"three over twelve", 12, {"a", "b", "c"}, 4},
      {"one alone first, then two more", 12, {"a", "a", "a", "b", "c"}, 4},
      {"three over ten", 10, {"a", "b", "c"}, 4},
      {"more principals than places", 2, {"a", "b", "c"}, 1},
  };
  for (const auto& c : cases) {
    Shares s({.total = c.total});
    std::int64_t rank = 0;
    // Each asks 20 times, in turn with those that have begun.
    for (std::size_t begun = 1; begun <= c.askers.size(); ++begun)
      for (int round = 0; round < 20; ++round)
        for (std::size_t i = 0; i < begun; ++i) {
          const auto& who = c.askers[i];
          const bool held_none = s.held(who) == 0;
          const auto d = s.admit(std::make_shared<Named>(who, ++rank), {who, ""});
          if (held_none) {
            EXPECT_TRUE(d.admitted) << c.what << ": " << who;
          }
        }
    std::size_t most = 0, least = c.total;
    for (const auto& who : c.askers) {
      most = std::max(most, s.held(who));
      least = std::min(least, s.held(who));
    }
    EXPECT_EQ(s.held(), c.total) << c.what;
    EXPECT_EQ(most, c.most) << c.what;
    EXPECT_LE(most - least, 1u) << c.what;
  }
}

// Waiting holders take turns: the principal running fewest first, then the
// one whose turn is oldest; within one, in order of admission. One removed
// before its turn never has one.
TEST(Admission, WaitingHoldersTakeTurns) {
  Shares s({.total = 64});
  std::vector<std::shared_ptr<Named>> all;
  const auto add = [&](const std::string& who, const std::string& name) {
    all.push_back(std::make_shared<Named>(name, 1));
    EXPECT_TRUE(s.admit(all.back(), principal_of(who), true).admitted);
    return all.back();
  };
  add("a", "a1");
  add("a", "a2");
  add("a", "a3");
  add("b", "b1");
  auto gone = add("c", "c1");
  add("d/1", "d11");
  add("d/2", "d21");
  add("d/1", "d12");
  s.remove(*gone);
  std::vector<std::string> order;
  // The first two keep running: their principals run one each.
  for (int i = 0; i < 2; ++i) order.push_back(static_cast<Named&>(*s.next()).name);
  for (auto h = s.next(); h; h = s.next()) {
    order.push_back(static_cast<Named&>(*h).name);
    s.remove(*h);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "d11", "d21", "d12", "a2", "a3"}));
  EXPECT_EQ(s.held(), 2u);
}

// A principal that held nothing between its requests comes back with its
// last turn: served long ago, it goes before those served since; one never
// served counts from its arrival.
TEST(Admission, APrincipalThatComesBackKeepsItsLastTurn) {
  Shares s({.total = 64});
  const auto serve = [&](const std::string& who) {
    auto h = std::make_shared<Named>(who, 1);
    EXPECT_TRUE(s.admit(h, {who, ""}, true).admitted);
    EXPECT_EQ(s.next(), h);
    s.remove(*h);
  };
  serve("old");
  serve("x");
  serve("y");
  std::vector<std::shared_ptr<Named>> waiting;
  for (const auto* who : {"y", "x", "new", "old"}) {
    waiting.push_back(std::make_shared<Named>(who, 1));
    EXPECT_TRUE(s.admit(waiting.back(), {who, ""}, true).admitted);
  }
  std::vector<std::string> order;
  for (auto h = s.next(); h; h = s.next()) {
    order.push_back(static_cast<Named&>(*h).name);
    s.remove(*h);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"old", "x", "y", "new"}));
}

// A flood: 240 principals over 64 waiting places, each asking again at once
// when refused or given way, one served every 50 asks. A principal that asks
// now and then is served every time: the asks that keep being refused do
// not push it out.
TEST(Admission, AmidAFloodOfRefusedAsksAnOccasionalAskIsServed) {
  Shares s({.total = 64, .per_inner = 2});
  std::int64_t rank = 0;
  std::deque<std::string> asking;  // refused or given way: asking again
  for (int i = 0; i < 240; ++i) asking.push_back("f" + std::to_string(i));
  std::shared_ptr<Named> occasional;
  int asked = 0, served = 0;
  const auto ask = [&](const std::string& who) {
    auto h = std::make_shared<Named>(who, ++rank);
    const auto d = s.admit(h, {who, ""}, true);
    if (d.taken) {
      if (d.taken == occasional)
        occasional.reset();
      else
        asking.push_back(static_cast<Named&>(*d.taken).name);
    }
    if (!d.admitted && who != "o") asking.push_back(who);
    return d.admitted ? h : nullptr;
  };
  for (int step = 0; step < 200000; ++step) {
    if (step % 50 == 0) {
      if (auto h = s.next()) {
        s.remove(*h);
        if (h == occasional) {
          ++served;
          occasional.reset();
        } else {
          ask(static_cast<Named&>(*h).name);  // served: it asks again
        }
      }
    }
    if (step % 15000 == 0 && step >= 50000) {
      ++asked;
      occasional = ask("o");
    }
    if (!asking.empty()) {
      const auto who = asking.front();
      asking.pop_front();
      ask(who);
    }
  }
  EXPECT_EQ(asked, 10);
  EXPECT_EQ(served, asked);
}

// A holder filed under another principal counts there from then on.
TEST(Admission, AMovedHolderCountsForItsNewPrincipal) {
  Shares s({.total = 2});
  auto h = std::make_shared<Named>("h", 1);
  ASSERT_TRUE(s.admit(h, {"a", "1"}).admitted);
  ASSERT_TRUE(s.admit(std::make_shared<Named>("b", 2), {"b", ""}).admitted);
  s.move(*h, {"b", "2"});
  EXPECT_EQ(s.held("a"), 0u);
  EXPECT_EQ(s.held("b"), 2u);
  EXPECT_EQ(s.held(Principal{"b", "2"}), 1u);
  EXPECT_EQ(s.outers(), std::vector<std::string>{"b"});
  // "a" holds nothing now: it takes from "b".
  EXPECT_EQ(outcome(s.admit(std::make_shared<Named>("a", 3), {"a", ""})), "took b");
}

}  // namespace admission_test

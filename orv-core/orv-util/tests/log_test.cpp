/*
 * Tests the named loggers, their levels and the limit on repeated lines from one source. Most
 * tests hold a Capture, which sends the default logger to a string; it must exist before the
 * loggers under test are made, since they take over the default sinks. The limiting tests then
 * count how often a text occurs in the captured output.
 */
#include "orv_util/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

ORV_LOG_TARGET("orv_util::log_test");

namespace log_test {

namespace {

// Replaces the default logger with one writing "<level> <target> <text>" lines.
struct Capture {
  std::ostringstream out;
  // Initialised before the constructor body runs, so it holds the logger that the body replaces.
  std::shared_ptr<spdlog::logger> saved = spdlog::default_logger();
  Capture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", sink));
    spdlog::set_pattern("%l %n %v");
    spdlog::set_level(spdlog::level::info);
  }
  ~Capture() {
    // Loggers made during the test write to out, which is about to be destroyed, so they are
    // unregistered before the former default returns.
    spdlog::drop_all();
    spdlog::set_default_logger(saved);
  }
};

}  // namespace

TEST(Log, OneLoggerPerTargetOnTheDefaultSinks) {
  Capture c;
  auto a = orv_util::log::logger("orv_util::a");
  EXPECT_EQ(a, orv_util::log::logger("orv_util::a"));
  EXPECT_NE(a, orv_util::log::logger("orv_util::b"));
  a->info("one");
  // Dropped, as Capture sets the level to info.
  a->debug("hidden");
  orv_util::log::logger("orv_util::b")->error("two");
  EXPECT_EQ(c.out.str(), "info orv_util::a one\nerror orv_util::b two\n");
}

// No Capture here: it drops every logger, and the file's logger is kept for good.
TEST(Log, FileLoggerCarriesTheFileTarget) { EXPECT_EQ(ORV_LOG->name(), "orv_util::log_test"); }

TEST(Log, ConcurrentFirstUseGivesOneLogger) {
  Capture c;
  std::vector<std::shared_ptr<spdlog::logger>> got(8);
  std::vector<std::thread> threads;
  // Each thread writes to its own slot of a vector that no longer grows, so the slots need no
  // lock.
  for (auto& g : got) threads.emplace_back([&g] { g = orv_util::log::logger("orv_util::race"); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(Log, LoggerRegisteredElsewhereIsKept) {
  Capture c;
  std::ostringstream own;
  auto mine = std::make_shared<spdlog::logger>("orv_util::own", std::make_shared<spdlog::sinks::ostream_sink_mt>(own));
  spdlog::register_logger(mine);
  // A logger that is already registered under the name is returned, not replaced by one on the
  // default sinks.
  EXPECT_EQ(orv_util::log::logger("orv_util::own"), mine);
}

TEST(Log, ConsoleLevelsFromEnvironment) {
  Capture c;
  struct Case {
    const char* env;  // nullptr: unset
    spdlog::level::level_enum existing, later, special;
  };
  using L = spdlog::level::level_enum;
  const Case cases[] = {
      {nullptr, L::err, L::err, L::err},
      {"debug", L::debug, L::debug, L::debug},
      {"warn,orv_util::special=trace", L::warn, L::warn, L::trace},
  };
  // The logger named existing outlives the rounds and must have its level changed by init_console.
  // The other two are dropped, so they are created after the call and must pick up their levels
  // then.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.env ? k.env : "(unset)");
    if (k.env)
      ::setenv("SPDLOG_LEVEL", k.env, 1);
    else
      ::unsetenv("SPDLOG_LEVEL");
    spdlog::drop("orv_util::later");
    spdlog::drop("orv_util::special");
    auto existing = orv_util::log::logger("orv_util::existing");
    orv_util::log::init_console();
    EXPECT_EQ(existing->level(), k.existing);
    EXPECT_EQ(orv_util::log::logger("orv_util::later")->level(), k.later);
    EXPECT_EQ(orv_util::log::logger("orv_util::special")->level(), k.special);
    // The default logger follows the general level, not the one set for a single target.
    EXPECT_EQ(spdlog::default_logger()->level(), k.existing);
  }
  ::unsetenv("SPDLOG_LEVEL");
}

TEST(Log, LinesFromOneSourceAreLimited) {
  Capture c;
  auto l = orv_util::log::logger("orv_util::limited");
  // The two messages are counted apart although logger and source are the same: of 50 lines each,
  // ten pass.
  for (int i = 0; i < 50; ++i) {
    orv_util::log::from_source(*l, spdlog::level::err, "peer 1", "bad frame {}", i);
    orv_util::log::from_source(*l, spdlog::level::err, "peer 1", "other site {}", i);
  }
  orv_util::log::from_source(*l, spdlog::level::err, "peer 2", "bad frame {}", 0);
  orv_util::log::from_source(*l, spdlog::level::debug, "peer 3", "bad frame {}", 0);
  const auto out = c.out.str();
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto p = out.find(what); p != std::string::npos; p = out.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("error orv_util::limited bad frame "), 11u);  // ten of peer 1, one of peer 2
  EXPECT_EQ(count("other site "), 10u);
  // The eleventh line is the first left out and is reported at once, hence the count of 1. The
  // other 39 wait for the next report, and the two messages give one such line each.
  EXPECT_EQ(count("error orv_util::limited 1 similar lines from peer 1 left out"), 2u);
  // The line of peer 3 is at debug level, below the info level of the logger.
  EXPECT_EQ(count("peer 3"), 0u);
}

// Lines logged below the code that knows their source take it from the
// innermost scope of the thread; outside every scope they are all written.
TEST(Log, CausedLinesAreLimitedByTheSourceInScope) {
  Capture c;
  auto l = orv_util::log::logger("orv_util::caused");
  for (int i = 0; i < 30; ++i) orv_util::log::caused(*l, spdlog::level::err, "outside {}", i);
  {
    const orv_util::log::SourceScope outer("10.0.0.1");
    {
      const orv_util::log::SourceScope inner("10.0.0.2");
      // Scopes nest: the inner source hides the outer one until its block ends.
      EXPECT_EQ(orv_util::log::current_source(), "10.0.0.2");
    }
    EXPECT_EQ(orv_util::log::current_source(), "10.0.0.1");
    for (int i = 0; i < 30; ++i) orv_util::log::caused(*l, spdlog::level::err, "within {}", i);
    // The source belongs to the thread, so a new thread starts without one even while a scope is
    // open here.
    std::thread([&] { EXPECT_EQ(orv_util::log::current_source(), ""); }).join();
  }
  EXPECT_EQ(orv_util::log::current_source(), "");
  const auto out = c.out.str();
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto p = out.find(what); p != std::string::npos; p = out.find(what, p + 1)) ++n;
    return n;
  };
  // Without a source there is nothing to count by, so the 30 lines are written in full; the 30
  // inside the scope share one source and stop at ten.
  EXPECT_EQ(count("outside "), 30u);
  EXPECT_EQ(count("within "), 10u);
}

}  // namespace log_test

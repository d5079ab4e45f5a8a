/*
 * Tests that a failed ORV_CHECK and an ORV_PANIC end the process with a fatal line, and that
 * LogEscaped writes one error line per exception.
 */
#include "orv_util/check.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <stdexcept>

namespace check_test {

TEST(Check, FailedCheckAndPanicAbortWithTheirText) {
  int calls = 0;
  ORV_CHECK(++calls == 1, "not reached");  // the condition is evaluated once
  EXPECT_EQ(calls, 1);
  // EXPECT_DEATH runs the statement in a child process, so the test itself goes on. The text is a
  // regular expression, hence the escaped parentheses.
  EXPECT_DEATH(ORV_CHECK(calls == 2, "secure random generator failed"),
               "fatal: secure random generator failed \\(.*check_test.cpp:[0-9]+\\)");
  EXPECT_DEATH(ORV_PANIC("broken"), "fatal: broken \\(");
}

TEST(Check, EscapedExceptionsAreLoggedAtErrorLevel) {
  std::ostringstream out;
  auto log = std::make_shared<spdlog::logger>("orv_util::task", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  log->set_pattern("%l %n %v");
  const orv_util::LogEscaped escaped(log, "reader");
  escaped(nullptr);  // ended normally: nothing written
  escaped(std::make_exception_ptr(std::runtime_error("socket gone")));
  // An int is no std::exception and has no what(), so a fixed text stands in.
  escaped(std::make_exception_ptr(42));
  EXPECT_EQ(out.str(),
            "error orv_util::task reader: unexpected exception: socket gone\n"
            "error orv_util::task reader: unexpected exception: unknown exception\n");
}

}  // namespace check_test

#pragma once
// The lines a named logger writes while a LogCapture lives, at the level set
// for the capture; when it goes the level is restored. Its sink joins one
// shared by every logger, so it can come and go while other threads log.
//
//   orv_test::LogCapture log("orv_db", spdlog::level::warn);
//   run();
//   EXPECT_EQ(log.text(), "warning Error creating index: ...\n");
//
// Target "" is the default logger, whose lines carry no target.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace orv_test {

class LogCapture {
 public:
  explicit LogCapture(std::string_view target, spdlog::level::level_enum level = spdlog::level::info,
                      const std::string& pattern = "%l %v");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, one line per message.
  std::string text() const;
  std::vector<std::string> lines() const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum saved_level_;
};

}  // namespace orv_test

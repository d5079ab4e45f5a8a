#pragma once
// Fatal conditions: a broken invariant or a missing system facility the
// process cannot go on without (no secure random bytes, ...). ORV_PANIC writes
// "fatal: <what> (<file>:<line>)" to standard error, flushes the logs and
// aborts; ORV_CHECK does so when its condition is false. Anything a caller can
// handle is a Result instead.

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace orv_util {

[[noreturn]] void panic(std::string_view what, const char* file, int line);

// Completion handler for detached coroutines: an exception that escaped the
// task is logged at error level as "<task>: unexpected exception: <what>".
class LogEscaped {
 public:
  LogEscaped(std::shared_ptr<spdlog::logger> log, std::string task) : log_(std::move(log)), task_(std::move(task)) {}
  void operator()(const std::exception_ptr& e) const;

 private:
  std::shared_ptr<spdlog::logger> log_;
  std::string task_;
};

}  // namespace orv_util

#define ORV_PANIC(what) ::orv_util::panic((what), __FILE__, __LINE__)
#define ORV_CHECK(cond, what)                        \
  do {                                               \
    if (!(cond)) [[unlikely]]                        \
      ::orv_util::panic((what), __FILE__, __LINE__); \
  } while (0)

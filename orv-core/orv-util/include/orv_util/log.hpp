#pragma once
// Named loggers: the name (the log target) is the module path of the code that logs.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/logger.h>

namespace orv_util::log {

// The logger registered under `target`, created on first use with the default
// logger's sinks and the level configured for the target (else the global one).
// Thread-safe; a logger registered under that name beforehand is returned as is.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Console logging with timestamps. Levels come from SPDLOG_LEVEL ("info",
// "orv_db=debug,warn", ...); without it only errors are written.
void init_console();

// Whether a line caused by outside input may be written: at most 10 lines a
// second per source and call site (the format text stands for the site).
// `left_out` counts the lines of that pair left out since it was last said.
struct Admitted {
  bool write;
  unsigned long long left_out;
};
Admitted admit_from_source(std::string_view source, std::string_view site);

// Logs a line caused by outside input (a recipe connection, a serial port, a
// WebSocket session, a client address): past 10 lines a second from one
// source at one call site, one line a second says how many were left out.
template <class... Args>
void from_source(spdlog::logger& l, spdlog::level::level_enum level, std::string_view source,
                 spdlog::format_string_t<Args...> fmt, Args&&... args) {
  if (!l.should_log(level)) return;
  const fmt::string_view site = fmt;
  auto a = admit_from_source(source, std::string_view(site.data(), site.size()));
  if (a.left_out > 0) l.log(level, "{} similar lines from {} left out", a.left_out, source);
  if (a.write) l.log(level, fmt, std::forward<Args>(args)...);
}

// The outside source of what this thread does now (the address of the
// client whose request it serves), for lines logged below the code that
// knows it. Scopes nest; one must not outlive a suspension of the work.
class SourceScope {
 public:
  explicit SourceScope(std::string_view source);
  ~SourceScope();
  SourceScope(const SourceScope&) = delete;
  SourceScope& operator=(const SourceScope&) = delete;

 private:
  std::string source_;
  const std::string* outer_;
};
// The innermost scope's source; empty outside every scope.
std::string_view current_source();

// A line that outside input can cause through the work of this thread:
// limited as from_source() under the current source, else written as is.
template <class... Args>
void caused(spdlog::logger& l, spdlog::level::level_enum level, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  if (const auto source = current_source(); !source.empty())
    from_source(l, level, source, fmt, std::forward<Args>(args)...);
  else
    l.log(level, fmt, std::forward<Args>(args)...);
}

}  // namespace orv_util::log

// The logger of one source file. After its includes a file names its target once,
//   ORV_LOG_TARGET("orv_db");
// and logs through it: `ORV_LOG->info("Created index {}", name)`. A line with
// another target names it at the call: `orv_util::log::logger("orv_bg")->error(...)`.
// Headers do not use ORV_LOG: it is the including file's logger.
//
// A batched build compiles several files as one translation unit; CMake gives
// each file its own ORV_UNITY_ID, so each file's logger has its own namespace.
#ifndef ORV_UNITY_ID
#define ORV_UNITY_ID orv_file
#endif

#define ORV_LOG_TARGET(target)                                                        \
  namespace {                                                                         \
  namespace ORV_UNITY_ID {                                                            \
  [[maybe_unused]] const std::shared_ptr<spdlog::logger>& file_logger() {             \
    static const std::shared_ptr<spdlog::logger> l = ::orv_util::log::logger(target); \
    return l;                                                                         \
  }                                                                                   \
  }                                                                                   \
  }                                                                                   \
  static_assert(true, "")

#define ORV_LOG (ORV_UNITY_ID::file_logger())

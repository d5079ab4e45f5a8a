#pragma once
// Named loggers: the name (the log target) is the module path of the code that logs.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace orv_util::log {

// The logger registered under `target`, created on first use with the default
// logger's sinks and the level configured for the target (else the global one).
// Thread-safe; a logger registered under that name beforehand is returned as is.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Console logging with timestamps. Levels come from SPDLOG_LEVEL ("info",
// "orv_db=debug,warn", ...); without it only errors are written.
void init_console();

}  // namespace orv_util::log

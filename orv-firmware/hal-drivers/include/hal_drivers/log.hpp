#pragma once
// Named console loggers; the name is the module path of the code that logs.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace hal_drivers::log {

// Returns the logger registered under `target`, creating it on first use.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace hal_drivers::log

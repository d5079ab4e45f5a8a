#pragma once
// Loggers of this package, named by the module path of their source.

#include <memory>
#include <spdlog/spdlog.h>

namespace common::detail {

// Target "common::system": shares the sinks and level of the default logger.
std::shared_ptr<spdlog::logger> settings_log();

}  // namespace common::detail

#pragma once
// JSON view and diagnostic text of the settings record; both show the
// session-cookie key only as "XXXXXXXX".

#include <string>

#include "common/json/record.hpp"
#include "common/system/system_settings.hpp"

namespace common::system {

// All five keys in order, unset values as null.
common::json::Json to_json(const SystemSettings& settings);

// "SystemSettings { root: None, servers: Servers { ... }, ... }"
std::string debug(const SystemSettings& settings);

}  // namespace common::system

#pragma once
// The web error of an error met in another package.

#include "common/error/error.hpp"
#include "common/json/error.hpp"
#include "orv_app_lib/error.hpp"
#include "orv_events/error.hpp"
#include "orv_types/connection/connection.hpp"
#include "orv_types/container/container.hpp"
#include "orv_types/error.hpp"
#include "orv_util/unescape.hpp"

namespace orv_app_lib::error {

Error to_error(const common::error::Error& e);               // Common
Error to_error(const orv_events::error::Error& e);           // OrvEvents
Error to_error(orv_types::container::error::Error e);        // OrvContainers
Error to_error(orv_types::connection::error::Error e);       // OrvTypes
Error to_error(const orv_types::error::Error& e);            // OrvTypes
Error to_error(const common::json::Error& e);                // Json
Error to_error(const orv_util::unescape::UnescapeError& e);  // Unescape

}  // namespace orv_app_lib::error

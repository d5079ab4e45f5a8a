#pragma once
// Reading back the JSON forms the registry and the creation answer are
// written in: the registry as {"<id>": controller}, the answer as
// {"controllers": {"<id>": controller}}.

#include "common/json/json.hpp"
#include "orv_types/pid/list.hpp"

namespace orv_types::pid {

// A new registry holding the controllers of `v` under their ids.
common::json::Result<PidControllerList> list_from_json(const common::json::Json& v);
common::json::Result<CreatedPidControllersMessage> created_from_json(const common::json::Json& v);

}  // namespace orv_types::pid

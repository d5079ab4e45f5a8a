#pragma once
// Stored layouts and their list row.

#include "orv_entity/layout_table.hpp"

namespace orv_entity::layout {

// The document columns alone: id, name, description, timestamp, public, user_id.
using ModelSmall = DocumentColumns;

}  // namespace orv_entity::layout

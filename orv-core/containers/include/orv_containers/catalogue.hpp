#pragma once
// The labware catalogue: containers made from kind names, updates from JSON
// and the tag registry entries of the three kinds.

#include <optional>
#include <string>
#include <string_view>

#include "common/json/record.hpp"
#include "orv_types/container/container.hpp"
#include "orv_types/container/list.hpp"
#include "orv_util/result.hpp"

namespace orv_containers {

// Enters "Glassware", "Filter" and "Union" in the container tag registry.
void register_types();

// A new container of the catalogue's kind name (exact match), or none.
std::optional<orv_types::container::ContainerObj> create_container(std::string_view kind);

// Writes one edited container's JSON into the registered container it names.
orv_util::Status<orv_types::container::error::Error> json_to_update_data(
    const common::json::Json& payload, std::optional<orv_types::container::ContainerList> containers);

using orv_types::container::get_container_type_from_payload;

}  // namespace orv_containers

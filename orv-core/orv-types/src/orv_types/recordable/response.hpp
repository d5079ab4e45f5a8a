#pragma once
// Recorded values batched for clients: user parameters under "u", device
// values under "d".

#include <cstdint>
#include <map>
#include <vector>

#include "common/json/json.hpp"
#include "orv_param/param.hpp"

namespace orv_types::recordable::response {

struct RecordablesUpdatedPayload {
  std::vector<orv_param::Param> u;
  std::vector<std::map<std::uint8_t, common::json::Json>> d;

  // Empties both lists, keeping their storage.
  void clear() {
    u.clear();
    d.clear();
  }
};

}  // namespace orv_types::recordable::response

template <>
struct common::json::Record<orv_types::recordable::response::RecordablesUpdatedPayload> {
  using T = orv_types::recordable::response::RecordablesUpdatedPayload;
  static constexpr std::string_view name = "RecordablesUpdatedPayload";
  static constexpr auto fields = std::make_tuple(field("u", &T::u), field("d", &T::d));
};

#pragma once
// Recorded values into a user's stored parameter series.

#include <cstdint>
#include <vector>

#include "orv_events/events.hpp"
#include "orv_param/param.hpp"

namespace orv_bg::device_hal::recordables {

// Each object entry of `m.data` under the lock, its fields in ascending name
// order: a [timestamp, value] sample goes into the field's series of the
// entry's device (replacing a value at the same timestamp); a new field name
// gets a series even when its sample is invalid. Returns how many entries
// were not objects.
std::size_t store_device_values(const orv_param::StoredDeviceParamsList& list,
                                const orv_events::events::messages::DeviceRecordableUpdatedMessage& m);

// Every parameter under one lock, at its own timestamp or else at `now`.
void store_user_values(const orv_param::StoredParamsList& list, const std::vector<orv_param::Param>& data,
                       std::int64_t now);

}  // namespace orv_bg::device_hal::recordables

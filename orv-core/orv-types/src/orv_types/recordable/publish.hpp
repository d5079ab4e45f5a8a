#pragma once
// Announcing a device's newly recorded values on the event bus.

#include "common/device/device_base.hpp"
#include "orv_events/events.hpp"
#include "orv_types/recordable/types.hpp"

namespace orv_types::recordable {

// When the stream holds data, sends DeviceRecordableUpdated {base's user and
// id, {id: stream JSON}}. Conversion and send failures are logged, never
// returned. Never waits for receivers.
// The stream's samples as one entry under the device's id, appended to
// `into`; nothing when the stream holds none.
void collect_recordable_from_stream(const types::RecordableStream& stream, const common::device::DeviceBase& base,
                                    orv_events::events::messages::RecordedValues& into);

void update_recordable_from_stream(const types::RecordableStream& stream, const common::device::DeviceBase& base,
                                   const orv_events::events::Sender& sender);

}  // namespace orv_types::recordable

/*
 * Turns the samples held by a device's stream into a recordable-updated event that carries the
 * device's user and id. The collecting step can also be used alone to gather several devices into
 * one list. A send that fails is logged and not reported to the caller.
 */
#include "orv_types/recordable/publish.hpp"

#include "orv_util/log.hpp"

ORV_LOG_TARGET("orv_types::recordable");

namespace orv_types::recordable {

void collect_recordable_from_stream(const types::RecordableStream& stream, const common::device::DeviceBase& base,
                                    orv_events::events::messages::RecordedValues& into) {
  auto samples = stream.samples();
  // An empty stream adds no entry at all, so the update path can tell from the empty list that
  // there is nothing to send.
  if (samples.empty()) return;
  into.emplace_back(base.device_id, orv_events::events::messages::RecordedEntry(std::move(samples)));
}

void update_recordable_from_stream(const types::RecordableStream& stream, const common::device::DeviceBase& base,
                                   const orv_events::events::Sender& sender) {
  orv_events::events::messages::DeviceRecordableUpdatedMessage m;
  collect_recordable_from_stream(stream, base, m.data);
  if (m.data.empty()) return;
  m.user_id = base.user_id;
  m.device_id = base.device_id;
  auto sent = orv_events::events::send(sender, orv_events::events::GlobalEvent(std::move(m)));
  if (!sent) {
    const auto& event = sent.error().event();
    ORV_LOG->error("Error sending GlobalEvent::DeviceRecordableUpdated event: SendError({})",
                   event ? event->debug() : std::string());
  }
}

}  // namespace orv_types::recordable

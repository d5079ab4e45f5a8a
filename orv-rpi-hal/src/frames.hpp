/*
 * Gives the devices one way to turn a parsed frame's payload into a typed record and a typed
 * record into a complete v1 reply, with codec errors passed back as results.
 */
#pragma once
// Payload decoding and reply framing shared by the devices.

#include "orv_protocol/codec.hpp"
#include "orv_protocol/data.hpp"
#include "orv_protocol/protocol/v1.hpp"
#include "rpi_hal/interface/device.hpp"

namespace rpi_hal::frames {

using orv_protocol::data::Data;
using ProtoError = orv_protocol::error::Error;

template <class T>
orv_util::Result<T, ProtoError> decode(const Data& frame, const interface::device::ParsedFrame& p) {
  return orv_protocol::decode_stuffed<T>(interface::device::payload_of(frame, p));
}

template <class T>
orv_util::Result<Data, ProtoError> reply(const T& record, uint8_t device_id, uint16_t command) {
  // An encoding failure returns from here, so framing starts only with a complete payload.
  auto payload = ORV_TRY(orv_protocol::encode_payload(record));
  return std::move(payload).to_v1_protocol(device_id, command);
}

inline constexpr uint16_t kSetConfig = orv_protocol::protocol::v1::command_id::kSetConfig;
inline constexpr uint16_t kStatus = orv_protocol::protocol::v1::command_id::kStatus;

}  // namespace rpi_hal::frames

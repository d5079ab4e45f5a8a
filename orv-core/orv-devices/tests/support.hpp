/*
 * Shared helpers that turn JSON text, payload records and clock times into the inputs devices
 * take, and unpack the frames they answer with. serial_frame and one_frame are inverse paths
 * through the same codec: one encodes a record and wraps it with device id and command, the other
 * parses and decodes it after checking both.
 */
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "common/interface/message.hpp"
#include "common/json/json.hpp"
#include "orv_protocol/codec.hpp"
#include "orv_protocol/protocol/v1.hpp"
#include "orv_types/device/action_response.hpp"

using common::json::Json;

// The result is dereferenced directly, so the text has to be valid JSON.
inline Json J(const char* text) { return *common::json::parse(text); }

// The frame of the one message of a response: (device id, command, payload record).
template <class T>
T one_frame(const orv_types::device::ActionResponse& r, std::uint8_t device_id, std::uint16_t command) {
  EXPECT_TRUE(r.messages && r.messages->size() == 1);
  auto data = r.messages->at(0).into_data();
  auto cmd = orv_protocol::protocol::v1::parse_command(data.span());
  EXPECT_TRUE(cmd);
  EXPECT_EQ(cmd->markers.device_id, device_id);
  EXPECT_EQ(cmd->markers.command, command);
  auto rec = orv_protocol::protocol::v1::decode_payload<T>(*cmd);
  EXPECT_TRUE(rec);
  return *rec;
}

// A serial message carrying one frame with the record.
template <class T>
common::interface::InterfaceMessage serial_frame(std::uint8_t device_id, std::uint16_t command, const T& rec) {
  auto p = orv_protocol::encode_payload(rec);
  auto f = std::move(*p).to_v1_protocol(device_id, command);
  common::interface::SerialMessage m;
  // The id is set on the message as well as inside the frame, and both must agree.
  m.message.device_id = device_id;
  m.message.data = *f;
  return common::interface::InterfaceMessage(m);
}

inline common::interface::InterfaceMessage tick_at(std::int64_t ms) {
  return common::interface::InterfaceMessage(
      common::interface::SimTick{common::interface::Instant(std::chrono::milliseconds(ms))});
}

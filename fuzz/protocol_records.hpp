// Every payload record of the device protocol, for the fuzz targets.
#pragma once
#include <cstdlib>
#include <span>

#include "orv_protocol/command/pump.hpp"
#include "orv_protocol/command/sensors.hpp"
#include "orv_protocol/command/systems.hpp"
#include "orv_protocol/command/types/pump_peristaltic.hpp"
#include "orv_protocol/command/types/pump_syringe.hpp"
#include "orv_protocol/command/valve.hpp"
#include "orv_protocol/protocol/v1.hpp"

namespace fuzz_records {

namespace c = orv_protocol::command;
namespace t = orv_protocol::command::types;
namespace v1 = orv_protocol::protocol::v1;

// An empty tag that carries a list of types. Passing All{} by value lets the function templates
// below deduce the pack without constructing any record.
template <class... T>
struct List {};

using All = List<
    v1::EdsPayload, v1::ResetPayload, v1::IdAssignmentPayload, v1::Empty, c::pump::start::Commands,
    c::pump::stop::Commands, c::pump::change_speed::Commands, c::pump::status::Commands,
    c::pump::peristaltic::stat::Commands, c::pump::syringe::stat::Commands,
    t::pump::peristaltic::orvane::scaling::Commands, t::pump::peristaltic::orvane::calc_frequency::Commands,
    t::pump::peristaltic::orvane::set_config::Commands, t::pump::peristaltic::orvane::status::Commands,
    t::pump::peristaltic::masterflex::scaling::Commands, t::pump::peristaltic::masterflex::set_calibration::Commands,
    t::pump::peristaltic::masterflex::set_config::Commands, t::pump::syringe::tricontinent::config::Commands,
    t::pump::syringe::tricontinent::set_config::Commands, t::pump::syringe::tricontinent::set_plunger::Commands,
    t::pump::syringe::tricontinent::initialize::Commands, t::pump::syringe::tricontinent::status::Commands,
    c::valve::rotary::set_position::Commands, c::valve::pinch::set_position::Commands, c::valve::pinch::status::Commands,
    c::valve::solenoid::set_position::Commands, c::balance::status::Commands, c::balance::tare::Commands,
    c::pressure::transducer::status::Commands, c::pressure::transducer::tare::Commands, c::ph::status::Commands,
    c::ph::set_calibration::Commands, c::optical_density::status::Commands, c::temperature::stat::Commands,
    t::optical_density::orvane::set_config::Commands, t::common::set_config::Commands, t::test_device::set_roc::Commands,
    t::test_device::status::Commands, t::systems::tff::set_config::Commands, t::systems::tff::action::Commands,
    t::systems::tff::status::Commands, t::systems::quellis::reservoir_status::Commands,
    t::systems::quellis::stream_status::Commands, c::pressure::controller::set_setpoint::Commands>;

// A decoded record must re-encode to bytes that decode and re-encode alike.
template <class T>
void check_roundtrip(const T& value) {
  // The first encoding, not the fuzzer's input, is the reference, so input that decodes but isn't
  // in the form the encoder writes raises no false alarm.
  auto once = orv_protocol::encode_payload(value);
  if (!once) return;  // only a full buffer may fail
  auto back = orv_protocol::decode_stuffed<T>(once->span());
  // Arbitrary input may be refused, but bytes the encoder has just produced may not.
  if (!back) std::abort();
  auto twice = orv_protocol::encode_payload(*back);
  // Comparing bytes needs no equality operator on T and also works for values such as NaN, which
  // never equal themselves.
  if (!twice || !(*twice == *once)) std::abort();
}

// Tries both decoders on the same bytes, independently of each other. A refusal is a normal
// result; only an accepted record goes on to the round trip.
template <class T>
void raw(std::span<const uint8_t> bytes) {
  auto r = orv_protocol::decode_record<T>(bytes);
  if (r) check_roundtrip(*r);
  auto s = orv_protocol::decode_stuffed<T>(bytes);
  if (s) check_roundtrip(*s);
}

// Takes the same check through the payload decoder for a parsed frame. A record type that doesn't
// fit the frame is skipped.
template <class T>
void from_frame(const v1::CommandV1& f) {
  auto r = v1::decode_payload<T>(f);
  if (r) check_roundtrip(*r);
}

// Being constexpr, the result can serve as a compile-time modulus for choosing an index that is in
// range.
template <class... T>
constexpr size_t count(List<T...>) {
  return sizeof...(T);
}

// The comma fold visits the types from left to right while i counts up from 0, so exactly one of
// them matches an index below count(). Index 2, for instance, runs raw<v1::IdAssignmentPayload>.
// An index past the end does nothing. Reordering All changes which record a saved input selects.
template <class... T>
void raw_by_index(List<T...>, size_t index, std::span<const uint8_t> bytes) {
  size_t i = 0;
  ((i++ == index ? raw<T>(bytes) : void()), ...);
}

// Tries every listed type on the one frame, whatever command the frame names.
template <class... T>
void all_from_frame(List<T...>, const v1::CommandV1& f) {
  (from_frame<T>(f), ...);
}

}  // namespace fuzz_records

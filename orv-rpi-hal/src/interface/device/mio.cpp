/*
 * Translates pump commands from the protocol into MIO commands in ADC counts and keeps the
 * calibration that this conversion rests on. handle_command deals with set-config itself and
 * passes device commands to device_command, whose result goes back to the caller. Both work on the
 * same device state: the count of a calibration run is stored there and later becomes the write
 * value of the measured point. After a set-config or an accepted measurement, the full
 * configuration is queued as a reply and config_changed is raised.
 */
#include "rpi_hal/interface/device/mio.hpp"

#include <cmath>
#include <utility>

#include "frames.hpp"
#include "orv_util/log.hpp"
#include "orv_protocol/command/pump.hpp"
#include "orv_protocol/command/types/pump_peristaltic.hpp"

ORV_LOG_TARGET("rpi_hal::interface::device::mio");

namespace rpi_hal::interface::device::mio {

namespace {
namespace pump = orv_protocol::command::pump;
namespace masterflex = orv_protocol::command::types::pump::peristaltic::masterflex;
using periphs::mio::MioCommand;
using periphs::mio::StartParams;

uint8_t map_direction(uint8_t d) { return d == 2 ? 2 : d == 1 ? 1 : 0; }

// Why a calibration with its derived values computed cannot be used: two
// equal read-back counts, or a slope that is not finite or not positive.
std::optional<std::string_view> degenerate(const MioConfig& c) {
  if (c.rx_adc_read_value_high == c.rx_adc_read_value_low) return "equal readings";
  const std::optional<float> slopes[] = {c.rx_slope_ml_min_per_adc, c.tx_slope_ml_min_per_adc};
  for (const auto& s : slopes)
    if (!s || !std::isfinite(*s)) return "slope not finite";
  for (const auto& s : slopes)
    if (!(*s > 0.0f)) return "slope not positive";
  return std::nullopt;
}
}  // namespace

// Converts by unit code, so 1500 in unit 1 gives 1.5, 120000 in unit 2 gives 2 and 120 in unit 4
// also gives 2. An unknown code, 0 included, gives a flow of 0 instead of an error.
float rate_to_ml_min(uint8_t units, float value) {
  switch (units) {
    case 1: return value / 1000.0f;
    case 2: return value / 60000.0f;
    case 3: return value;
    case 4: return value / 60.0f;
    default: return 0.0f;
  }
}

// Stores the calibration as passed in without running calc_vals, so any derived values are those
// the caller supplied.
MioDevice::MioDevice(uint8_t device_id, std::string_view name, periphs::mio::MioIndex peripheral,
                     const MioConfig& config)
    : base(device_id, false, static_cast<uint8_t>(peripheral)) {
  base.set_name(name);
  device.config = config;
}

error::Result<std::optional<MioCommand>> MioDevice::handle_command(const orv_protocol::data::Data& frame,
                                                                   ParsedFrame& parsed) {
  using R = std::optional<MioCommand>;
  if (parsed.kind == kKindSetConfig) {
    auto record = frames::decode<masterflex::set_config::Commands>(frame, parsed);
    if (!record) return orv_util::err(error::Error(record.error()));
    if (record->name) base.set_name(record->name->view());
    // Only the first entry is read, and fields absent from the record keep their present values.
    if (!record->stat.entries.empty() && record->stat.entries[0]) {
      const auto& s = *record->stat.entries[0];
      if (s.tubing_length_mm) device.tubing_length_mm = *s.tubing_length_mm;
      if (s.tubing_id_mm) device.tubing_id_mm = *s.tubing_id_mm;
    }
    if (!record->scaling.entries.empty() && record->scaling.entries[0]) {
      const auto& s = *record->scaling.entries[0];
      auto& c = device.config;
      if (s.masterflex_sn) device.masterflex_sn = s.masterflex_sn->str();
      if (s.tx_adc_write_value_low) c.tx_adc_write_value_low = *s.tx_adc_write_value_low;
      if (s.tx_adc_ml_min_value_low) c.tx_adc_ml_min_value_low = *s.tx_adc_ml_min_value_low;
      if (s.tx_adc_write_value_high) c.tx_adc_write_value_high = *s.tx_adc_write_value_high;
      if (s.tx_adc_ml_min_value_high) c.tx_adc_ml_min_value_high = *s.tx_adc_ml_min_value_high;
      if (s.rx_adc_read_value_low) c.rx_adc_read_value_low = *s.rx_adc_read_value_low;
      if (s.rx_adc_ml_min_value_low) c.rx_adc_ml_min_value_low = *s.rx_adc_ml_min_value_low;
      if (s.rx_adc_read_value_high) c.rx_adc_read_value_high = *s.rx_adc_read_value_high;
      if (s.rx_adc_ml_min_value_high) c.rx_adc_ml_min_value_high = *s.rx_adc_ml_min_value_high;
      // The derived values depend on the points just changed, so they are recomputed once after
      // all the fields are in.
      c.calc_vals();
    }
    parsed.config_changed = true;
    auto reply = to_set_config_data();
    if (!reply) return orv_util::err(error::Error(reply.error()));
    base.enqueue_response_data(*reply);
    return R{};
  }
  if (parsed.kind != kKindDevice) return R{};
  // device_command returns an empty optional both when there is nothing to send and when it fails,
  // so this status is what tells the two apart.
  error::Status failure = orv_util::Ok{};
  auto command = device_command(frame, parsed, failure);
  if (!failure) return orv_util::err(failure.error());
  return command;
}

std::optional<MioCommand> MioDevice::device_command(const orv_protocol::data::Data& frame, ParsedFrame& parsed,
                                                    error::Status& failure) {
  auto fail = [&](const orv_protocol::error::Error& e) {
    failure = orv_util::err(error::Error(e));
    return std::nullopt;
  };
  auto& d = device;
  // Any pump command ends a calibration run.
  if (parsed.command == pump::start::kCommandId || parsed.command == pump::stop::kCommandId ||
      parsed.command == pump::change_speed::kCommandId)
    d.calibration_run.reset();
  switch (parsed.command) {
    case pump::start::kCommandId: {
      auto list = frames::decode<pump::start::Commands>(frame, parsed);
      if (!list) return fail(list.error());
      if (list->entries.empty() || !list->entries[0]) return std::nullopt;
      const auto& e = *list->entries[0];
      const float flow = rate_to_ml_min(e.rate_units, e.rate);
      d.speed = d.config.ml_min_to_tx_adc(flow);
      const uint16_t offset = d.config.get_rx_adc_offset();
      StartParams p{0, map_direction(e.status), d.speed, std::nullopt, true, offset};
      if (e.mode == 1) {
        // A finite run is expressed as a volume. At a flow of 30 ml/min, a value of 10 gives 10 *
        // 30 / 60 = 5 ml in unit 1 and 300 ml in unit 2; in unit 5 it gives 0.01 ml. A missing
        // value counts as 0, and a missing unit as unit 0, which takes the value as ml.
        const float v = e.finite_value.value_or(0.0f);
        float ml = 0.0f;
        switch (e.finite_units.value_or(0)) {
          case 0:
          case 4: ml = v; break;
          case 1: ml = v * flow / 60.0f; break;
          case 2: ml = v * flow; break;
          case 5: ml = v / 1000.0f; break;
          default: ml = 0.0f; break;
        }
        p.mode = 1;
        p.accumulator_target = d.config.ml_to_accumulator_target(static_cast<double>(ml));
        return MioCommand(p);
      }
      if (e.mode == 0) return MioCommand(p);
      return std::nullopt;
    }
    case pump::stop::kCommandId: {
      auto list = frames::decode<pump::stop::Commands>(frame, parsed);
      if (!list) return fail(list.error());
      if (!list->entries.empty() && list->entries[0] && list->entries[0]->flag == 1)
        return MioCommand(periphs::mio::StopCommand{});
      return std::nullopt;
    }
    case pump::change_speed::kCommandId: {
      auto list = frames::decode<pump::change_speed::Commands>(frame, parsed);
      if (!list) return fail(list.error());
      if (list->entries.empty() || !list->entries[0]) return std::nullopt;
      const auto& e = *list->entries[0];
      d.speed = d.config.ml_min_to_tx_adc(rate_to_ml_min(e.rate_units, e.rate));
      return MioCommand(periphs::mio::ChangeSpeedCommand{d.speed});
    }
    // Calibration takes two commands per point: step 0 runs the pump at a fixed count, and step 1
    // reports the flow measured at that count. The measurement has to come before any start, stop
    // or speed change, because those clear calibration_run.
    case masterflex::set_calibration::kCommandId: {
      auto list = frames::decode<masterflex::set_calibration::Commands>(frame, parsed);
      if (!list) return fail(list.error());
      if (list->entries.empty() || !list->entries[0]) return std::nullopt;
      const auto& e = *list->entries[0];
      if (e.point > 1 || e.step > 1) return std::nullopt;
      const bool high = e.point == 1;
      // The pending run is taken out here whatever the step, so one run allows one measurement,
      // and even a refused one calls for a new run.
      const std::optional<uint8_t> run = std::exchange(d.calibration_run, std::nullopt);
      if (e.step == 0) {
        // This count is also what the measurement will store as the point's write value, so it
        // must stay in d.speed until then.
        d.speed = high ? 4000 : 1000;
        d.calibration_run = e.point;
        return MioCommand(StartParams{0, 1, d.speed, std::nullopt, true, d.config.get_rx_adc_offset()});
      }
      // A measurement counts only right after the run step for its point, and
      // only when the calibration it gives stays usable.
      if (run != e.point) {
        ORV_LOG->warn("MioDevice {}: calibration measurement for point {} ignored", base.device_id, e.point);
        return std::nullopt;
      }
      // Work goes on in a copy, so a refused calibration leaves the current one as it was.
      MioConfig c = d.config;
      // One measured flow fills both the transmit and the receive side of the point. Measuring
      // 12.5 after the low run stores 12.5 as both low flows, 1000 as the low write value and the
      // present rx_adc_value as the low read value. Without ml_min the points stay as they are,
      // but the check and the reply still follow.
      if (e.ml_min) {
        (high ? c.rx_adc_ml_min_value_high : c.rx_adc_ml_min_value_low) = *e.ml_min;
        (high ? c.tx_adc_ml_min_value_high : c.tx_adc_ml_min_value_low) = *e.ml_min;
        (high ? c.rx_adc_read_value_high : c.rx_adc_read_value_low) = static_cast<float>(d.rx_adc_value);
        (high ? c.tx_adc_write_value_high : c.tx_adc_write_value_low) = static_cast<float>(d.speed);
      }
      c.calc_vals();
      if (const auto reason = degenerate(c)) {
        ORV_LOG->warn("MioDevice {}: calibration for the {} point refused: {}", base.device_id, high ? "high" : "low",
                      *reason);
        return std::nullopt;
      }
      d.config = c;
      parsed.config_changed = true;
      // The lab's model of the pump learns the points as from a set-config.
      auto reply = to_set_config_data();
      if (!reply) return fail(reply.error());
      base.enqueue_response_data(*reply);
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> MioDevice::to_status_data(
    uint8_t device_id) const {
  pump::status::Commands status;
  status.entries.push_back({device.ml_done, device.ml_min, device.status});
  return frames::reply(status, device_id, frames::kStatus);
}

// Sends the whole configuration rather than the changed fields, so the receiver sees the result of
// a partial set-config or a calibration.
orv_util::Result<orv_protocol::data::Data, orv_protocol::error::Error> MioDevice::to_set_config_data() const {
  masterflex::set_config::Commands record;
  record.name = orv_protocol::Text<32>::from(base.name);
  record.stat.entries.push_back(
      pump::peristaltic::stat::Command{device.tubing_length_mm, device.tubing_id_mm, std::nullopt});
  const auto& c = device.config;
  record.scaling.entries.push_back(masterflex::scaling::Command{
      orv_protocol::Text<16>::from(device.masterflex_sn), c.tx_adc_write_value_low, c.tx_adc_ml_min_value_low,
      c.tx_adc_write_value_high, c.tx_adc_ml_min_value_high, c.rx_adc_read_value_low, c.rx_adc_ml_min_value_low,
      c.rx_adc_read_value_high, c.rx_adc_ml_min_value_high});
  return frames::reply(record, base.device_id, frames::kSetConfig);
}

// The settings are fixed here, while the calibration is the device's current one, including points
// changed since construction.
messages::CreateDeviceMessage MioDevice::to_create_message() const {
  config::MioConfig mio;
  mio.settings = config::MioSettings{50, 100, 10};
  mio.config = device.config;
  mio.periph = to_mio_peripheral();
  return messages::CreateDeviceMessage{base.device_id, base.name, mio};
}

}  // namespace rpi_hal::interface::device::mio

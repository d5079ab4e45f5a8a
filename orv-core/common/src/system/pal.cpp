// Peripheral-layer section: conversions to and from create-device messages.

#include <cmath>
#include <functional>

#include "common/system/pal_messages.hpp"
#include "common/toml/toml.hpp"
#include "orv_util/log.hpp"
#include "pal_records.hpp"

ORV_LOG_TARGET("common::system");

namespace common::system::pal {

namespace cfg = rpi_hal::interface::config;
using error::Error;
using orv_util::err;
using records::Calibration;
using rpi_hal::interface::messages::CreateDeviceMessage;

namespace records {

// Accepts an object with exactly secs and nanos, or an array of those two in that order. Unknown
// fields are reported before missing ones. secs and nanos point into v, so nothing is copied
// before the conversion.
json::Result<std::chrono::nanoseconds> DurationCodec::read(const json::Json& v) {
  const json::Json* secs = nullptr;
  const json::Json* nanos = nullptr;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "secs") {
        secs = &it.value();
      } else if (it.key() == "nanos") {
        nanos = &it.value();
      } else {
        static constexpr std::string_view keys[] = {"secs", "nanos"};
        return err(json::Error::unknown_field(it.key(), keys));
      }
    }
    if (!secs) return err(json::Error::missing_field("secs"));
    if (!nanos) return err(json::Error::missing_field("nanos"));
  } else if (v.is_array()) {
    if (v.size() != 2) return err(json::Error::invalid_length(v.size(), "struct Duration with 2 elements"));
    secs = &v[0];
    nanos = &v[1];
  } else {
    return err(json::Error::invalid_type(json::describe(v), "struct Duration"));
  }
  auto s = json::from_value<uint64_t>(*secs);
  if (!s) return err(std::move(s).error());
  auto n = json::from_value<uint32_t>(*nanos);
  if (!n) return err(std::move(n).error());
  // Nanoseconds beyond one second carry over: secs 1 with nanos 2500000000 gives 3 whole seconds
  // here and 500000000 left over below.
  const uint64_t total_secs = *s + *n / 1000000000u;
  // The first test catches wrap-around of the unsigned sum. The second allows at most 9223372035
  // seconds, which leaves room in int64_t for the remaining nanoseconds.
  if (total_secs < *s || total_secs > static_cast<uint64_t>(INT64_MAX / 1000000000 - 1)) {
    return err(json::Error{"overflow in Duration::new"});
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total_secs) * 1000000000 +
                                  static_cast<int64_t>(*n % 1000000000u));
}

json::Json DurationCodec::write(std::chrono::nanoseconds d) {
  // Both fields are unsigned, so a negative duration is written as zero. 1500000000 becomes secs 1
  // and nanos 500000000.
  const auto n = d.count() < 0 ? 0 : d.count();
  json::Json out = json::Json::object();
  out["secs"] = static_cast<uint64_t>(n / 1000000000);
  out["nanos"] = static_cast<uint32_t>(n % 1000000000);
  return out;
}

json::Result<uint16_t> SampleCountCodec::read(const json::Json& v) {
  auto n = json::from_value<uint16_t>(v);
  if (!n) return err(std::move(n).error());
  // Negative or too large numbers have already failed in from_value; only zero is left to refuse.
  if (*n == 0) return err(json::Error::invalid_value("integer `0`", "a count of at least 1"));
  return *n;
}

}  // namespace records

namespace {

// Wraps a hardware library error in this package's type and keeps both its display and debug text.
Error pal_error(const rpi_hal::error::Error& e) {
  return Error::rpi_pal(error::ForeignError::of(e, e.display(), e.debug()));
}

// A free-form value as stored: keys ascending, non-finite numbers as null.
nlohmann::json free_form(const json::Json& v) {
  nlohmann::json out(v);
  // A std::function because the lambda has to call itself for nested values.
  std::function<void(nlohmann::json&)> clean = [&](nlohmann::json& x) {
    if (x.is_number_float() && !std::isfinite(x.get<double>())) x = nullptr;
    if (x.is_structured()) {
      for (auto& e : x) clean(e);
    }
  };
  clean(out);
  return out;
}

// A missing value and one that does not read as T both give nullopt. Callers then use a default or
// leave the field empty, and the read error is not passed on.
template <class T>
std::optional<T> read_option(const std::optional<nlohmann::json>& v) {
  if (!v) return std::nullopt;
  auto r = json::from_value<T>(*v);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

}  // namespace

// The device key decides the kind of message: a UART index gives a UartConfig, any other index a
// MioConfig. A key that does not parse is an error.
orv_util::Result<CreateDeviceMessage, Error> to_create_device_message(const PalDeviceData& data) {
  auto index = rpi_hal::periphs::PeriphIndex::parse(data.key);
  if (!index) return err(pal_error(index.error()));
  CreateDeviceMessage msg;
  msg.device_id = 255;
  msg.name = data.device.name;
  if (index->is_uart()) {
    // The type is required only for a UART; the other branch does not look at it.
    if (!data.device.type) return err(pal_error(rpi_hal::error::Error::invalid_periph("")));
    cfg::UartConfig c;
    c.type = *data.device.type;
    // Unreadable settings leave this field empty, whereas the MIO branch fills in defaults.
    c.settings = read_option<cfg::UartOpenOptions>(data.device.settings);
    c.config = data.device.config;
    c.periph = index->to_uart().value();
    msg.config = std::move(c);
  } else {
    cfg::MioConfig c;
    c.config = read_option<Calibration>(data.device.config).value_or(Calibration{});
    c.settings = read_option<cfg::MioSettings>(data.device.settings).value_or(cfg::MioSettings{50, 100, 10});
    // Relies on an index that is not a UART being a MIO one. A further kind of index would need
    // its own branch before this.
    c.periph = index->to_mio().value();
    msg.config = std::move(c);
  }
  return msg;
}

// The reverse of to_create_device_message, but without the key, which set_pal_device works out
// itself. The message is taken by value so its name and config can be moved out.
orv_util::Result<PalDevice, Error> pal_device_from_message(CreateDeviceMessage message) {
  PalDevice d;
  d.name = std::move(message.name);
  if (auto* u = std::get_if<cfg::UartConfig>(&message.config)) {
    d.type = u->type;
    d.settings = free_form(json::to_value(u->settings));
    // An absent config is stored as an explicit JSON null.
    d.config = u->config ? std::move(*u->config) : nlohmann::json(nullptr);
  } else {
    auto& m = std::get<cfg::MioConfig>(message.config);
    d.settings = free_form(json::to_value(m.settings));
    d.config = free_form(json::to_value(m.config));
  }
  return d;
}

orv_util::Status<Error> Pal::set_pal_device(CreateDeviceMessage message) {
  // Must be computed before the message is moved from below.
  const std::string key = std::visit([](const auto& c) { return rpi_hal::periphs::PeriphIndex(c.periph).to_string(); },
                                     message.config);
  PalDevice device = ORV_TRY(pal_device_from_message(std::move(message)));
  // Without a device table nothing is stored, and the call still succeeds.
  if (!devices) return orv_util::Ok{};
  // A device already in the table keeps its stored settings; name, type and config come from the
  // message. Only a new device takes its settings from the message.
  if (auto it = devices->find(key); it != devices->end()) device.settings = it->second.settings;
  // TOML has no null: null members of tables are left out when written,
  // anything else it cannot hold keeps the stored entry.
  json::Json probe = json::Json::object();
  if (device.settings) probe["settings"] = json::Json(*device.settings);
  if (device.config) probe["config"] = json::Json(*device.config);
  // A trial run whose text is thrown away. If it fails, the problem is logged, the table stays
  // unchanged and the caller still gets Ok.
  if (auto t = ::common::toml::emit(probe); !t) {
    ORV_LOG->error("Cannot store the configuration of {} in settings.toml: {}", key, t.error().message);
    return orv_util::Ok{};
  }
  (*devices)[key] = std::move(device);
  return orv_util::Ok{};
}

}  // namespace common::system::pal

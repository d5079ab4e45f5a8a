/*
 * Answers each query about a named serial port from one settings record: the port's own entry in
 * the port list if there is one, else the common record. The two are not merged, so a field the
 * chosen record leaves unset goes to the built-in default, or stays empty where none exists.
 * Blocking is read from the port's own entry alone.
 */
#include "common/system/settings/serial.hpp"

namespace common::system::settings::serial {

SerialSettings SerialSettings::default_settings() {
  SerialInterfaceSettings c;
  c.baud_rate = kDefaultBaudRate;
  c.discovery_delay_ms = kDefaultDiscoveryDelayMs;
  c.rediscovery_duration_ms = kDefaultRediscoveryDurationMs;
  c.transmit_interval_ms = kDefaultTransmitIntervalMs;
  return SerialSettings{c, std::nullopt};
}

// Entries with no port name are skipped, and the first match wins if a name occurs twice. The
// pointer leads into `ports`, so it must not outlive the settings or a change to that list.
const SerialInterfaceSettings* SerialSettings::entry_for(std::string_view port) const {
  if (!ports) return nullptr;
  for (const auto& e : *ports) {
    if (e.port && e.port->size() == port.size() && *e.port == port) return &e;
  }
  return nullptr;
}

const SerialInterfaceSettings* SerialSettings::source_for(std::string_view port) const {
  if (const auto* e = entry_for(port)) return e;
  return common ? &*common : nullptr;
}

uint32_t SerialSettings::baud_rate(std::string_view port) const {
  const auto* s = source_for(port);
  return s && s->baud_rate ? *s->baud_rate : kDefaultBaudRate;
}

uint64_t SerialSettings::initialization_delay_ms(std::string_view port) const {
  const auto* s = source_for(port);
  return s && s->discovery_delay_ms ? *s->discovery_delay_ms : kDefaultDiscoveryDelayMs;
}

uint64_t SerialSettings::rediscovery_duration_ms(std::string_view port) const {
  const auto* s = source_for(port);
  return s && s->rediscovery_duration_ms ? *s->rediscovery_duration_ms : kDefaultRediscoveryDurationMs;
}

// There is no default here: an empty result means either no record or an unset field.
std::optional<uint64_t> SerialSettings::rediscovery_interval_ms(std::string_view port) const {
  const auto* s = source_for(port);
  return s ? s->rediscovery_interval_ms : std::nullopt;
}

uint64_t SerialSettings::transmit_interval_ms(std::string_view port) const {
  const auto* s = source_for(port);
  return s && s->transmit_interval_ms ? *s->transmit_interval_ms : kDefaultTransmitIntervalMs;
}

std::optional<bool> SerialSettings::shared_bus(std::string_view port) const {
  const auto* s = source_for(port);
  return s ? s->shared_bus : std::nullopt;
}

// Without an entry of its own, or with `block` unset, a port is not blocked; the common record has
// no say.
bool SerialSettings::port_is_blocked(std::string_view port) const {
  const auto* e = entry_for(port);
  return e && e->block.value_or(false);
}

}  // namespace common::system::settings::serial

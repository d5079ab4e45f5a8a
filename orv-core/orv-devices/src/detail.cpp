/*
 * Turns protocol failures into the shared error type and extracts action codes, frames and
 * simulation ticks for the device models. Bad frames come back as errors, while an absent code or
 * tick is an empty optional that the caller must handle.
 */
#include "detail.hpp"

namespace orv_devices::detail {

Error protocol(const orv_protocol::error::Error& e) {
  return Error::protocol(common::error::ForeignError::of(e, e.debug_string(), e.debug_string()));
}

std::optional<std::uint64_t> action_code(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("action");
  if (it == v.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A non-negative integer may also be stored as signed, so 5 passes in either form, while -1, 5.0
  // and "5" give nothing.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

Result<orv_protocol::protocol::v1::CommandV1> parse(const common::interface::InterfaceMessage& m) {
  const auto data = m.into_data();
  // `data` is a named local so that the bytes behind the span outlive the parse.
  auto r = orv_protocol::protocol::v1::parse_command(data.span());
  if (!r) return orv_util::err(protocol(r.error()));
  return std::move(r).value();
}

std::optional<sim::Instant> tick_of(const common::interface::InterfaceMessage& m) {
  if (const auto* t = std::get_if<common::interface::SimTick>(&m.variant())) return t->instant;
  return std::nullopt;
}

Json sim_param(std::string display, std::string_view key, std::size_t index, Json value) {
  orv_param::SimParam p;
  p.display = std::move(display);
  p.key = std::string(key);
  p.index = index;
  p.value = std::move(value);
  p.dtype = "float";
  return common::json::to_value(p);
}

}  // namespace orv_devices::detail

namespace orv_devices::detail {
// Unit 9 yields "invalid unit 9" and "InvalidUnits(9)".
Error invalid_unit(std::uint8_t unit) {
  return Error::protocol_device(common::error::ForeignError::of(unit, "invalid unit " + std::to_string(unit),
                                                                "InvalidUnits(" + std::to_string(unit) + ")"));
}
}  // namespace orv_devices::detail

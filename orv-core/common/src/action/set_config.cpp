/*
 * Holds the checks on numbers in set-config forms and the conversions between those forms and
 * protocol commands. The codecs read with a more general codec first, pass its error on unchanged,
 * and then narrow the accepted range. The conversions copy a name only when there is one, so an
 * absent name stays absent.
 */
#include "common/action/set_config.hpp"

#include "common/error/foreign.hpp"

namespace common::action::set_config {

common::json::Result<float> DivisorCodec::read(const common::json::Json& v) {
  auto f = common::json::Codec<float>::read(v);
  // -0.0 is refused too, and so is a nonzero input so small that it narrows to 0 as a float.
  if (f && *f == 0.0f) return orv_util::err(common::json::Error::invalid_value("floating point `0`", "a non-zero f32"));
  return f;
}

common::json::Result<float> SyringeVolumeCodec::read(const common::json::Json& v) {
  // AmountCodec has already refused negative and subnormal values, so only zero is left to rule
  // out.
  auto f = AmountCodec::read(v);
  if (f && *f == 0.0f) return orv_util::err(common::json::Error::invalid_value("floating point `0`", "a non-zero f32"));
  return f;
}

common::json::Result<std::uint64_t> ChannelCountCodec::read(const common::json::Json& v) {
  auto n = common::json::Codec<std::uint64_t>::read(v);
  if (!n) return n;
  // The result stays 64 bits wide, but callers can rely on it fitting in eight: 255 passes, 256
  // does not.
  if (*n > 255)
    return orv_util::err(
        common::json::Error::invalid_value("integer `" + std::to_string(*n) + "`", "a channel count of at most 255"));
  return n;
}

std::string DeviceBaseData::debug() const {
  return "DeviceBaseData { name: " + (name ? "Some(" + common::error::quoted(*name) + ")" : std::string("None")) +
         ", size: " + (size ? "Some(" + std::to_string(*size) + ")" : std::string("None")) + ", interface: " +
         (interface ? "Some(" + std::string(common::interface::to_str(*interface)) + ")" : std::string("None")) + " }";
}

orv_protocol::command::types::common::set_config::Commands to_common_set_config(const Form2& p) {
  orv_protocol::command::types::common::set_config::Commands c;
  if (p.base.name) c.name = orv_protocol::Text<32>::from(*p.base.name);
  return c;
}

Form2 from_common_set_config(const orv_protocol::command::types::common::set_config::Commands& c) {
  Form2 p;
  if (c.name) p.base.name = c.name->str();
  return p;
}

// Takes the command by value so that stat and scaling can be moved into the form; scaling becomes
// the form's config.
Form3 from_masterflex_set_config(masterflex::set_config::Commands c) {
  Form3 p;
  if (c.name) p.base.name = c.name->str();
  p.stat = std::move(c.stat);
  p.config = std::move(c.scaling);
  return p;
}

}  // namespace common::action::set_config

/*
 * Turns the mode names "lab" and "sim" into values and back; the match is exact, so other
 * spellings and a missing text both give InvalidMode.
 */
#include "common/types/mode.hpp"

namespace common::types::mode {

orv_util::Result<Mode, error::Error> parse(std::string_view text) {
  if (text == "lab") return Mode::Lab;
  if (text == "sim") return Mode::Sim;
  return orv_util::err(error::Error::InvalidMode);
}

orv_util::Result<Mode, error::Error> parse(const std::optional<std::string>& text) {
  if (!text) return orv_util::err(error::Error::InvalidMode);
  return parse(std::string_view(*text));
}

std::string to_string(Mode m) { return m == Mode::Lab ? "lab" : "sim"; }

}  // namespace common::types::mode

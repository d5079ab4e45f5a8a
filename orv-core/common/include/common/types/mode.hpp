#pragma once
// Selects between the lab world and the simulation world.

#include <optional>
#include <string>
#include <string_view>

#include "orv_util/result.hpp"

namespace common::types::mode {

namespace error {
enum class Error { InvalidMode };
inline std::string text(Error) { return "InvalidMode"; }
inline std::string debug(Error) { return "InvalidMode"; }
}  // namespace error

enum class Mode { Lab, Sim };

// Exactly "lab" or "sim".
orv_util::Result<Mode, error::Error> parse(std::string_view text);
orv_util::Result<Mode, error::Error> parse(const std::optional<std::string>& text);
std::string to_string(Mode m);

}  // namespace common::types::mode

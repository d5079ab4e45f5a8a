#pragma once

#include <cstdint>
#include <string>

namespace hal_drivers {

__extension__ typedef unsigned __int128 u128;

// Decimal text of a 128-bit unsigned value.
std::string to_string(u128 value);

}  // namespace hal_drivers

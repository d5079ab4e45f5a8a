/*
 * Writes a 128-bit unsigned number in decimal, collecting digits lowest first and then reversing
 * them.
 */
#include "hal_drivers/types.hpp"

#include <algorithm>

namespace hal_drivers {

std::string to_string(u128 value) {
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace hal_drivers

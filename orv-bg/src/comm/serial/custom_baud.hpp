#pragma once
#include <cstdint>

namespace orv_bg::comm::serial::worker {

// Sets a rate outside the fixed table on an open port; false where the
// system has no such interface for it.
bool set_custom_baud(int fd, std::uint32_t baud);

}  // namespace orv_bg::comm::serial::worker

#pragma once
// For tests only: the iteration count of newly made password hashes. Stored
// hashes carry their own count, so checking is unaffected.

#include <cstdint>

namespace orv_util::password::testing {

// Hashes made from now on use `iterations` (at least 1) instead of kIterations.
void set_hash_iterations(std::uint32_t iterations);

// Back to kIterations.
void reset_hash_iterations();

}  // namespace orv_util::password::testing

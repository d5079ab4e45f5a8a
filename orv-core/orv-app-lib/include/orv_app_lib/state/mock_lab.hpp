#pragma once
// Fixed demonstration setups for the physical lab, and the devices configured
// on the board's peripherals.

#include <cstdint>
#include <utility>
#include <vector>

#include "common/system/system_settings.hpp"
#include "orv_events/events.hpp"

namespace orv_app_lib::state::mock {

using AddDeviceMessage = orv_events::events::messages::AddDeviceMessage;

// A mock setup number, 0 to 5.
struct MockLabSetup {
  std::uint8_t number = 0;

  static constexpr std::uint8_t kCount = 6;
  static bool valid(std::uint8_t n) { return n < kCount; }

  // The setup's devices in construction order; setups 0 to 3 draw their ids as
  // a fresh random permutation of 1..N. Recording follows `default_record`.
  std::vector<AddDeviceMessage> to_add_device_messages(const common::system::SystemSettings& settings) const;
};

// A uniformly shuffled 1..n.
std::vector<std::uint8_t> random_ids(std::uint8_t n);

}  // namespace orv_app_lib::state::mock

#pragma once
// The emergency-stop copy of a pump's live state.

#include <vector>

namespace orv_devices::pump {

template <class L>
struct LiveCopy {
  std::vector<L> live;

  template <class D>
  static LiveCopy cache(const D& d) {
    return LiveCopy{d.live};
  }
  bool operator==(const LiveCopy&) const = default;
};

}  // namespace orv_devices::pump

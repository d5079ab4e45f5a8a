#pragma once
// A stand-in for the generic device record with the parts the models use.

#include <vector>

#include "common/action/set_config.hpp"
#include "common/device/device_base.hpp"

template <class L, class S, class R, class E, class C>
struct FakeRecord {
  common::device::DeviceBase base;
  std::vector<L> live;
  std::vector<S> stat;
  std::vector<R> recorded;
  std::vector<E> emulated;
  C config{};

  void handle_sim_set_config_action(const common::action::set_config::DeviceBaseData& b) {
    if (b.name) base.set_name(*b.name);
    if (!b.size) return;
    const std::size_t n = *b.size;
    live.resize(n);
    stat.resize(n);
    recorded.resize(n);
    emulated.resize(n);
  }
};

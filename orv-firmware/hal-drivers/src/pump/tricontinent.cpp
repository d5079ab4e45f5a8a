/*
 * Builds CAN status queries for a syringe pump, chooses which query goes out next, and keeps the
 * state used to judge its answers. Each call of query reads and updates the stored send times, try
 * counts and awaited kind, so the next choice depends on the one before. Positions go into a ring
 * that is compared from the newest backwards, while increments and speeds are rescaled in place
 * when the resolution changes.
 */
#include "hal_drivers/pump/syringe/tricontinent.hpp"

#include <algorithm>
#include <limits>

namespace hal_drivers::pump::syringe::tricontinent::c_series {

CanMessage CanMessage::status_query(uint8_t node, std::span<const uint8_t> bytes) {
  CanMessage m;
  m.b = 2;
  m.c = 6;
  m.node = node;
  m.len = static_cast<uint8_t>(std::min<size_t>(bytes.size(), m.data.size()));
  std::copy_n(bytes.begin(), m.len, m.data.begin());
  return m;
}

CanMessage PumpQuery::query(uint64_t now) {
  struct Candidate {
    Kind kind;
    uint8_t max_tries;
    std::array<uint8_t, 2> bytes;
    size_t len;
  };
  static constexpr Candidate candidates[] = {
      {Kind::Q33, 2, {0x33}, 1}, {Kind::Q31_39, 4, {0x31, 0x39}, 2}, {Kind::Q34, 2, {0x34}, 1}};
  for (const auto& c : candidates) {
    auto& q = queries[static_cast<size_t>(c.kind)];
    // now < window + last_sent, without overflowing.
    const bool in_window = now < q.last_sent || now - q.last_sent < q.window;
    // The limit is inclusive: max_tries 2 sends at tries 0, 1 and 2, so three times. Skipping the
    // awaited kind makes open queries alternate.
    if (in_window && q.tries <= c.max_tries && awaited != c.kind) {
      awaited = c.kind;
      q.last_sent = now;
      if (q.tries < std::numeric_limits<uint8_t>::max()) ++q.tries;
      return CanMessage::status_query(node, std::span(c.bytes.data(), c.len));
    }
  }
  // Clearing this lets a lone open query go out again on the next call.
  awaited.reset();
  static constexpr uint8_t idle[] = {0x30};
  return CanMessage::status_query(node, idle);
}

void PumpStatus::record_position(int32_t position) {
  positions_[next_] = position;
  next_ = (next_ + 1) % kHistory;
  count_ = std::min(count_ + 1, kHistory);
}

bool PumpStatus::last_position_matches_history(int32_t position) const {
  // An empty history matches; one to three entries must all match; from four on only the newest
  // three count.
  const size_t n = count_ < 4 ? count_ : 3;
  for (size_t i = 1; i <= n; ++i)
    if (positions_[(next_ + kHistory - i) % kHistory] != position) return false;
  return true;
}

namespace {
uint32_t times8(uint32_t v) {
  const uint64_t r = uint64_t{v} * 8;
  return r > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(r);
}
}  // namespace

void Input::rescale_increments(uint8_t from, uint8_t to) {
  const bool fine_from = from == 1 || from == 2;
  const bool fine_to = to == 1 || to == 2;
  const double speed_factor = model == 2 ? 16.0 : 8.0;
  // Integer division drops the remainder, so 807 becomes 100. Changes between 1 and 2 leave
  // everything as it is.
  if (to == 0 && fine_from) {
    for (auto& v : increments) v /= 8;
    further /= 8;
    if (from == 2) speed /= speed_factor;
  } else if (from == 0 && fine_to) {
    for (auto& v : increments) v = times8(v);
    further = times8(further);
    if (to == 2) speed *= speed_factor;
  }
}

}  // namespace hal_drivers::pump::syringe::tricontinent::c_series

#pragma once
// Per-channel payload lists: entry i belongs to channel i.

#include <cstddef>
#include <optional>
#include <vector>

#include "orv_protocol/codec.hpp"

namespace orv_protocol::command {

// A command sent to a device: an absent entry leaves that channel alone.
// Binary: entry count, then per entry 00 or 01 followed by the record.
template <class C>
struct CommandList {
  std::vector<std::optional<C>> entries;
  // n absent entries.
  static CommandList new_list(size_t n) { return CommandList{std::vector<std::optional<C>>(n)}; }
  ORV_FIELDS(entries)
  bool operator==(const CommandList&) const = default;
};

// A report a device sends: one entry per channel, no presence bytes.
template <class C>
struct ReportList {
  std::vector<C> entries;
  // An empty list with room for n entries.
  static ReportList new_list(size_t n) {
    ReportList r;
    r.entries.reserve(n);
    return r;
  }
  ORV_FIELDS(entries)
  bool operator==(const ReportList&) const = default;
};

}  // namespace orv_protocol::command

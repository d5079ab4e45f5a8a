#pragma once
// What the lab is told of device commands that went nowhere, limited per
// device and reason (orv_util::CountedLines): the first report of each in a
// second is said at once, the others are counted and said together once that
// second has passed ("device 30: 4 more commands not sent: stale"), or with
// the next one said ("device 30 is missing (4 more before it)"). One per lab,
// shared by the serial links, their manager and the device-action handler;
// safe from any thread.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orv_util/counted_lines.hpp"

namespace orv_app_lib::state {

class LabReports {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // `text` is the report of this one command, `reason` its reason in the
  // counted form ("stale", "missing"); the text to say now, if any.
  std::optional<std::string> add(std::uint8_t device_id, const std::string& reason, std::string text, Instant now);
  // The counts whose second has passed.
  std::vector<std::string> flush(Instant now);
  // Every count still held.
  std::vector<std::string> flush_all();

 private:
  std::mutex m_;
  orv_util::CountedLines<std::pair<std::uint8_t, std::string>> lines_;
};

}  // namespace orv_app_lib::state

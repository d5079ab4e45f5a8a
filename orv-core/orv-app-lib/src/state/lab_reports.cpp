/*
 * Limits repeated reports by counting them in lines_ per device and reason, with one lock around
 * each call. add returns nullopt for a line held back.
 */
#include "orv_app_lib/state/lab_reports.hpp"

#include <fmt/format.h>

namespace orv_app_lib::state {

namespace {
std::vector<std::string> more_texts(
    const std::vector<std::pair<std::pair<std::uint8_t, std::string>, unsigned>>& counts) {
  std::vector<std::string> out;
  for (const auto& [key, n] : counts)
    out.push_back(
        fmt::format("device {}: {} more command{} not sent: {}", key.first, n, n == 1 ? "" : "s", key.second));
  return out;
}
}  // namespace

std::optional<std::string> LabReports::add(std::uint8_t device_id, const std::string& reason, std::string text,
                                           Instant now) {
  std::lock_guard lock(m_);
  const auto said = lines_.add({device_id, reason}, now);
  if (!said) return std::nullopt;
  // Held-back lines are summed up in the next one let through, as in "(3 more before it)".
  if (said->before > 0) text += fmt::format(" ({} more before it)", said->before);
  return text;
}

std::vector<std::string> LabReports::flush(Instant now) {
  std::lock_guard lock(m_);
  // Turns counts into text such as "device 2: 1 more command not sent: busy".
  return more_texts(lines_.flush(now));
}

std::vector<std::string> LabReports::flush_all() {
  std::lock_guard lock(m_);
  return more_texts(lines_.flush_all());
}

}  // namespace orv_app_lib::state

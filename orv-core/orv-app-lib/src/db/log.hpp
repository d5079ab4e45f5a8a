/*
 * Finds the spdlog logger registered under a target name, or clones the default logger under that
 * name and registers it.
 */
#pragma once
// The logger of a record target.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace orv_app_lib::db::detail {

inline std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  if (auto l = spdlog::get(target)) return l;
  auto l = spdlog::default_logger()->clone(target);
  try {
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread may have registered the name since the first lookup; its logger is then
    // shared.
    if (auto existing = spdlog::get(target)) return existing;
  }
  return l;
}

}  // namespace orv_app_lib::db::detail

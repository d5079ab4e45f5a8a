/*
 * Hands out one spdlog logger per target name, cloned from the default logger on first use; one
 * lock covers both lookup and registration.
 */
#include "hal_drivers/log.hpp"

#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace hal_drivers::log {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = spdlog::default_logger()->clone(name);
  spdlog::register_logger(created);
  return created;
}

}  // namespace hal_drivers::log

#include "orv_util/log.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <string>

namespace orv_util::log {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto base = spdlog::default_logger();
  auto created = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  try {
    // Takes the registry's formatter and the level set for this name.
    spdlog::initialize_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    // Registered meanwhile by code that does not go through here.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return created;
}

void init_console() {
  spdlog::set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v");
  spdlog::set_level(spdlog::level::err);
  spdlog::cfg::load_env_levels();
}

}  // namespace orv_util::log

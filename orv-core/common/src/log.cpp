/*
 * Creates loggers by name on first use and afterwards returns the one registered with spdlog.
 */
#include "log.hpp"

#include <mutex>

namespace common::detail {

namespace {
std::shared_ptr<spdlog::logger> named(const char* name) {
  static std::mutex m;
  // Covers lookup and registration together: spdlog throws when a name is registered twice.
  std::lock_guard lock(m);
  if (auto l = spdlog::get(name)) return l;
  auto base = spdlog::default_logger();
  auto l = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  l->set_level(base->level());
  spdlog::register_logger(l);
  return l;
}
}  // namespace

std::shared_ptr<spdlog::logger> settings_log() { return named("common::system"); }

}  // namespace common::detail

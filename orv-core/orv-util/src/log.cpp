/*
 * Hands out named spdlog loggers that write to the default logger's sinks, limits how often one
 * source may log at one site, and tracks the current source of each thread. SourceScope objects
 * form a stack through a thread-local pointer, so they must end in reverse order of creation, on
 * the thread that made them.
 */
#include "orv_util/log.hpp"

#include "orv_util/rate_limit.hpp"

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

Admitted admit_from_source(std::string_view source, std::string_view site) {
  static RateLimit limit(10, std::chrono::seconds(1));
  std::string key;
  key.reserve(source.size() + 1 + site.size());
  // The zero byte keeps the parts apart: "ab" with "c" and "a" with "bc" would otherwise share one
  // key.
  key.append(source).push_back('\0');
  key.append(site);
  auto v = limit.admit(key);
  return {v.pass, v.left_out};
}

namespace {
thread_local const std::string* current = nullptr;
}  // namespace

SourceScope::SourceScope(std::string_view source) : source_(source), outer_(current) { current = &source_; }

SourceScope::~SourceScope() { current = outer_; }

std::string_view current_source() { return current ? std::string_view(*current) : std::string_view(); }

void init_console() {
  spdlog::set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v");
  spdlog::set_level(spdlog::level::err);
  // Must come last, so that levels from the environment override the err default.
  spdlog::cfg::load_env_levels();
}

}  // namespace orv_util::log

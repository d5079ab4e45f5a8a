/*
 * Reports failures nothing else handled: panic writes to stderr and ends the process, while
 * LogEscaped logs a captured exception and returns.
 */
#include "orv_util/check.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orv_util {

void panic(std::string_view what, const char* file, int line) {
  // abort runs no destructors, so buffered log lines would be lost without this flush.
  if (auto l = spdlog::default_logger_raw()) l->flush();
  std::string text = "fatal: " + std::string(what) + " (" + file + ":" + std::to_string(line) + ")\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

void LogEscaped::operator()(const std::exception_ptr& e) const {
  if (!e) return;
  auto& l = log_ ? *log_ : *spdlog::default_logger_raw();
  try {
    // Rethrowing gives the handlers below the exception's type.
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    l.error("{}: unexpected exception: {}", task_, x.what());
  } catch (...) {
    l.error("{}: unexpected exception: {}", task_, "unknown exception");
  }
}

}  // namespace orv_util

/*
 * Gives the file system errors a std::error_category of their own, so they can travel in a
 * std::error_code next to the errors of the operating system.
 */
#include "common/fs/error.hpp"

#include <string>

namespace common::fs {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "common::fs"; }
  std::string message(int v) const override { return std::string(to_string(static_cast<Error>(v))); }
};

}  // namespace

std::string_view to_string(Error e) {
  switch (e) {
    case Error::NotADirectory: return "NotADirectory";
    case Error::DoesNotExist: return "DoesNotExist";
    case Error::NotAFile: return "NotAFile";
  }
  return "Unknown";
}

const std::error_category& error_category() {
  // Categories compare by address, so one shared instance is needed.
  static const Category category;
  return category;
}

std::error_code make_error_code(Error e) { return {static_cast<int>(e), error_category()}; }

}  // namespace common::fs

#pragma once
// Errors of the file helpers. I/O failures travel as std::error_code: the
// operating system's codes as they are, and the helpers' own three values in
// the "common::fs" category, whose message is the variant name.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "orv_util/result.hpp"

namespace common::fs {

enum class Error : std::uint8_t { NotADirectory = 1, DoesNotExist, NotAFile };

// "NotADirectory", "DoesNotExist", "NotAFile".
std::string_view to_string(Error e);

const std::error_category& error_category();
std::error_code make_error_code(Error e);

template <class T>
using IoResult = orv_util::Result<T, std::error_code>;
using IoStatus = orv_util::Status<std::error_code>;

}  // namespace common::fs

template <>
struct std::is_error_code_enum<common::fs::Error> : std::true_type {};

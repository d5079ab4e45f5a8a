#pragma once
// Multipart reading that keeps at most a given number of bytes of each file
// part on disk: the rest of the part is read and dropped, and the field's
// `size` still counts the whole part (so a caller can refuse it by size).

#include <cstdint>
#include <filesystem>

#include "orv_app_lib/web/handler.hpp"
#include "orv_app_lib/web/multipart.hpp"

namespace orv_app_lib::web {

namespace multipart {
orv_util::Result<Form, MultipartError> parse(const Request& req, const Limits& limits,
                                             const std::filesystem::path& temp_dir, uint64_t file_cap);
}  // namespace multipart

// multipart_body (the route's MultipartConfig), keeping at most `file_cap` bytes of a file part.
orv_util::Result<multipart::Form, Rejection> multipart_body(const Request& req, uint64_t file_cap);

}  // namespace orv_app_lib::web

#pragma once
// A route's multipart body: its limits, the extractor, and reading that keeps
// at most a given number of bytes of each file part on disk (the rest of the
// part is read and dropped, and the field's `size` still counts the whole
// part, so a caller can refuse it by size).

#include <cstdint>
#include <filesystem>
#include <utility>

#include "orv_app_lib/web/handler.hpp"
#include "orv_app_lib/web/multipart.hpp"

namespace orv_app_lib::web {

namespace multipart {
orv_util::Result<Form, MultipartError> parse(const Request& req, const Limits& limits,
                                             const std::filesystem::path& temp_dir, uint64_t file_cap);
}  // namespace multipart

// Body limits registered as application data.
struct MultipartConfig {
  multipart::Limits limits;
  std::filesystem::path temp_dir;  // empty: the system's temporary folder
};

struct Multipart {
  multipart::Form form;
};

// The check behind the extractor, usable directly in handlers.
orv_util::Result<multipart::Form, Rejection> multipart_body(const Request& req);
// multipart_body, keeping at most `file_cap` bytes of a file part.
orv_util::Result<multipart::Form, Rejection> multipart_body(const Request& req, uint64_t file_cap);

template <>
struct Extract<Multipart> {
  static orv_util::Result<Multipart, Rejection> from(Request& req) {
    auto f = multipart_body(req);
    if (!f) return orv_util::err(f.error());
    return Multipart{std::move(*f)};
  }
};

}  // namespace orv_app_lib::web

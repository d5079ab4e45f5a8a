#pragma once
// Streaming multipart/form-data reader. Text fields are held in memory up to
// a limit; file parts (those with a file name) are written to disk as they
// arrive.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_app_lib/web/http.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::web::multipart {

// File parts are written to "<temp dir>/orv-upload-XXXXXX".
inline constexpr std::string_view kPartPrefix = "orv-upload-";

struct Limits {
  uint64_t total = 52'428'800;   // whole stream
  uint64_t memory = 2'097'152;   // bytes of fields held in memory
  std::shared_ptr<Budget> disk;  // file parts on disk, shared with other requests; none: no bound
};

struct MultipartError {
  enum class Kind {
    NoContentDisposition,
    NoContentType,
    ParseContentType,
    Boundary,
    Nested,
    Incomplete,
    NotConsumed,
    TooLarge,
    Io,
  };
  Kind kind;
  std::string text;
  // HTTP status of the reply to a request whose body fails this way.
  uint16_t status() const { return kind == Kind::TooLarge ? 413 : 400; }
};

struct Field {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string text;                // content of an in-memory field
  std::shared_ptr<BodyFile> file;  // content of a file part
  uint64_t size = 0;
};

struct Form {
  std::vector<Field> fields;
  // First field of that name.
  const Field* get(std::string_view name) const;
};

// Boundary of a multipart/form-data content type.
orv_util::Result<std::string, MultipartError> boundary_of(std::string_view content_type);

class Parser {
 public:
  Parser(std::string boundary, Limits limits, std::filesystem::path temp_dir);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  orv_util::Status<MultipartError> feed(std::string_view chunk);
  orv_util::Result<Form, MultipartError> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads the whole body of a request (in memory or spilled to disk).
orv_util::Result<Form, MultipartError> parse(const Request& req, const Limits& limits,
                                             const std::filesystem::path& temp_dir);

}  // namespace orv_app_lib::web::multipart

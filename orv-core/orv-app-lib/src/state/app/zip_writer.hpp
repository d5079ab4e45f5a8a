#pragma once
// An uncompressed ZIP archive built in memory, or in a temporary file once it
// grows past a size: stored entries, no extra fields, no permissions, one
// modification time for every entry.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "orv_app_lib/web/http.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::state::app {

class ZipWriter {
 public:
  static constexpr std::uint64_t kMemoryLimit = 8u << 20;

  // With `spill_dir` the archive moves to a temporary file there once it
  // passes kMemoryLimit; without it, it stays in memory.
  explicit ZipWriter(std::chrono::system_clock::time_point modified, std::filesystem::path spill_dir = {});
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  // Names are written as given; two entries may share a name.
  void add(std::string_view name, std::string_view content);
  // The whole archive held in memory; the writer is spent afterwards.
  std::string finish();

  // The archive, in memory or in its temporary file (removed when the last
  // holder lets go).
  struct Archive {
    std::string bytes;
    std::shared_ptr<web::BodyFile> file;
  };
  orv_util::Result<Archive, std::error_code> close();

 private:
  void append(std::string_view bytes);
  std::uint64_t size() const { return spilled_ + body_.size(); }

  std::filesystem::path spill_dir_;
  std::shared_ptr<web::BodyFile> file_;
  int fd_ = -1;
  std::uint64_t spilled_ = 0;
  std::error_code failure_;
  std::string body_;
  std::string central_;
  std::uint16_t count_ = 0;
  std::uint16_t dos_time_ = 0;
  std::uint16_t dos_date_ = 0;
};

}  // namespace orv_app_lib::state::app

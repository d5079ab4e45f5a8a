#pragma once
// Read-only ZIP archives: the archive comment and the entries, streamed out
// decompressed (stored, deflate, bzip2 and zstd) with their checksums checked.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "orv_util/result.hpp"

namespace common::fs::zip {

struct EntryInfo {
  std::string name;  // as stored, not decoded
  std::uint16_t method = 0;
  std::uint64_t size = 0;  // decompressed
  std::uint32_t crc = 0;
  bool encrypted = false;
  // Permission bits and file type of an entry made on a Unix system.
  std::optional<std::uint32_t> unix_mode;

  bool is_dir() const { return !name.empty() && name.back() == '/'; }
  bool is_symlink() const;
};

class Archive {
 public:
  static orv_util::Result<Archive, error::Error> open(const std::filesystem::path& path);
  // Reads from memory; `data` must outlive the archive.
  static orv_util::Result<Archive, error::Error> from_memory(std::string_view data);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  // The archive comment's bytes (empty when there is none).
  std::string comment() const;
  std::uint64_t size() const;
  orv_util::Result<EntryInfo, error::Error> entry(std::uint64_t index) const;
  // Passes the decompressed content to `sink` piece by piece, then checks its
  // size and checksum. A sink that returns false stops the read with an error.
  orv_util::Status<error::Error> read(std::uint64_t index, const std::function<bool(std::string_view)>& sink) const;

 private:
  struct Impl;
  explicit Archive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace common::fs::zip

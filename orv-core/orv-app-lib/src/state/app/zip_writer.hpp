#pragma once
// An uncompressed ZIP archive built in memory: stored entries, no extra
// fields, no permissions, one modification time for every entry.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv_app_lib::state::app {

class ZipWriter {
 public:
  explicit ZipWriter(std::chrono::system_clock::time_point modified);
  // Names are written as given; two entries may share a name.
  void add(std::string_view name, std::string_view content);
  // The whole archive; the writer is spent afterwards.
  std::string finish();

 private:
  std::string body_;
  std::string central_;
  std::uint16_t count_ = 0;
  std::uint16_t dos_time_ = 0;
  std::uint16_t dos_date_ = 0;
};

std::uint32_t crc32(std::string_view data);

}  // namespace orv_app_lib::state::app

// ZIP reader and package check on arbitrary archive bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/fs/zip/archive.hpp"
#include "common/fs/zip/update_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto archive = common::fs::zip::Archive::from_memory(bytes);
  if (!archive) return 0;
  (void)archive->comment();
  for (std::uint64_t i = 0; i < archive->size() && i < 64; ++i) {
    auto info = archive->entry(i);
    if (!info) continue;
    // Bounded output per entry keeps decompression bombs cheap.
    std::size_t total = 0;
    (void)archive->read(i, [&](std::string_view piece) {
      total += piece.size();
      return total < (1u << 20);
    });
  }
  (void)common::fs::zip::is_valid_application_update(*archive, "x86_64-unknown-linux-gnu", std::string(64, '0'));
  return 0;
}

// A recipe's output read from an offset: whatever bytes the recipe wrote, the
// text is valid UTF-8, the size a byte count of the file, and only a sequence
// cut short at the end (three bytes at most) is left for the next read, which
// then has nothing new. The first input byte picks the offset.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/system/settings/recipe.hpp"
#include "orv_util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  namespace recipe = common::system::settings::recipe;
  // One folder for the whole run, removed at its end.
  static const struct Folder {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("orv_fuzz_recipe_output_" + std::to_string(::getpid()));
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } folder;
  const auto& dir = folder.path;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::ofstream(dir / "recipe.stdout", std::ios::binary | std::ios::trunc) << bytes;
  const uint64_t offset = data[0] % (bytes.size() + 2);  // one past the end as well

  auto r = recipe::read_offset_file(dir, "recipe.stdout", offset);
  if (!r || !r->first || !r->second) std::abort();
  const auto& text = *r->second;
  const uint64_t got = r->first->size;
  if (!orv_util::utf8::is_valid(text)) std::abort();
  if (offset > bytes.size()) {
    if (got != bytes.size() || !text.empty()) std::abort();
    return 0;
  }
  if (got < offset || got > bytes.size() || bytes.size() - got > 3) std::abort();
  auto next = recipe::read_offset_file(dir, "recipe.stdout", got);
  if (!next || !next->second || !next->second->empty() || next->first->size != got) std::abort();
  return 0;
}

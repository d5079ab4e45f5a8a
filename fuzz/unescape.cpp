// Unescaping never fails on unquoted text and never grows a valid UTF-8 input
// by more than the escapes can add.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orv_util/unescape.hpp"
#include "orv_util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = orv_util::unescape::unescape(in);
  if (in.find_first_of("\"'") == std::string_view::npos) {
    if (!r || *r != in) std::abort();
  }
  if (r) {
    // \u{...} can turn 5 input bytes into 4 output bytes at most; nothing grows.
    if (r->size() > in.size()) std::abort();
    if (orv_util::utf8::is_valid(in) && !orv_util::utf8::is_valid(*r)) std::abort();
  } else {
    (void)r.error().text();
    (void)r.error().debug();
  }
  return 0;
}

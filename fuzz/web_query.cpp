// Query and form decoding: never crash, always valid UTF-8 out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orv_app_lib/web/codec.hpp"

using namespace orv_app_lib::web;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto pairs = decode_query(in);
  for (const auto& [k, v] : pairs) {
    if (sanitize_utf8(k) != k || sanitize_utf8(v) != v) __builtin_trap();
    // A byte that is not UTF-8 becomes U+FFFD: three bytes out for one in.
    if (k.size() > in.size() * 3 || v.size() > in.size() * 3) __builtin_trap();
  }
  auto path = percent_decode(in, false);
  if (sanitize_utf8(path) != path) __builtin_trap();
  (void)query_value(pairs, "page");
  return 0;
}

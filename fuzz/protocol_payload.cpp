// Each payload decoder over arbitrary record bytes; the first byte picks it.
#include <cstdint>
#include <span>

#include "protocol_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr size_t n = fuzz_records::count(fuzz_records::All{});
  fuzz_records::raw_by_index(fuzz_records::All{}, data[0] % n, std::span<const uint8_t>(data + 1, size - 1));
  return 0;
}

// Frame reader over arbitrary bytes, every payload decoder over the frame it
// finds, and the writer over arbitrary payloads.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "protocol_records.hpp"

namespace v1 = orv_protocol::protocol::v1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto f = v1::parse_command(in);
  if (f) {
    const auto& m = f->markers.payload_marker;
    if (m.end > f->buffer.size() || m.start > m.end || f->buffer[m.end - 1] != 0) std::abort();
    fuzz_records::all_from_frame(fuzz_records::All{}, *f);
  }

  // Writer: the frame it makes must read back, ending at the first 0x00.
  if (size >= 3 && size - 3 <= v1::kMaxPayload) {
    auto payload = orv_protocol::data::Data::from_slice(in.subspan(3));
    const uint16_t command = static_cast<uint16_t>(data[1] << 8 | data[2]);
    auto frame = std::move(*payload).to_v1_protocol(data[0], command);
    if (!frame) std::abort();
    auto back = v1::parse_command(frame->span());
    const void* zero = std::memchr(data + 3, 0, size - 3);
    if (!zero) {
      if (back) std::abort();
    } else {
      const size_t z = static_cast<size_t>(static_cast<const uint8_t*>(zero) - (data + 3));
      if (!back || back->markers.device_id != data[0] || back->markers.command != command ||
          back->markers.payload_marker.end != v1::kHeaderSize + z + 1)
        std::abort();
    }
  }
  return 0;
}

// The serial stream decoder on arbitrary bytes: the first byte picks where the
// stream is split into two reads. Whole or split, the same messages come out,
// each from a start byte through its 00 0D 0A.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "orv_bg/comm/serial/codec.hpp"

using orv_bg::comm::serial::codec::Bytes;
using orv_bg::comm::serial::codec::ProtocolV1Codec;
using orv_bg::comm::serial::codec::SerialMessage;

namespace {
std::vector<SerialMessage> drain(Bytes& buf, std::vector<SerialMessage> out = {}) {
  while (auto d = ProtocolV1Codec::decode(buf))
    for (auto& m : d->messages) out.push_back(std::move(m));
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] % size;
  Bytes whole(data + 1, data + size);
  Bytes parts(data + 1, data + 1 + split);
  auto a = drain(whole);
  auto b = drain(parts);
  parts.insert(parts.end(), data + 1 + split, data + size);
  b = drain(parts, std::move(b));
  if (a != b || whole != parts) std::abort();
  for (const auto& m : a) {
    const size_t n = m.bytes.size();
    if (n < 4 || (m.bytes[0] != 0x01 && m.bytes[0] != 0x5B)) std::abort();
    if (m.bytes[n - 3] != 0x00 || m.bytes[n - 2] != 0x0D || m.bytes[n - 1] != 0x0A) std::abort();
  }
  return 0;
}

// The recipe socket's input buffer on arbitrary bytes: the first byte picks
// where the stream is split into two reads. Whole or split, the same items
// come out; nothing held exceeds the limit; after a value over the limit the
// same items come out as from a fresh buffer; each value goes on through the
// JSON parser and the command reader.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.hpp"
#include "orv_bg/tcp/command.hpp"

using orv_bg::tcp::command::ClientCommandMessage;
using orv_bg::tcp::command::InputBuffer;

namespace {
bool same(const std::vector<InputBuffer::Item>& a, const std::vector<InputBuffer::Item>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].kind != b[i].kind || a[i].text != b[i].text) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = data[0] % size;
  InputBuffer whole;
  InputBuffer parts;
  const auto a = whole.push(bytes);
  auto b = parts.push(bytes.substr(0, split));
  for (auto& item : parts.push(bytes.substr(split))) b.push_back(std::move(item));
  if (!same(a, b) || whole.pending() != parts.pending()) std::abort();
  if (whole.pending() > InputBuffer::kLimit || parts.pending() > InputBuffer::kLimit) std::abort();
  // An oversized value first: one Overflow, then what the bytes alone give.
  static const std::string oversized = "[\"" + std::string(InputBuffer::kLimit, 'x') + "\", {\"]\": 1}]";
  InputBuffer after;
  auto c = after.push(oversized);
  if (c.size() != 1 || c[0].kind != InputBuffer::Kind::Overflow || after.pending() != 0) std::abort();
  c = after.push(bytes);
  if (!same(a, c) || after.pending() != whole.pending()) std::abort();
  for (const auto& item : a) {
    if (item.kind != InputBuffer::Kind::Value) continue;
    if (auto v = common::json::parse(item.text)) (void)ClientCommandMessage::from_value(*v);
  }
  return 0;
}

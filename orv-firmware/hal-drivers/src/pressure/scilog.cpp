/*
 * Gathers received characters into lines and reads a time and three pressures from each line of
 * six comma-separated fields. push_data_and_parse calls parse at every stored newline, and parse
 * takes the whole buffer.
 */
#include "hal_drivers/pressure/transducer/scilog.hpp"

#include <vector>

#include "hal_drivers/text.hpp"

namespace hal_drivers::pressure::transducer::scilog {

const char* name(Error e) {
  switch (e) {
    case Error::ParsingError: return "ParsingError";
    case Error::WriteError: return "WriteError";
    case Error::UnknownUart: return "UnknownUart";
  }
  return "";
}

std::optional<Response> Parser::push_data_and_parse(std::string_view data) {
  std::optional<Response> newest;
  text::for_each_char(data, [&](std::string_view ch) {
    if (!text::push_bounded(rx_buffer_, ch, kLineCapacity)) return;
    // When one call completes several lines, the last valid one is returned; a malformed line
    // after it does not erase it.
    if (ch == "\n")
      if (auto r = parse()) newest = std::move(r);
  });
  return newest;
}

namespace {
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    // Empty fields are kept, so "a,,b" gives three.
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}
}  // namespace

std::optional<Response> Parser::parse() {
  if (rx_buffer_.find('\n') == std::string::npos) return std::nullopt;
  std::string line;
  // Emptying the buffer before the checks discards a malformed line, so it cannot spoil the next.
  line.swap(rx_buffer_);
  const auto fields = split(line, ',');
  if (fields.size() != 6) return std::nullopt;
  const auto time = fields[0];
  if (time.find(':') == std::string_view::npos || time.size() > 8) return std::nullopt;
  Response r;
  r.time = std::string(time);
  std::array<size_t, 3> decimals{};
  for (size_t i = 0; i < 3; ++i) {
    const auto field = fields[i + 1];
    if (field.find('.') == std::string_view::npos) return std::nullopt;
    const auto parts = split(field, '.');
    if (parts.size() == 2 && !parts[0].empty()) {
      r.pressures[i] = text::parse_float(text::trim(field));
      decimals[i] = parts[1].size();
    }
  }
  // All three pressures need equally many decimals: 1.25 beside 2.5 rejects the line. A field that
  // was not read counts as 0 decimals.
  if (decimals[0] != decimals[1] || decimals[1] != decimals[2]) return std::nullopt;
  return r;
}

}  // namespace hal_drivers::pressure::transducer::scilog

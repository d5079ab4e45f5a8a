#pragma once
// SciLog pressure monitor lines: "<time>,<p1>,<p2>,<p3>,<x>,<y>".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hal_drivers::pressure::transducer::scilog {

enum class Error : uint8_t { ParsingError, WriteError, UnknownUart };
const char* name(Error e);

struct Response {
  std::array<std::optional<float>, 3> pressures;
  std::string time;  // at most 8 bytes
  bool operator==(const Response&) const = default;
};

inline constexpr size_t kLineCapacity = 256;

class Parser {
 public:
  // Feeds received text; every complete line is parsed and what follows the
  // last line end stays buffered. Returns the newest reading parsed.
  std::optional<Response> push_data_and_parse(std::string_view text);
  std::optional<Response> parse();
  const std::string& buffer() const { return rx_buffer_; }

 private:
  std::string rx_buffer_;
};

}  // namespace hal_drivers::pressure::transducer::scilog

#pragma once
// Ohaus balance text lines: "<weight> <unit> [stability] [content]".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orv_util/result.hpp"

namespace hal_drivers::balance::ohaus {

enum class Error : uint8_t { ParsingError, WriteError, UnknownUart, UnknownUnits };
const char* name(Error e);

enum class Units : uint8_t { Grams = 0, Kilograms, Carats, Newtons, Ounces, Pounds };

orv_util::Result<Units, Error> units_from_text(std::string_view text);
const char* text(Units u);
const char* name(Units u);
// Unit code of the device protocol's balance status.
uint8_t status_code(Units u);

struct Response {
  float weight = 0.0f;
  Units units = Units::Grams;
  char32_t stability = 0;
  std::string content;  // at most 2 bytes
  bool operator==(const Response&) const = default;
};

// Tare and zero commands ("T" / "Z", line feed, carriage return).
inline constexpr uint8_t kTare[3] = {0x54, 0x0A, 0x0D};
inline constexpr uint8_t kZero[3] = {0x5A, 0x0A, 0x0D};

inline constexpr size_t kLineCapacity = 256;

class Parser {
 public:
  // Feeds received text; every complete line is parsed and what follows the
  // last line end stays buffered. Returns the newest reading parsed.
  std::optional<Response> push_data_and_parse(std::string_view text);
  // Parses the buffer (which must hold a line end) and empties it.
  std::optional<Response> parse();
  const std::string& buffer() const { return rx_buffer_; }

 private:
  std::string rx_buffer_;
};

}  // namespace hal_drivers::balance::ohaus

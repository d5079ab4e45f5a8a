/*
 * Collects balance text character by character in a bounded buffer and parses it at each line feed
 * into weight, units, stability and content. A line that fails a check yields nothing and doesn't
 * displace an earlier reading from the same call. One table serves the unit lookups in both
 * directions.
 */
#include "hal_drivers/balance/ohaus.hpp"

#include "hal_drivers/text.hpp"

namespace hal_drivers::balance::ohaus {

namespace {
struct UnitRow {
  Units unit;
  const char* text;
  const char* name;
  uint8_t code;
};
// Rows must stay in the order of the Units enum, because the lookups below use the enum value as
// the index.
constexpr UnitRow kUnits[] = {
    {Units::Grams, "g", "Grams", 0},     {Units::Kilograms, "kg", "Kilograms", 3}, {Units::Carats, "ct", "Carats", 4},
    {Units::Newtons, "N", "Newtons", 5}, {Units::Ounces, "oz", "Ounces", 1},       {Units::Pounds, "lb", "Pounds", 2},
};

// Needs a non-empty text, which the tokens are. For 0xC3 0xA9 the lead byte gives 3, then 3 * 64 +
// 0x29 = 233, which is U+00E9.
char32_t first_char(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return b;
  size_t n = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
  char32_t cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n && k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return cp;
}
}  // namespace

const char* name(Error e) {
  switch (e) {
    case Error::ParsingError: return "ParsingError";
    case Error::WriteError: return "WriteError";
    case Error::UnknownUart: return "UnknownUart";
    case Error::UnknownUnits: return "UnknownUnits";
  }
  return "";
}

orv_util::Result<Units, Error> units_from_text(std::string_view t) {
  for (const auto& row : kUnits)
    if (t == row.text) return row.unit;
  return orv_util::err(Error::UnknownUnits);
}

const char* text(Units u) { return kUnits[static_cast<size_t>(u)].text; }
const char* name(Units u) { return kUnits[static_cast<size_t>(u)].name; }
uint8_t status_code(Units u) { return kUnits[static_cast<size_t>(u)].code; }

std::optional<Response> Parser::push_data_and_parse(std::string_view data) {
  std::optional<Response> newest;
  text::for_each_char(data, [&](std::string_view ch) {
    // On overflow the buffer has been emptied, so the rest of the long line is collected as if it
    // began a new one.
    if (!text::push_bounded(rx_buffer_, ch, kLineCapacity)) return;
    if (ch == "\n")
      if (auto r = parse()) newest = std::move(r);
  });
  return newest;
}

std::optional<Response> Parser::parse() {
  if (rx_buffer_.find_first_of("\n\r") == std::string::npos) return std::nullopt;
  std::string line;
  // The swap empties the buffer before any check, so a rejected line is dropped too.
  line.swap(rx_buffer_);
  std::string_view s(line);
  while (s.substr(0, 2) == "\r\n") s.remove_prefix(2);
  while (s.substr(0, 2) == "\n\r") s.remove_prefix(2);
  const auto tokens = text::split_whitespace(s);
  if (tokens.size() < 2) return std::nullopt;
  const auto weight_token = tokens[0];
  // The weight needs a decimal point: "12.0 g" is read, "12 g" is not.
  if (weight_token.size() > 11 || weight_token.find('.') == std::string_view::npos) return std::nullopt;
  const auto weight = text::parse_float(weight_token);
  if (!weight) return std::nullopt;
  if (tokens[1].size() > 5) return std::nullopt;
  auto units = units_from_text(tokens[1]);
  if (!units) return std::nullopt;
  Response r{*weight, *units, 0, {}};
  if (tokens.size() > 2) r.stability = first_char(tokens[2]);
  // Content over 2 bytes is left out, but the reading still counts.
  if (tokens.size() > 3 && tokens[3].size() <= 2) r.content = std::string(tokens[3]);
  return r;
}

}  // namespace hal_drivers::balance::ohaus

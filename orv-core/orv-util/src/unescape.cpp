/*
 * Undoes shell-like quoting in a string, and shows strings quoted for debug output. unescape walks
 * the input one character at a time through three states: outside quotes, inside single quotes,
 * where text is literal, and inside double quotes, where backslash escapes count. A failure comes
 * back as an UnescapeError with a position and a copy of the input; it may wrap a
 * ParseUnicodeError, which may wrap a ParseIntError. The text methods give the readable message,
 * the debug methods the structure, with strings passed through quoted.
 */
#include "orv_util/unescape.hpp"

#include "orv_util/utf8.hpp"

namespace orv_util::unescape {

std::string quoted(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  // Bytes that are no UTF-8 are shown as U+FFFD, never copied.
  const std::string s = utf8::is_valid(text) ? std::string(text) : utf8::to_lossy(text);
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xF];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

// "\\" followed by `x`, built by appending: g++ 12 at -O3 warns falsely
// (-Wrestrict) on the inlined `"\\" + std::string(x)`.
std::string escaped(std::string_view x) {
  std::string e(1, '\\');
  e.append(x);
  return e;
}

// Takes hex digits of either case after one optional plus sign; an empty string and a lone plus
// are different errors.
Result<std::uint32_t, ParseIntError> parse_hex_u32(std::string_view s) {
  using K = ParseIntError::Kind;
  if (s.empty()) return err(ParseIntError{K::Empty});
  if (s[0] == '+') {
    if (s.size() == 1) return err(ParseIntError{K::InvalidDigit});
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return err(ParseIntError{K::InvalidDigit});
    }
    v = v * 16 + d;
    // Checked after each digit, so v stays below 2^36 and the 64-bit sum cannot wrap, however many
    // digits follow. Leading zeros do no harm: 0000000041 gives 0x41.
    if (v > 0xFFFFFFFFu) return err(ParseIntError{K::PosOverflow});
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string ParseIntError::text() const {
  switch (kind) {
    case Kind::Empty: return "cannot parse integer from empty string";
    case Kind::InvalidDigit: return "invalid digit found in string";
    case Kind::PosOverflow: return "number too large to fit in target type";
  }
  return {};
}

std::string ParseIntError::debug() const {
  static const char* names[] = {"Empty", "InvalidDigit", "PosOverflow"};
  // The enum value is the index, so the array must match the numeric order of Kind.
  return std::string("ParseIntError { kind: ") + names[static_cast<int>(kind)] + " }";
}

std::string ParseUnicodeError::text() const {
  if (std::holds_alternative<BraceNotFound>(v)) return "expected '{' character in unicode escape";
  if (auto* e = std::get_if<ParseHexFailed>(&v))
    return "could not parse " + e->string + " as u32 hex: " + e->source.text();
  // std::get throws on the wrong alternative, so this line relies on ParseUnicodeFailed being the
  // one left.
  return "could not parse " + std::to_string(std::get<ParseUnicodeFailed>(v).value) + " as a unicode char";
}

std::string ParseUnicodeError::debug() const {
  if (std::holds_alternative<BraceNotFound>(v)) return "BraceNotFound";
  if (auto* e = std::get_if<ParseHexFailed>(&v))
    return "ParseHexFailed { source: " + e->source.debug() + ", string: " + unescape::quoted(e->string) + " }";
  return "ParseUnicodeFailed { value: " + std::to_string(std::get<ParseUnicodeFailed>(v).value) + " }";
}

// Null unless the hex number failed to parse; the pointer leads into this error and dies with it.
const ParseIntError* ParseUnicodeError::cause() const {
  auto* e = std::get_if<ParseHexFailed>(&v);
  return e ? &e->source : nullptr;
}

std::string UnescapeError::text() const {
  if (auto* e = std::get_if<InvalidEscape>(&v))
    return "invalid escape " + e->escape + " at " + std::to_string(e->index) + " in " + e->string;
  const auto& u = std::get<InvalidUnicode>(v);
  return "\\u could not be parsed at " + std::to_string(u.index) + " in " + u.string + ": " + u.source.text();
}

std::string UnescapeError::debug() const {
  if (auto* e = std::get_if<InvalidEscape>(&v))
    return "InvalidEscape { escape: " + unescape::quoted(e->escape) + ", index: " + std::to_string(e->index) +
           ", string: " + unescape::quoted(e->string) + " }";
  const auto& u = std::get<InvalidUnicode>(v);
  return "InvalidUnicode { source: " + u.source.debug() + ", index: " + std::to_string(u.index) +
         ", string: " + unescape::quoted(u.string) + " }";
}

const ParseUnicodeError* UnescapeError::cause() const {
  auto* e = std::get_if<InvalidUnicode>(&v);
  return e ? &e->source : nullptr;
}

Result<std::string, UnescapeError> unescape(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  bool in_single = false;
  bool in_double = false;
  std::size_t pos = 0;    // byte offset of the next character
  std::size_t index = 0;  // character position of the next character

  // Reads the next character; false at the end of the input. Bytes that are
  // not valid UTF-8 count as one character each and are copied as they are.
  auto next = [&](std::string_view& ch) {
    if (pos >= input.size()) return false;
    const auto d = utf8::decode(input, pos);
    ch = input.substr(pos, d.length);
    pos += d.length;
    ++index;
    return true;
  };
  auto invalid_unicode = [&](std::size_t at, ParseUnicodeError e) {
    return err(UnescapeError{InvalidUnicode{std::move(e), at, std::string(input)}});
  };

  std::string_view c;
  while (next(c)) {
    // next has already moved index on, so this is the position of c in characters, not bytes: in
    // "é\q", quotes included, the backslash is at 2 and the bad escape is reported at 3, though q
    // is byte 4.
    const std::size_t i = index - 1;
    if (in_single) {
      if (c == "'") {
        in_single = false;
      } else {
        out += c;
      }
      continue;
    }
    // Outside quotes a backslash is an ordinary character and is copied.
    if (!in_double) {
      if (c == "\"") {
        in_double = true;
      } else if (c == "'") {
        in_single = true;
      } else {
        out += c;
      }
      continue;
    }
    if (c == "\"") {
      in_double = false;
      continue;
    }
    if (c != "\\") {
      out += c;
      continue;
    }
    std::string_view x;
    // A backslash that ends the input is reported at its own position; the errors below use the
    // position of the character after it.
    if (!next(x)) return err(UnescapeError{InvalidEscape{"\\", i, std::string(input)}});
    if (x.size() == 1) {
      switch (x[0]) {
        case ' ':
        case '"':
        case '$':
        case '\'':
        case '\\':
        case '`': out += x; continue;
        case 'a': out += '\x07'; continue;
        case 'b': out += '\x08'; continue;
        case 'e':
        case 'E': out += '\x1B'; continue;
        case 'f': out += '\x0C'; continue;
        case 'n': out += '\n'; continue;
        case 'r': out += '\r'; continue;
        case 't': out += '\t'; continue;
        case 'v': out += '\x0B'; continue;
        case 'u': break;
        default: return err(UnescapeError{InvalidEscape{escaped(x), i + 1, std::string(input)}});
      }
    } else {
      return err(UnescapeError{InvalidEscape{escaped(x), i + 1, std::string(input)}});
    }
    // \u{hex}
    const std::size_t p = i + 1;
    std::string_view brace;
    if (!next(brace) || brace != "{") return invalid_unicode(p, {BraceNotFound{}});
    const std::size_t start = pos;
    std::size_t end = input.size();
    std::string_view d;
    while (next(d)) {
      if (d == "}") {
        // pos already stands after the one-byte brace, so the digits end one byte before it.
        // Without a closing brace they run to the end of the input.
        end = pos - 1;
        break;
      }
    }
    const std::string_view digits = input.substr(start, end - start);
    auto value = parse_hex_u32(digits);
    if (!value) return invalid_unicode(p, {ParseHexFailed{value.error(), std::string(digits)}});
    const std::uint32_t cp = *value;
    // Surrogates and values past 0x10FFFF are no Unicode scalar values, and append would encode
    // them without a check.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid_unicode(p, {ParseUnicodeFailed{cp}});
    utf8::append(out, static_cast<char32_t>(cp));
  }
  // An unclosed quote is no error: "ab yields ab.
  return out;
}

}  // namespace orv_util::unescape

/*
 * Decodes URL query text into key and value pairs of valid UTF-8. decode_query splits the raw
 * text, percent_decode resolves the escapes in each piece, and sanitize_utf8 repairs the resulting
 * bytes. query_value then looks up a key in the finished pairs.
 */
#include "orv_app_lib/web/codec.hpp"

namespace orv_app_lib::web {
namespace {
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    // A stray continuation byte leaves len at 0 and fails here, as does a sequence cut off by the
    // end of the text.
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Overlong forms, surrogates and values past U+10FFFF are invalid.
      static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) ok = false;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped, so decoding resumes at the very next one. The cut-off pair E2 82
      // therefore becomes two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string raw;
  raw.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      raw.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      raw.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      raw.push_back(c);
    }
  }
  // Repair has to wait until all escapes are resolved, since one character may span several of
  // them, as in "%C3%A9".
  return sanitize_utf8(raw);
}

QueryPairs decode_query(std::string_view query) {
  QueryPairs out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of the data.
    // "a&&c=2=3" gives a with an empty value and c with "2=3".
    auto seg = query.substr(pos, amp - pos);
    if (!seg.empty()) {
      auto eq = seg.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(percent_decode(seg, true), std::string());
      else
        out.emplace_back(percent_decode(seg.substr(0, eq), true), percent_decode(seg.substr(eq + 1), true));
    }
    pos = amp + 1;
  }
  return out;
}

// Returns the first match and reports further ones only through repeated, which may be null.
std::optional<std::string> query_value(const QueryPairs& pairs, std::string_view key, bool* repeated) {
  std::optional<std::string> found;
  if (repeated) *repeated = false;
  for (const auto& [k, v] : pairs) {
    if (k != key) continue;
    if (found) {
      if (repeated) *repeated = true;
    } else {
      found = v;
    }
  }
  return found;
}

}  // namespace orv_app_lib::web

#pragma once
// URL query-string and form decoding.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv_app_lib::web {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Percent-decodes; '+' becomes a space when plus_is_space. Malformed escapes
// are kept literally; invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text, bool plus_is_space);

// Decodes "a=1&b=2" pairs in order; empty segments are skipped, a pair
// without '=' has an empty value.
QueryPairs decode_query(std::string_view query);

// The single value of a key; nullopt when absent. `repeated` is set when
// the key occurs more than once.
std::optional<std::string> query_value(const QueryPairs& pairs, std::string_view key, bool* repeated = nullptr);

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace orv_app_lib::web

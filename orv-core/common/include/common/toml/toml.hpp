#pragma once
// TOML form of the records declared for the JSON toolkit (common/json/record.hpp):
// one Record<T> declaration serves both formats. Reading goes through the
// record DOM, so the rules and error texts are the JSON ones; writing keeps
// the declared key order (free-form maps ascending), which toml++ cannot.
//
//   auto s = common::toml::from_str<Settings>(text);   // Result<Settings, Error>
//   auto t = common::toml::to_string(*s);              // Result<std::string, Error>
//
// Written layout: plain keys first, then sub-tables as [a.b] sections and
// record lists as [[a.b]]; a table holding only sub-tables gets no header of
// its own, a table without any keys a bare header; arrays of two or more
// values one element per line (4-space indent), shorter ones inline; absent
// (null) values left out. Dates and times are read as a one-key object
// {"$__toml_datetime": "<TOML text>"} (so a date is never taken for a text) and
// written back as they were.

#include <string>
#include <string_view>

#include "common/json/json.hpp"
#include "orv_util/result.hpp"

namespace common::toml {

inline constexpr std::string_view kDateTimeKey = "$__toml_datetime";

struct Error {
  std::string message;

  const std::string& text() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = orv_util::Result<T, Error>;

// TOML document text -> record DOM (a JSON object). Syntax errors carry the
// line and column: "TOML parse error at line 3, column 7: ...".
Result<json::Json> parse(std::string_view text);

// Record DOM (a JSON object) -> TOML text. Fails for values TOML cannot hold
// (null inside an array, integers above the signed 64-bit range, a root that
// is not an object).
Result<std::string> emit(const json::Json& root);

template <class T>
Result<T> from_value(const json::Json& v) {
  auto r = json::Codec<T>::read(v);
  if (!r) return orv_util::err(Error{std::move(r).error().message});
  return std::move(r).value();
}

template <class T>
Result<T> from_str(std::string_view text) {
  auto v = parse(text);
  if (!v) return orv_util::err(std::move(v).error());
  return from_value<T>(*v);
}

template <class T>
Result<std::string> to_string(const T& v, const json::WriteOptions& o = {}) {
  return emit(json::to_value(v, o));
}

}  // namespace common::toml

#pragma once
// Writing JSON text onto the end of a buffer, for texts assembled part by
// part without a tree of the whole (or a copy per part).
//
//   std::string out = "{\"a\":";
//   common::json::dump_into(out, value);   // as dump(value)
//   common::json::escape_into(out, name);  // as escape(name)
//   common::json::string_into(out, name);  // as dump(Json(name))

#include <charconv>
#include <string>
#include <string_view>

#include "common/json/record.hpp"

namespace common::json {

// Appends dump(v).
void dump_into(std::string& out, const Json& v);
// Appends escape(text).
void escape_into(std::string& out, std::string_view text);
// The scalars' text as dump() writes it: a quoted string (invalid UTF-8
// replaced), a number (null when not finite), an integer.
void string_into(std::string& out, std::string_view v);
void double_into(std::string& out, double v);
template <class I>
void int_into(std::string& out, I v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace common::json

#pragma once
// Writing JSON text onto the end of a buffer, for texts assembled part by
// part without a tree of the whole (or a copy per part).
//
//   std::string out = "{\"a\":";
//   common::json::dump_into(out, value);   // as dump(value)
//   common::json::escape_into(out, name);  // as escape(name)

#include <string>
#include <string_view>

#include "common/json/record.hpp"

namespace common::json {

// Appends dump(v).
void dump_into(std::string& out, const Json& v);
// Appends escape(text).
void escape_into(std::string& out, std::string_view text);

}  // namespace common::json

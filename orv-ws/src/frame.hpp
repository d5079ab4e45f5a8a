#pragma once
// The text of a server frame: [name, payload as JSON text].

#include <string>
#include <string_view>

#include "common/json/json.hpp"

namespace orv_ws::message {

inline std::string frame_text(std::string_view name, std::string_view payload) {
  std::string s = "[";
  s += common::json::quote(name);
  s += ',';
  s += common::json::quote(payload);
  s += ']';
  return s;
}

}  // namespace orv_ws::message

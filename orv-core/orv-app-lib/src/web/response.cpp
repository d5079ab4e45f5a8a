#include "orv_app_lib/web/response.hpp"

#include <charconv>
#include <cmath>

namespace orv_app_lib::web {

void write_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  out += common::json::escape(s);
  out.push_back('"');
}

void write_json_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view t(buf, static_cast<size_t>(end - buf));
  out += t;
  // Keep a fraction so the value reads back as a float.
  if (t.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

}  // namespace orv_app_lib::web

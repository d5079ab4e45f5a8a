#include "orv_app_lib/server/cors.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/beast/core/string.hpp>

namespace orv_app_lib::server::cors {
namespace {
std::string_view trimmed(std::string_view o) {
  while (!o.empty() && std::isspace(static_cast<unsigned char>(o.front()))) o.remove_prefix(1);
  while (!o.empty() && (std::isspace(static_cast<unsigned char>(o.back())) || o.back() == '/')) o.remove_suffix(1);
  return o;
}
std::string normalize(std::string_view o) {
  std::string s(trimmed(o));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
}  // namespace

AllowList::AllowList(std::string_view host, uint16_t port, std::optional<std::string_view> extra) {
  auto p = std::to_string(port);
  origins_.push_back("http://localhost:" + p);
  origins_.push_back("http://127.0.0.1:" + p);
  std::string h = normalize(host);
  if (!h.empty() && h != "0.0.0.0" && h != "::" && h != "[::]" && h != "localhost" && h != "127.0.0.1") {
    bool v6 = h.find(':') != std::string::npos && h.front() != '[';
    origins_.push_back("http://" + (v6 ? "[" + h + "]" : h) + ":" + p);
  }
  if (extra) {
    std::string_view rest = *extra;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto item = normalize(rest.substr(0, comma));
      if (!item.empty() && item != "*" && item != "null") origins_.push_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

bool AllowList::allowed(std::string_view origin) const {
  const auto o = trimmed(origin);
  // The list holds lower-case origins.
  return std::any_of(origins_.begin(), origins_.end(),
                     [&](const std::string& a) { return boost::beast::iequals(a, o); });
}

std::optional<std::string> env_origins() {
  const char* v = std::getenv("CORS_ALLOWED_ORIGINS");
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace orv_app_lib::server::cors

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
// Host and port of an authority ("lab.test:8000", "[::1]", ...); the port is
// 80 when absent. nullopt when the port is not a number or the host is longer
// than any host name or address (253 bytes).
struct Authority {
  std::string_view host;
  unsigned long port = 80;
};
constexpr std::size_t kMaxHost = 253;
// Needs a non-empty argument, as both callers ensure. The colon is sought from the closing bracket
// on, so "[::1]:8000" splits into host "[::1]" and port 8000; "lab.test:" has no digits and gives
// nullopt.
std::optional<Authority> authority(std::string_view a) {
  Authority out;
  const auto close = a.front() == '[' ? a.find(']') : std::string_view::npos;
  const auto colon = a.find(':', close == std::string_view::npos ? 0 : close);
  out.host = a.substr(0, colon);
  if (out.host.empty() || out.host.size() > kMaxHost) return std::nullopt;
  if (colon == std::string_view::npos) return out;
  const auto digits = a.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  out.port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    out.port = out.port * 10 + static_cast<unsigned long>(c - '0');
  }
  return out;
}
// The authority of an http:// origin.
std::optional<Authority> http_origin(std::string_view origin) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || !boost::beast::iequals(origin.substr(0, scheme.size()), scheme))
    return std::nullopt;
  return authority(origin.substr(scheme.size()));
}
std::optional<Authority> host_of(std::optional<std::string_view> host) {
  if (!host) return std::nullopt;
  auto h = trimmed(*host);
  if (h.empty()) return std::nullopt;
  return authority(h);
}
std::string normalize(std::string_view o) {
  std::string s(trimmed(o));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
}  // namespace

AllowList::AllowList(std::string_view host, uint16_t port, std::optional<std::string_view> extra) : port_(port) {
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

bool AllowList::own(std::string_view origin, std::optional<std::string_view> host) const {
  if (allowed(origin)) return true;
  const auto o = http_origin(trimmed(origin));
  const auto h = host_of(host);
  return o && h && o->port == h->port && boost::beast::iequals(o->host, h->host);
}

bool AllowList::page(std::string_view origin, std::optional<std::string_view> host) const {
  if (allowed(origin)) return true;
  const auto o = http_origin(trimmed(origin));
  const auto h = host_of(host);
  return o && h && o->port == port_ && boost::beast::iequals(o->host, h->host);
}

// One foreign origin among several is enough to refuse. Without an Origin header Sec-Fetch-Site
// decides, and "-" stands in for the origin; when that is missing too, the request passes.
std::optional<std::string> AllowList::refused(const std::vector<std::string_view>& origins,
                                              std::optional<std::string_view> fetch_site,
                                              std::optional<std::string_view> host) const {
  for (auto o : origins)
    if (!own(o, host)) return std::string(o);
  if (origins.empty() && fetch_site && !boost::beast::iequals(trimmed(*fetch_site), "same-origin") &&
      !boost::beast::iequals(trimmed(*fetch_site), "none"))
    return std::string("-");
  return std::nullopt;
}

std::optional<std::string> env_origins() {
  const char* v = std::getenv("CORS_ALLOWED_ORIGINS");
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace orv_app_lib::server::cors

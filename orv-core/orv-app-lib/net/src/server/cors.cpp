/*
 * Decides from a request's headers whether it is answered, by the host it names and the origin it
 * comes from. AllowList's constructor builds two lists, full origins and bare host names, from the
 * listening address, the machine's name and two comma-separated texts. check() then judges the
 * Host, picks out the session cookie, and goes on to Origin, Sec-Fetch-Site and Referer unless the
 * request only reads. Two parsers serve it: host_name() validates a host strictly, authority()
 * merely splits host from port for comparing.
 */
#include "orv_app_lib/server/cors.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include <boost/beast/core/string.hpp>

#include "orv_app_lib/server/session.hpp"
#include "orv_util/log.hpp"
#include "orv_util/rate_limit.hpp"
#include "orv_util/unescape.hpp"

ORV_LOG_TARGET("orv_app_lib::server");

namespace orv_app_lib::server::cors {
namespace {
using boost::beast::iequals;

bool space(char c) { return c == ' ' || c == '\t'; }
// Strips only spaces and tabs, the blanks HTTP allows around a header value, so a Host of
// "lab.test/" keeps its slash and host_name() refuses it.
std::string_view trim_space(std::string_view o) {
  while (!o.empty() && space(o.front())) o.remove_prefix(1);
  while (!o.empty() && space(o.back())) o.remove_suffix(1);
  return o;
}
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
// `a` must not be empty, since front() is read at once; each caller checks that first.
std::optional<Authority> authority(std::string_view a) {
  Authority out;
  // Colons inside brackets belong to the IPv6 address, so the search for the port starts at the
  // bracket: "[::1]:8000" gives close 4 and colon 5, hence host "[::1]" and port 8000.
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
  if (origin.size() <= scheme.size() || !iequals(origin.substr(0, scheme.size()), scheme)) return std::nullopt;
  return authority(origin.substr(scheme.size()));
}
std::optional<Authority> host_of(std::optional<std::string_view> host) {
  if (!host) return std::nullopt;
  auto h = trimmed(*host);
  if (h.empty()) return std::nullopt;
  return authority(h);
}
std::string lower(std::string_view o) {
  std::string s(o);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
std::string normalize(std::string_view o) { return lower(trimmed(o)); }

// An IP literal's text, NUL-terminated for inet_pton; false when too long.
template <std::size_t N>
bool c_text(std::string_view s, char (&buf)[N]) {
  if (s.size() >= N) return false;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  return true;
}

// The host of an authority as a Host header or an origin writes it: a host
// name (letters, digits, '-', '.', '_'; no empty label) without one trailing dot, an IPv4
// literal, or an IPv6 literal in brackets (kept); then an optional port of
// one to five digits. Anything else is no host.
struct HostName {
  std::string_view name;
  bool ip = false;
};
std::optional<HostName> host_name(std::string_view a) {
  if (a.empty()) return std::nullopt;
  HostName out;
  std::string_view rest;
  if (a.front() == '[') {
    const auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.name = a.substr(0, close + 1);
    rest = a.substr(close + 1);
    char buf[64];
    in6_addr addr{};
    // inet_pton wants the address without brackets. The character test also keeps out a NUL byte,
    // at which inet_pton would stop reading early.
    const auto inner = out.name.substr(1, out.name.size() - 2);
    const bool chars = std::all_of(inner.begin(), inner.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
    if (!chars || !c_text(inner, buf) || inet_pton(AF_INET6, buf, &addr) != 1) return std::nullopt;
    out.ip = true;
  } else {
    const auto colon = a.find(':');
    out.name = a.substr(0, colon);
    if (colon != std::string_view::npos) rest = a.substr(colon);
    if (out.name.empty() || out.name.size() > kMaxHost) return std::nullopt;
    const bool chars = std::all_of(out.name.begin(), out.name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
    if (!chars) return std::nullopt;
    if (out.name.back() == '.') out.name.remove_suffix(1);
    if (out.name.empty() || out.name.front() == '.' || out.name.find("..") != std::string_view::npos)
      return std::nullopt;
    char buf[16];
    in_addr addr{};
    // A name that is no IPv4 address is still a host name, so failure here only leaves ip false.
    out.ip = c_text(out.name, buf) && inet_pton(AF_INET, buf, &addr) == 1;
  }
  if (rest.empty()) return out;
  const auto digits = rest.substr(1);
  if (rest.front() != ':' || digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned long port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return out;
}

// A name as configured: lower case, without a port and a trailing dot; empty
// when it is none or an IP literal (every one is served anyway).
std::string configured_name(std::string_view text) {
  auto h = host_name(trimmed(text));
  if (!h || h->ip) return {};
  return lower(h->name);
}

// Each item of a comma-separated list.
template <class F>
void each_item(std::string_view list, F f) {
  // An empty item between commas is passed on, and the callers drop it; a trailing comma yields
  // none. "a,,b," gives "a", "" and "b".
  while (!list.empty()) {
    auto comma = list.find(',');
    f(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

bool same_origin_or_none(std::optional<std::string_view> fetch_site) {
  if (!fetch_site) return false;
  const auto f = trimmed(*fetch_site);
  return iequals(f, "same-origin") || iequals(f, "none");
}

// A Referer of a page of the request's own origin: http://, then exactly the
// checked Host's host and port, then the path or nothing. A page of another
// origin cannot make a browser send it.
bool own_referer(std::string_view referer, std::string_view host) {
  constexpr std::string_view scheme = "http://";
  referer = trim_space(referer);
  if (referer.size() <= scheme.size() || !iequals(referer.substr(0, scheme.size()), scheme)) return false;
  const auto rest = referer.substr(scheme.size());
  // Cuts out the authority: "lab.test:8000/a?b" gives "lab.test:8000". Text before an '@' would be
  // user information and not the host, so such an authority is refused.
  const auto at = rest.find_first_of("/?#");
  const auto a = rest.substr(0, at);
  if (a.empty() || a.find('@') != std::string_view::npos || !host_name(a)) return false;
  const auto r = authority(a);
  const auto h = host.empty() ? std::nullopt : authority(host);
  return r && h && r->port == h->port && iequals(r->host, h->host);
}

// `noun` is "host" or "origin": one line a second at most for each.
void log_refusal(orv_util::RateLimit& lines, std::string_view what, std::string_view noun, const std::string& named) {
  const auto verdict = lines.admit(std::string(noun) + " " + named);
  if (verdict.left_out > 0)
    orv_util::log::caused(*ORV_LOG, spdlog::level::warn, "{} refusals of {} {} left out", verdict.left_out, noun,
                          orv_util::unescape::quoted(named));
  if (verdict.pass)
    orv_util::log::caused(*ORV_LOG, spdlog::level::warn, "{} {}", what, orv_util::unescape::quoted(named));
}
}  // namespace

// names_ is filled after origins_ because it also takes over their hosts: an origin listed in
// `extra` lets its host name through own_host() as well.
AllowList::AllowList(std::string_view host, uint16_t port, std::optional<std::string_view> extra,
                     std::optional<std::string_view> hosts)
    : port_(port) {
  auto p = std::to_string(port);
  origins_.push_back("http://localhost:" + p);
  origins_.push_back("http://127.0.0.1:" + p);
  std::string h = normalize(host);
  if (!h.empty() && h != "0.0.0.0" && h != "::" && h != "[::]" && h != "localhost" && h != "127.0.0.1") {
    bool v6 = h.find(':') != std::string::npos && h.front() != '[';
    origins_.push_back("http://" + (v6 ? "[" + h + "]" : h) + ":" + p);
  }
  if (extra)
    each_item(*extra, [&](std::string_view o) {
      // Origins are compared as whole texts, so "*" would be no wildcard here; it is dropped, as
      // is "null", which browsers send for a page without an origin of its own.
      auto item = normalize(o);
      if (!item.empty() && item != "*" && item != "null") origins_.push_back(item);
    });

  names_.push_back("localhost");
  char machine[256] = {};
  if (gethostname(machine, sizeof machine - 1) == 0)
    if (auto name = configured_name(machine); !name.empty()) {
      names_.push_back(name);
      names_.push_back(name + ".local");
    }
  if (auto name = configured_name(host); !name.empty()) names_.push_back(name);
  for (const auto& o : origins_)
    if (auto at = o.find("://"); at != std::string::npos)
      if (auto name = configured_name(std::string_view(o).substr(at + 3)); !name.empty()) names_.push_back(name);
  if (hosts)
    each_item(*hosts, [&](std::string_view item) {
      if (auto name = configured_name(item); !name.empty()) names_.push_back(name);
    });
  // std::unique drops only adjacent equals, so the sort must come first; "localhost" alone arrives
  // twice.
  std::sort(names_.begin(), names_.end());
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
}

bool AllowList::allowed(std::string_view origin) const {
  const auto o = trimmed(origin);
  // The list holds lower-case origins.
  return std::any_of(origins_.begin(), origins_.end(), [&](const std::string& a) { return iequals(a, o); });
}

bool AllowList::own_host(std::string_view host) const {
  const auto h = host_name(trim_space(host));
  if (!h) return false;
  if (h->ip) return true;
  return std::any_of(names_.begin(), names_.end(), [&](const std::string& n) { return iequals(n, h->name); });
}

// True for a listed origin, or for one with the host and port of the Host header, as when a page
// talks to the server it came from. Without a usable Host only the list counts.
bool AllowList::own(std::string_view origin, std::optional<std::string_view> host) const {
  if (allowed(origin)) return true;
  const auto o = http_origin(trimmed(origin));
  const auto h = host_of(host);
  return o && h && o->port == h->port && iequals(o->host, h->host);
}

bool AllowList::page(std::string_view origin, std::optional<std::string_view> host) const {
  if (allowed(origin)) return true;
  const auto o = http_origin(trimmed(origin));
  const auto h = host_of(host);
  return o && h && o->port == port_ && iequals(o->host, h->host);
}

// The order counts: the Host is judged before origins are compared with it, so own(), page() and
// own_referer() see only a host that own_host() accepted, or none. Fields set before an Origin
// refusal, such as host and cookie, stay filled in.
Verdict AllowList::check(const Head& head, Kind kind, orv_util::RateLimit& lines) const {
  Verdict v;
  std::size_t hosts = 0;
  std::optional<std::string_view> host, fetch_site, first_origin, referer;
  bool requested_with = false;
  session::SessionCookie cookie;
  // For a repeated header the first value counts, but Hosts are also counted, Cookies add up, and
  // Origins are gone through again below.
  for (const auto& [name, value] : head.headers) {
    if (iequals(name, "Host")) {
      if (hosts++ == 0) host = value;
    } else if (iequals(name, "Cookie")) {
      cookie.read(value);
    } else if (iequals(name, "Origin")) {
      if (!first_origin) first_origin = value;
    } else if (iequals(name, "Sec-Fetch-Site")) {
      if (!fetch_site) fetch_site = value;
    } else if (iequals(name, "X-Requested-With")) {
      requested_with = true;
    } else if (iequals(name, "Referer")) {
      if (!referer) referer = value;
    }
  }
  // Two Host headers are refused even when they agree, and so is HTTP/1.1 without one. An HTTP/1.0
  // request may lack it.
  if (hosts > 1 || (hosts == 0 && head.version >= 11) || (host && !own_host(*host))) {
    std::string named = hosts == 0 ? "-" : "";
    for (const auto& [name, value] : head.headers)
      if (iequals(name, "Host")) named += (named.empty() ? "" : ", ") + value;
    log_refusal(lines, "Refused request for host", "host", named);
    v.refusal = Verdict::Refusal::Host;
    return v;
  }
  if (host) v.host = trim_space(*host);
  // value() must be asked before the values are moved out in the next step.
  v.cookie = cookie.value();
  if (cookie.values.size() > 1) v.tossed = std::move(cookie.values);
  if (kind == Kind::Reading) return v;

  std::optional<std::string_view> foreign;
  for (const auto& [name, value] : head.headers)
    if (iequals(name, "Origin") && !(kind == Kind::Upgrade ? page(value, host) : own(value, host))) {
      foreign = value;
      break;
    }
  // Without an Origin header, Sec-Fetch-Site can still show that a browser sent the request from
  // another site. A request with neither header passes. The "-" stands for the unnamed origin in
  // the log.
  if (!foreign && kind != Kind::Upgrade && !first_origin && fetch_site && !same_origin_or_none(fetch_site))
    foreign = "-";
  if (foreign) {
    log_refusal(lines, kind == Kind::Upgrade ? "Refused WebSocket upgrade from origin" : "Refused request from origin",
                "origin", std::string(*foreign));
    v.refusal = Verdict::Refusal::Origin;
    return v;
  }
  if (kind != Kind::WritingGet) return v;
  // A navigation or an image of another page sends none of these; a typed
  // URL or a bookmark sends Sec-Fetch-Site none, which proves nothing.
  const bool same_origin = fetch_site && iequals(trimmed(*fetch_site), "same-origin");
  // One proof is enough. X-Requested-With counts by its presence, since a browser lets a page of
  // another origin send it only after a preflight request.
  if (same_origin || requested_with || (referer && own_referer(*referer, v.host))) return v;
  std::string what = "Refused GET that changes state without Sec-Fetch-Site same-origin, X-Requested-With or a Referer";
  what += " of its own origin (Sec-Fetch-Site ";
  what += fetch_site ? orv_util::unescape::quoted(trimmed(*fetch_site)) : std::string("absent");
  what += referer ? ", Referer of another origin" : ", no Referer";
  what += ") from origin";
  log_refusal(lines, what, "origin", std::string(first_origin.value_or("-")));
  v.refusal = Verdict::Refusal::Origin;
  return v;
}

// Empty for a malformed host or an IP literal, as a cookie's Domain attribute is for host names.
// The result is a view into `host` and lives no longer than it.
std::string_view cookie_domain(std::string_view host) {
  const auto h = host_name(trim_space(host));
  if (!h || h->ip) return {};
  return h->name;
}

// Unset and empty stay distinct, though AllowList adds nothing for either. The text is copied
// because a later setenv() may change what getenv() pointed to.
std::optional<std::string> env_origins() {
  const char* v = std::getenv("CORS_ALLOWED_ORIGINS");
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_hosts() {
  const char* v = std::getenv("ALLOWED_HOSTS");
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace orv_app_lib::server::cors

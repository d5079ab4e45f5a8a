#pragma once
// The browser boundary: which names the server answers under, which pages
// may change state or open the WebSocket, and the one check of every request
// against them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv_util {
class RateLimit;
}

namespace orv_app_lib::server::cors {

// Carried by every reply: no page of another origin frames the server's
// pages, and no browser guesses a reply's type.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kReplyHeaders{{
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", "frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
}};

// Sets them on a reply's headers (web::Headers, or the HTTP library's fields).
template <class Fields>
void add_reply_headers(Fields& headers) {
  for (const auto& [name, value] : kReplyHeaders) headers.set(name, std::string(value));
}

// The body of the 400 to a request or upgrade the Host check refused; the
// name itself is not echoed.
inline constexpr std::string_view kNotServed =
    "Bad request\nThis name is not one the server answers under; ALLOWED_HOSTS adds names.\n";

// What a request asks, as the check sees it.
enum class Kind {
  Reading,     // a route that changes nothing, a preflight, a path no route takes
  Writing,     // a POST route: a browser sends Origin with it
  WritingGet,  // another route that changes state: a browser may send no Origin with it
  Upgrade,     // the WebSocket upgrade
};

// The request as far as the check reads it.
struct Head {
  unsigned version = 11;  // HTTP major * 10 + minor
  std::span<const std::pair<std::string, std::string>> headers;
};

// What the check found. The views point into the request's headers.
struct Verdict {
  enum class Refusal {
    None,
    Host,    // not under one of the server's names, or no single Host: 400
    Origin,  // a page of another origin, or a writing GET without its proof
  };
  Refusal refusal = Refusal::None;
  // The Host header once checked; empty when an HTTP/1.0 request sent none.
  std::string_view host;
  // The value of the one session cookie; none also when several came.
  std::optional<std::string_view> cookie;
  // Every session cookie's value when more than one came: the request is
  // served as one without, their sessions end and the reply clears them.
  std::vector<std::string_view> tossed;
};

class AllowList {
 public:
  // Origins: http://localhost:<port> and http://127.0.0.1:<port>,
  // http://<host>:<port> when the bind host is a specific address, and the
  // comma-separated origins of `extra` (CORS_ALLOWED_ORIGINS).
  // Names: any IP literal, localhost, the machine's host name and
  // <host name>.local, a bind host that is a name, the hosts of the extra
  // origins and the comma-separated names of `hosts` (ALLOWED_HOSTS).
  AllowList(std::string_view bind_host, uint16_t port, std::optional<std::string_view> extra,
            std::optional<std::string_view> hosts = std::nullopt);
  bool allowed(std::string_view origin) const;
  const std::vector<std::string>& origins() const { return origins_; }
  // Whether a Host header's value names the server: compared without case,
  // one trailing dot and the port; nothing but a host name or an IP literal
  // (v6 in brackets) and a port passes.
  bool own_host(std::string_view host) const;

  // The one check of a browser request, before it is routed:
  // - Host: exactly one (none is allowed before HTTP/1.1), naming the server;
  // - the session cookie: several count as none, and are all returned;
  // - Writing and WritingGet: every Origin is the server's own (http:// and
  //   the request's Host, or on the list), and a Sec-Fetch-Site other than
  //   same-origin or none comes with an Origin; a WritingGet also needs one
  //   proof no page of another origin can have a browser send: Sec-Fetch-Site
  //   same-origin, an X-Requested-With header, or a Referer of http:// and
  //   the checked Host (none proves nothing: a typed URL sends it);
  // - Upgrade: every Origin is on the list or a page of the Host's host on
  //   the HTTP port.
  // A refusal is logged, at most once a second per host or origin (`lines`).
  Verdict check(const Head& head, Kind kind, orv_util::RateLimit& lines) const;

 private:
  bool own(std::string_view origin, std::optional<std::string_view> host) const;
  bool page(std::string_view origin, std::optional<std::string_view> host) const;

  std::vector<std::string> origins_;
  std::vector<std::string> names_;  // lower case, without a trailing dot
  uint16_t port_ = 0;
};

// The host name of a checked Host header, for a cookie's Domain: without the
// port and a trailing dot; empty for an IP literal or none.
std::string_view cookie_domain(std::string_view host);

// Origins from the environment variable CORS_ALLOWED_ORIGINS, if set.
std::optional<std::string> env_origins();
// Names from the environment variable ALLOWED_HOSTS, if set.
std::optional<std::string> env_hosts();

}  // namespace orv_app_lib::server::cors

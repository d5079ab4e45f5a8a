#pragma once
// Cross-origin allow-list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv_app_lib::server::cors {

class AllowList {
 public:
  // http://localhost:<port> and http://127.0.0.1:<port>, http://<host>:<port>
  // when the bind host is a specific address, and the comma-separated
  // origins of `extra` (the CORS_ALLOWED_ORIGINS setting).
  AllowList(std::string_view bind_host, uint16_t port, std::optional<std::string_view> extra);
  bool allowed(std::string_view origin) const;
  const std::vector<std::string>& origins() const { return origins_; }

  // On the list, or http://<host> of the request's own Host header (port 80
  // when absent on either side).
  bool own(std::string_view origin, std::optional<std::string_view> host) const;
  // On the list, or a page of the Host header's host on the HTTP port:
  // http://<host>:<port>.
  bool page(std::string_view origin, std::optional<std::string_view> host) const;

  // Whether a request that changes state may be served for the page that
  // sent it: every Origin header is `own`, and a Sec-Fetch-Site other than
  // same-origin or none comes with an Origin. nullopt when served; else the
  // origin to name ("-" when it sent none). A request with neither header
  // (a program) is served.
  std::optional<std::string> refused(const std::vector<std::string_view>& origins,
                                     std::optional<std::string_view> fetch_site,
                                     std::optional<std::string_view> host) const;

 private:
  std::vector<std::string> origins_;
  uint16_t port_ = 0;
};

// Origins from the environment variable CORS_ALLOWED_ORIGINS, if set.
std::optional<std::string> env_origins();

}  // namespace orv_app_lib::server::cors

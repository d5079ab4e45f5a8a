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

 private:
  std::vector<std::string> origins_;
};

// Origins from the environment variable CORS_ALLOWED_ORIGINS, if set.
std::optional<std::string> env_origins();

}  // namespace orv_app_lib::server::cors

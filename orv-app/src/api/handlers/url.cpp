#include "url.hpp"

namespace orv_app::api::handlers {

orv_util::Result<std::string, orv_app_lib::error::Error> absolute_url(const orv_app_lib::web::Request& req,
                                                                      std::string_view path, const std::string* query) {
  // Only a Host the server checked as one of its names: a host name or an IP
  // literal and a port, nothing that could end a header or the authority.
  if (req.host.empty())
    return orv_util::err(orv_app_lib::error::Error::bad_request("cannot build a URL from the request's host"));
  std::string url = "http://";
  url += req.host;
  url += path;
  if (query) {
    url += '?';
    url += *query;
  }
  return url;
}

std::string download_users_models_path(std::string_view user, std::string_view models) {
  return "/api/users/" + std::string(user) + "/" + std::string(models) + "/download";
}

std::string batch_modify_users_models_path(std::string_view user, std::string_view models) {
  return "/api/users/" + std::string(user) + "/" + std::string(models) + "/batch";
}

}  // namespace orv_app::api::handlers

#pragma once
// The head of a reply whose body is held whole, written as text so that head
// and body leave in one gather write.

#include <optional>
#include <string>

#include "orv_app_lib/web/http.hpp"

namespace orv_app_lib::server::server {

// The status line, the reply's headers in order, "Connection" as keep-alive
// needs it, "Content-Length" and the blank line: the bytes the HTTP library
// writes for the same reply. nullopt when the library must write it (a status
// without a body, or a header it manages itself).
std::optional<std::string> reply_head(const web::Response& resp, unsigned version, bool keep_alive);

}  // namespace orv_app_lib::server::server

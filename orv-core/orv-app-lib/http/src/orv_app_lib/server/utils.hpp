#pragma once
// Static files of the browser front end.

#include <filesystem>

#include "orv_app_lib/server/router.hpp"

namespace orv_app_lib::server::utils {

// Mounts "<static_root>/spa" at "/" with the index file "index.html"; logs
// an error and mounts nothing when the folder cannot be resolved.
void static_handler(router::Scope& scope, const std::filesystem::path& static_root);

// The reply for one file request under a canonical root folder.
web::Response serve_file(const std::filesystem::path& root, std::string_view rel, std::string_view method);

}  // namespace orv_app_lib::server::utils

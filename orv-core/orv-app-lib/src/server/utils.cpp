/*
 * Serves static files from the "spa" directory below a configured root. static_handler resolves
 * that directory once, when it registers, and installs a handler that passes the rest of each
 * request path to serve_file. That function turns the path into a file name segment by segment and
 * answers with the file's path and MIME type, not with its content.
 */
#include "orv_app_lib/server/utils.hpp"

#include <spdlog/spdlog.h>

#include "orv_app_lib/error.hpp"

namespace orv_app_lib::server::utils {
namespace {

std::string_view mime_of(const std::filesystem::path& p) {
  auto ext = p.extension().string();
  // tolower is undefined for negative values, which a plain char can have; hence the detour
  // through unsigned char.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "application/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json" || ext == ".map") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".webp") return "image/webp";
  if (ext == ".woff") return "font/woff";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".ttf") return "font/ttf";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".wasm") return "application/wasm";
  return "application/octet-stream";
}

}  // namespace

web::Response serve_file(const std::filesystem::path& root, std::string_view rel, std::string_view method) {
  if (method != "GET" && method != "HEAD") {
    auto r = web::Response::empty(405);
    r.headers.set("Allow", "GET, HEAD");
    return r;
  }
  std::filesystem::path p = root;
  size_t pos = 0;
  // `<=` lets an empty path through once, and the last segment sets pos to size + 1, which ends
  // the loop. Empty segments are dropped, so "a//b.js" becomes a/b.js below the root.
  while (pos <= rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    auto seg = rel.substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty()) continue;
    // No parent steps, hidden files or embedded NULs.
    if (seg.front() == '.' || seg.find('\0') != std::string_view::npos || seg.find('\\') != std::string_view::npos)
      return web::Response::empty(404);
    p /= std::string(seg);
  }
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) p /= "index.html";
  // Resolves symbolic links and fails for a missing file, so the prefix comparison sees where a
  // link really leads. `root` has to be canonical as well, as static_handler passes it, because
  // paths are compared as text.
  auto canon = std::filesystem::canonical(p, ec);
  if (ec || !std::filesystem::is_regular_file(canon, ec)) return web::Response::empty(404);
  auto rs = root.native();
  if (canon.native().compare(0, rs.size(), rs) != 0) return web::Response::empty(404);
  web::Response r;
  r.status = 200;
  r.headers.set("Content-Type", std::string(mime_of(canon)));
  r.file = canon;
  return r;
}

void static_handler(web::Scope& scope, const std::filesystem::path& static_root) {
  // A relative static_root counts from the file system's root: "srv/www" and "/srv/www" both give
  // /srv/www/spa.
  std::filesystem::path p = std::filesystem::path("/") / static_root / "spa";
  std::error_code ec;
  auto root = std::filesystem::canonical(p, ec);
  if (ec || !std::filesystem::is_directory(root)) {
    // ec is still clear when the path exists but is no directory, so the log entry gets its reason
    // here. Nothing is registered in either case, and the server goes on without static files.
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    spdlog::error("Error serving static files: {}, {}", error::Error::io(ec).held()->debug(),
                  error::debug_quote(p.string()));
    return;
  }
  scope.service("/", [root](web::Request& req) -> web::HandlerResult {
    auto tail = req.match_info("tail").value_or("");
    return serve_file(root, tail, req.method);
  });
}

}  // namespace orv_app_lib::server::utils

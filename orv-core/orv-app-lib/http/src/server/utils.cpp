/*
 * Serves files below a fixed root as the catch-all service of a scope. The request's tail is
 * checked segment by segment and rebuilt as a relative path, which is then looked up beneath the
 * root. The reply names the file and its type instead of holding its bytes. A refused segment and
 * a missing file give the same 404.
 */
#include "orv_app_lib/server/utils.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "common/fs/beneath.hpp"

#include "orv_app_lib/error.hpp"
#include "orv_util/log.hpp"
#include "orv_util/utf8.hpp"

ORV_LOG_TARGET("orv_app_lib::server");

namespace orv_app_lib::server::utils {
namespace {

std::string_view mime_of(const std::filesystem::path& p) {
  auto ext = p.extension().string();
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold.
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
  std::filesystem::path below;
  size_t pos = 0;
  // With `<=`, a path without a final slash still ends the loop, since pos becomes size + 1.
  // "/a//b/" yields "a" and "b"; an empty tail leaves `below` empty, which stands for the root.
  while (pos <= rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    auto seg = rel.substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty()) continue;
    // No parent steps, hidden files or control characters.
    if (seg.front() == '.' || orv_util::utf8::has_control(seg) || seg.find('\\') != std::string_view::npos)
      return web::Response::empty(404);
    below /= std::string(seg);
  }
  // No link below the root is followed; only a regular file is served.
  namespace beneath = common::fs::beneath;
  // A directory is answered with its index.html, so the root itself gives the start page. One
  // without that file ends in the 404 below.
  if (auto st = beneath::stat_of(root, below); st && S_ISDIR(st->st_mode)) below /= "index.html";
  auto real = beneath::real_root(root);
  if (!real || !beneath::open_read(root, below)) return web::Response::empty(404);
  const auto file = (*real / below).lexically_normal();
  web::Response r;
  r.status = 200;
  r.headers.set("Content-Type", std::string(mime_of(file)));
  r.file = file;
  return r;
}

void static_handler(router::Scope& scope, const std::filesystem::path& static_root) {
  // A relative "srv/www" becomes "/srv/www/spa"; an absolute root replaces the leading "/".
  std::filesystem::path p = std::filesystem::path("/") / static_root / "spa";
  // The real path, taken once; links in it are allowed, none below it.
  auto real = common::fs::beneath::real_root(p);
  if (!real) {
    const std::error_code ec = real.error();
    ORV_LOG->error("Error serving static files: {}, {}", error::Error::io(ec).held()->debug(),
                   error::debug_quote(p.string()));
    // No service is registered then, so these paths fall to the scope's other entries or its
    // default.
    return;
  }
  // The prefix "/" fits any path left in the scope, so entries registered after this one are not
  // reached. Register it last.
  scope.service("/", [root = *real](web::Request& req) -> web::HandlerResult {
    auto tail = req.match_info("tail").value_or("");
    return serve_file(root, tail, req.method);
  });
}

}  // namespace orv_app_lib::server::utils

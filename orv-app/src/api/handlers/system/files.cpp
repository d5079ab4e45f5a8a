// The system routes that take files: the local library, the application
// update upload and the Python package upload.

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

#include "common/fs/app/update.hpp"
#include "common/fs/beneath.hpp"
#include "common/fs/files.hpp"
#include "common/fs/python.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app/api/access.hpp"
#include "orv_app/api/handlers/system.hpp"
#include "orv_app_lib/system/update.hpp"
#include "orv_app_lib/web/request/render.hpp"
#include "orv_util/utf8.hpp"
#include "system_common.hpp"

namespace orv_app::api::handlers::system {

namespace stdfs = std::filesystem;
namespace app = common::fs::app;
using common::json::Json;
using orv_app_lib::error::Error;
using orv_app_lib::error::ResponseError;
using web::request::render::json;

namespace {

// Sorts a system error into bad input or an I/O failure: the two codes tested below become
// InvalidRequestContent, any other stays an I/O error. The first of them is what open gives under
// O_NOFOLLOW when the last path component is a symbolic link.
Error io_error(std::error_code ec) {
  // A link or a non-file where a file is expected, or a file too large to read whole.
  if (ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::file_too_large)
    return Error(ResponseError::InvalidRequestContent);
  return Error::io(ec);
}

// Looks inside a common error for a system error, so that this function and io_error agree on what
// counts as bad input. Only that verdict is taken from io_error; other I/O errors, like the
// remaining kinds, go through from_common.
Error file_error(const common::error::Error& e) {
  if (const auto* io = e.get<common::error::Error::Kind::StdIo>()) {
    const auto mapped = io_error(io->code);
    if (mapped.code() == ResponseError::InvalidRequestContent) return mapped;
  }
  return from_common(e);
}

// Passes a field's content to `sink` piece by piece.
template <class Sink>
orv_util::Status<Error> each_piece(const web::multipart::Field& f, Sink&& sink) {
  // A field held in memory reaches the sink in one call, even when its text is empty, while an
  // empty file gives no call at all. update_local_lib has to allow for that difference.
  if (!f.file) return sink(std::string_view(f.text));
  // O_NOFOLLOW refuses a stored path whose last component is a link, and O_CLOEXEC keeps the
  // descriptor out of programs this process starts.
  const int fd = ::open(f.file->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return orv_util::err(io_error(std::error_code(errno, std::generic_category())));
  char buf[65536];
  orv_util::Status<Error> r = orv_util::Ok{};
  for (;;) {
    // A read returns at most 65536 bytes, so a file of 150000 bytes comes in at least three
    // pieces. A piece may end in the middle of a line or a character, and sinks must not depend on
    // where it ends.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before data arrives; that is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r = orv_util::err(io_error(std::error_code(errno, std::generic_category())));
      break;
    }
    if (n == 0) break;
    r = sink(std::string_view(buf, static_cast<size_t>(n)));
    // A refusal from the sink leaves the loop instead of returning, so the descriptor is closed on
    // this path too.
    if (!r) break;
  }
  ::close(fd);
  return r;
}

// Appends every "file" part of the form through a writer opened per part.
template <class Open>
orv_util::Status<Error> append_parts(const ApplicationUpdateUpload& form, Open&& open) {
  // The entries are positions in form.form.fields, in the order the parts came. With no file part
  // the loop does nothing and the call succeeds.
  for (std::size_t i : form.files) {
    auto w = open();
    if (!w) return orv_util::err(file_error(w.error()));
    ORV_TRY(each_piece(form.form.fields[i], [&](std::string_view bytes) -> orv_util::Status<Error> {
      if (auto r = w->write(bytes); !r) return orv_util::err(io_error(r.error()));
      return orv_util::Ok{};
    }));
    // Closing is checked because a write error may show up only there.
    if (auto r = w->close(); !r) return orv_util::err(io_error(r.error()));
  }
  return orv_util::Ok{};
}

// A library file part: a file name ending in ".py" and a content type of
// application/octet-stream or text/plain, x-python or x-python-script.
bool is_library_file(const web::multipart::Field& f) {
  // Both the name and the type must be present, which is why update_local_lib may dereference
  // part.filename after this test.
  if (!f.filename || !f.content_type) return false;
  std::string_view t = *f.content_type;
  // Parameters are cut off first: "text/plain ; charset=utf-8" becomes "text/plain " here and
  // "text/plain" once the trailing spaces go. The comparison below is case-sensitive.
  if (auto semi = t.find(';'); semi != std::string_view::npos) t = t.substr(0, semi);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  const bool type_ok = t == "application/octet-stream" || t == "text/plain" || t == "text/x-python" ||
                       t == "text/x-python-script";
  const std::string_view name = *f.filename;
  return type_ok && name.size() >= 3 && name.substr(name.size() - 3) == ".py";
}

// The final component of a client's file name ("/" and "\" both separate);
// empty, as no name at all, when the name holds a control character.
std::string final_component(std::string_view name) {
  if (orv_util::utf8::has_control(name)) return {};
  // "C:\tmp\lib.py" gives "lib.py", a name without a separator is kept whole, and "lib/" gives an
  // empty string. "." and ".." come back unchanged, so callers must test for them as well as for
  // an empty result.
  const auto at = name.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? name : name.substr(at + 1));
}

// "[\"a\", \"b\"]"
std::string debug_list(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += orv_app_lib::error::debug_quote(paths[i]);
  }
  return out + "]";
}

// Reads the library tree and renders it as JSON text, both for the listing and for the reply after
// a deletion. File names on disk need not be UTF-8 but JSON text must be, so a tree that cannot be
// converted is an error and not a partial listing.
orv_util::Result<web::RawJson, Error> tree_json(const common::system::SystemSettings& settings) {
  auto tree = settings.get_local_lib_hierarchy();
  if (!tree) return orv_util::err(from_common(tree.error()));
  auto j = common::fs::to_json(*tree);
  if (!j) return orv_util::err(Error::json("path contains invalid UTF-8 characters"));
  return web::RawJson{j->dump()};
}

// Gathers the values the Python package helpers take from the settings, so that listing and upload
// build them in the same way.
common::fs::python::PythonSetup python_setup(const common::system::SystemSettings& s) {
  return {s.settings.recipe.python_path, s.deployment.rpi, s.python_package_temp_dir()};
}

}  // namespace

// Checks a multipart form and takes ownership of it. File parts are measured first, then file_name
// is read, then the numbers in list order, and the first problem ends the call. A form with an
// oversized file part and no file_name is therefore answered 413, not 400.
orv_util::Result<ApplicationUpdateUpload, web::Rejection> ApplicationUpdateUpload::from(web::multipart::Form form) {
  ApplicationUpdateUpload u;
  auto text = [&](std::string_view name) -> orv_util::Result<std::string, web::Rejection> {
    const auto* f = form.get(name);
    if (!f) return orv_util::err(web::Rejection{400, "Field \"" + std::string(name) + "\" is missing"});
    if (f->file) return orv_util::err(web::Rejection{400, "Field \"" + std::string(name) + "\" is not text"});
    return f->text;
  };
  // Reads a decimal integer that must fill the whole field: "12" and "-3" pass, while an empty
  // text, " 12", "+12" and "12x" are refused, as is a value too large for 64 bits.
  auto number = [&](std::string_view name, std::int64_t& out) -> orv_util::Status<web::Rejection> {
    auto t = text(name);
    if (!t) return orv_util::err(t.error());
    const char* b = t->data();
    const char* e = b + t->size();
    auto [p, ec] = std::from_chars(b, e, out);
    if (ec != std::errc() || p != e || t->empty())
      return orv_util::err(web::Rejection{400, "Field \"" + std::string(name) + "\" is not an integer"});
    return orv_util::Ok{};
  };
  for (std::size_t i = 0; i < form.fields.size(); ++i) {
    const auto& f = form.fields[i];
    if (f.name != "file") continue;
    // A part may be held in a file or in memory, so the size is taken from whichever holds it. The
    // limit applies to each part by itself.
    const std::uint64_t size = f.file ? f.file->size : f.text.size();
    if (size > kMaxFilePart) return orv_util::err(web::Rejection{413, "Field \"file\" is too large"});
    // Positions are kept rather than pointers, because the fields move into u with the form at the
    // end.
    u.files.push_back(i);
  }
  auto name = text("file_name");
  if (!name) return orv_util::err(name.error());
  u.file_name = std::move(*name);
  const std::initializer_list<std::pair<std::string_view, std::int64_t*>> numbers = {
      {"start", &u.start}, {"end", &u.end},       {"size", &u.size},
      {"chunk", &u.chunk}, {"chunks", &u.chunks}, {"chunk_size", &u.chunk_size}};
  for (const auto& [key, slot] : numbers) {
    if (auto r = number(key, *slot); !r) return orv_util::err(r.error());
  }
  // The form moves last because the lambdas above read it by reference.
  u.form = std::move(form);
  return u;
}

web::HandlerResult get_local_libraries(web::Request& req) {
  auto st = ORV_TRY(app_state(req));
  auto tree = ORV_TRY(tree_json(*st->settings()));
  return json(req, web::success_data(std::move(tree), "successfully fetched library"), 200);
}

web::HandlerResult get_local_lib_file(web::Request& req, web::Query<web::system::GetLibraryPathQuery> q) {
  auto st = ORV_TRY(app_state(req));
  const stdfs::path root = st->settings()->local_lib_path();
  // Outside the library, lexically: refused before anything is looked up.
  const auto rel = common::fs::beneath::lexically_below(root, q->path);
  // "." is the library folder itself, which is not a file that can be returned.
  if (!rel || *rel == ".") return orv_util::err(Error(ResponseError::InvalidRequestContent));
  auto file = common::fs::read_file_content_and_filename(root, root / *rel);
  if (!file) return orv_util::err(io_error(file.error()));
  Json out = Json::object();
  out["content"] = std::move(file->first);
  out["filename"] = std::move(file->second);
  return json(req, web::success_data(web::RawJson{common::json::dump(out)}, "successfully fetched library file"), 200);
}

web::HandlerResult update_local_lib(web::Request& req, web::Multipart body) {
  auto st = ORV_TRY(app_state(req));
  // Held for the whole request, so the removals and writes below use one settings object.
  const auto settings = st->settings();
  const stdfs::path root = settings->local_lib_path();
  std::size_t written = 0;
  for (const auto& part : body.form.fields) {
    // Parts that do not qualify are passed over without an error and are missing from the count in
    // the reply.
    if (!is_library_file(part) || orv_util::utf8::has_control(part.name)) continue;
    const std::string name = final_component(*part.filename);
    if (name.empty() || name == "." || name == "..") continue;
    // The old file goes before the first piece is written, because all pieces of a part go through
    // the same write call under the same name. If two parts end in the same name, the later one
    // removes what the earlier one wrote, and both are counted.
    if (auto d = common::fs::beneath::remove(root, name, common::fs::beneath::Remove::File); !d)
      return orv_util::err(io_error(d.error()));
    bool any = false;
    ORV_TRY(each_piece(part, [&](std::string_view bytes) -> orv_util::Status<Error> {
      any = true;
      if (auto w = settings->write_file_to_local_lib(name, bytes); !w) return orv_util::err(file_error(w.error()));
      return orv_util::Ok{};
    }));
    // An empty uploaded file yields no piece. Without this write its old version would be gone and
    // no new file made.
    if (!any) {
      if (auto w = settings->write_file_to_local_lib(name, ""); !w) return orv_util::err(file_error(w.error()));
    }
    ++written;
  }
  return json(req, web::success_message("successfully uploaded library: wrote " + std::to_string(written) + " files"),
              200);
}

web::HandlerResult delete_from_local_lib(web::Request& req,
                                         web::Json<web::users::models::BatchModifyUsersModelsRequestPayload> body) {
  auto st = ORV_TRY(app_state(req));
  const auto settings = st->settings();
  // An absent flag counts as false. When it is set the listed paths are dropped, so the request
  // means the whole library even if it also names files.
  const bool all = body->all == true;
  if (auto d = settings->delete_from_local_lib(all, all ? std::nullopt : body->paths); !d)
    return orv_util::err(from_common(d.error()));
  // Read after the deletion, so the reply shows what is left.
  auto tree = ORV_TRY(tree_json(*settings));
  std::string message = all            ? "successfully cleared libraries"
                        : !body->paths ? "no files specified"
                                       : "successfully deleted: " + debug_list(*body->paths);
  return json(req, web::success_data(std::move(tree), std::move(message)), 200);
}

// Takes one chunk of an update archive per request. Chunk 1 clears the earlier update first, and
// the chunk whose number equals chunks starts the unpacking; an upload with chunks equal to 1 does
// it all in one request. Data is appended in the order it arrives, so the client must send the
// chunks in sequence.
web::HandlerResult update_application_from_source(web::Request& req, ApplicationUpdateUpload form) {
  auto st = ORV_TRY(app_state(req));
  const auto paths = orv_app_lib::system::update::update_paths(*st->settings());
  if (form.chunk == 1) {
    orv_app_lib::system::update::clear_application_update(*st->status());
    if (auto c = app::clear_and_create_upload_app_path(paths); !c) return orv_util::err(file_error(c.error()));
  }
  ORV_TRY(append_parts(form, [&] { return app::append_to_app_update_archive(paths); }));
  if (form.chunk == form.chunks) {
    // The check and unpacking run on after the reply; the progress lock keeps
    // readers waiting until they end.
    std::thread([status = st->status(), paths, trust = app::UpdateTrust::from_environment()] {
      (void)orv_app_lib::system::update::extract_application_update(*status, paths, trust);
    }).detach();
  }
  auto p = web::system::ChunkUploadResponsePayload::make(form.chunk, form.chunks, form.size);
  return json(req, web::success_data(std::move(p), "application source upload in progress"), 200);
}

web::HandlerResult get_installed_python_packages(web::Request& req, const SystemContext& ctx) {
  auto st = ORV_TRY(app_state(req));
  auto pkgs = common::fs::python::get_installed_python_packages(*ctx.runner, python_setup(*st->settings()));
  if (!pkgs) return orv_util::err(from_common(pkgs.error()));
  web::system::GetPythonPackagesResponsePayload p;
  for (auto& [name, version] : *pkgs) p.python_packages.push_back({std::move(name), std::move(version)});
  return json(req, web::success_data(std::move(p), "successfully fetched installed Python packages"), 200);
}

// Collects chunks as update_application_from_source does, but the last request runs the installer
// itself and answers when it has ended, so an install error reaches the client.
web::HandlerResult upload_python_package(web::Request& req, ApplicationUpdateUpload form, const SystemContext& ctx) {
  auto st = ORV_TRY(app_state(req));
  // The name selects the archive that chunks are added to, so the client must send the same
  // file_name each time. It is reduced and tested again on each request.
  const std::string name = final_component(form.file_name);
  if (name.empty() || name == "." || name == "..") return orv_util::err(Error(ResponseError::InvalidRequestContent));
  const auto setup = python_setup(*st->settings());
  // Only a wheel file name inside the staging folder reaches the installer.
  if (!common::fs::python::wheel_file_path(setup, name))
    return orv_util::err(Error(ResponseError::InvalidRequestContent));
  // An upload begun again from chunk 1 starts with a cleared archive instead of adding to earlier
  // bytes.
  if (form.chunk == 1) {
    if (auto c = common::fs::python::clear_and_create_python_package_install_archive(setup, name); !c)
      return orv_util::err(file_error(c.error()));
  }
  ORV_TRY(
      append_parts(form, [&] { return common::fs::python::append_to_python_package_install_archive(setup, name); }));
  auto p = web::system::ChunkUploadResponsePayload::make(form.chunk, form.chunks, form.size);
  if (form.chunk != form.chunks)
    return json(req, web::success_data(std::move(p), "python package source upload in progress"), 200);
  if (auto r = common::fs::python::install_python_package_from_whl(*ctx.runner, setup, name); !r)
    return orv_util::err(from_common(r.error()));
  return json(req, web::success_data(std::move(p), "successfully installed " + name), 200);
}

}  // namespace orv_app::api::handlers::system

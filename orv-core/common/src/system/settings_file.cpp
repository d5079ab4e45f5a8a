// settings.toml: search, reading with fallback, creation and atomic writing.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/fs/files.hpp"
#include "common/system/toml.hpp"
#include "common/toml/toml.hpp"
#include "orv_util/log.hpp"
#include "records.hpp"
#include "utf8.hpp"

// Log lines from the functions below go out under this target.
ORV_LOG_TARGET("common::system");

namespace common::system {

namespace stdfs = std::filesystem;
using error::Error;
using error::IoError;
using orv_util::err;

namespace {

IoError not_found() { return IoError{std::make_error_code(std::errc::no_such_file_or_directory), "path not found"}; }

// The second code arises when a parent in the path is a plain file; for a search that is just as
// much a missing file.
bool is_not_found(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Reads from the descriptor's current position to the end and leaves closing it to the caller. An
// error midway drops what was read so far.
orv_util::Result<std::string, IoError> read_all(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the call before any data arrives; that is no failure, so the read
      // is repeated.
      if (errno == EINTR) continue;
      return err(IoError::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

namespace toml {

// Looks in `directory`, then in each parent up to the root, and returns the nearest regular file.
// From /a/b it tries /a/b, /a and then /. A directory that bears the file's name is passed over.
orv_util::Result<stdfs::path, IoError> find(const stdfs::path& directory, std::string_view file_name) {
  stdfs::path dir = directory;
  for (;;) {
    const stdfs::path candidate = dir / file_name;
    std::error_code ec;
    const auto st = stdfs::status(candidate, ec);
    if (!ec && stdfs::is_regular_file(st)) return candidate;
    // Errors such as denied access end the search, so that a file higher up is not taken in place
    // of one that could not be examined.
    if (ec && !is_not_found(ec)) return err(IoError::from_code(ec));
    const stdfs::path parent = dir.parent_path();
    // The root is its own parent, and a relative path runs out into an empty one; without both
    // tests the loop would not end.
    if (parent.empty() || parent == dir) return err(not_found());
    dir = parent;
  }
}

// Starts at the working directory and hands back the path with an open descriptor, so the caller
// reads the file opened here and need not look it up again. The descriptor is not inherited across
// exec.
orv_util::Result<Found, IoError> Finder::find(std::string_view file_name) {
  std::error_code ec;
  const stdfs::path cwd = stdfs::current_path(ec);
  if (ec) return err(IoError::from_code(ec));
  stdfs::path path = ORV_TRY(toml::find(cwd, file_name));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(IoError::from_errno(errno));
  return Found{std::move(path), command::OwnedFd(fd)};
}

orv_util::Result<SystemSettings, std::string> from_str(std::string_view text) {
  auto r = ::common::toml::from_str<SystemSettings>(text);
  if (!r) return err(std::move(r).error().message);
  return std::move(r).value();
}

orv_util::Result<std::string, Error> to_string(const SystemSettings& settings) {
  auto r = ::common::toml::to_string(settings);
  if (!r) return err(Error::toml_ser(std::move(r).error().message));
  return std::move(r).value();
}

namespace {

// The keys of the file's document `given` that the record written back
// (`known`) does not hold: keys the settings do not know.
void unknown_keys(const json::Json& given, const json::Json& known, const std::string& at,
                  std::vector<std::string>& out) {
  // Recurses only where both sides have the same container kind. Paths are built on the way down,
  // so a stray key is named like a.b[0].c.
  if (given.is_object() && known.is_object()) {
    // A date is held as an object with this one key, which is part of the DOM's form and not a key
    // from the file.
    if (given.size() == 1 && given.contains(std::string(::common::toml::kDateTimeKey))) return;
    for (auto it = given.begin(); it != given.end(); ++it) {
      const std::string path = at.empty() ? it.key() : at + "." + it.key();
      const auto k = known.find(it.key());
      if (k == known.end())
        out.push_back(path);
      else
        unknown_keys(it.value(), *k, path, out);
    }
  } else if (given.is_array() && known.is_array()) {
    // Elements are compared by position, and the shorter array sets the limit so that neither
    // index runs over.
    for (std::size_t i = 0; i < given.size() && i < known.size(); ++i)
      unknown_keys(given[i], known[i], at + "[" + std::to_string(i) + "]", out);
  }
}

}  // namespace

// Search, read, UTF-8 check, parse and conversion follow in that order, and the first failure is
// returned. `unknown` may be null; it is filled only after the conversion has succeeded.
orv_util::Result<SystemSettings, IoError> read(std::vector<std::string>* unknown) {
  Found found = ORV_TRY(Finder::find(kFileName));
  const std::string text = ORV_TRY(read_all(found.file.get()));
  // The valid prefix ends early both for an ill-formed byte and for a character cut off at the
  // end, so one comparison covers both.
  if (detail::scan_utf8(text).valid_up_to != text.size()) {
    return err(IoError{std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8"});
  }
  auto dom = ::common::toml::parse(text);
  if (!dom) return err(IoError::other(std::move(dom).error().message));
  auto parsed = ::common::toml::from_value<SystemSettings>(*dom);
  if (!parsed) return err(IoError::other(std::move(parsed).error().message));
  // Writing the parsed record back yields the keys the settings know, which saves keeping a
  // separate list of them.
  if (unknown) unknown_keys(*dom, json::to_value(*parsed), "", *unknown);
  return std::move(parsed).value();
}

}  // namespace toml

// Has no failure result: a missing file and a broken one alike are logged and give the defaults.
// Nothing is written to disk.
SystemSettings SystemSettings::read() {
  auto r = toml::read();
  if (r) return std::move(r).value();
  ORV_LOG->error("Invalid settings.toml file: {}", r.error().debug());
  return default_settings();
}

// Creates the file only when the search found none. A file that exists but can't be read or parsed
// is left as it is, and the defaults are used for this run.
orv_util::Result<SystemSettings, Error> SystemSettings::read_or_create_default() {
  std::vector<std::string> unknown;
  auto r = toml::read(&unknown);
  if (r) {
    // Still loaded: a misspelt key is only named.
    for (const auto& key : unknown) ORV_LOG->warn("Unknown key in settings.toml: {}", key);
    return std::move(r).value();
  }
  if (!is_not_found(r.error().code)) {
    ORV_LOG->error("Invalid settings.toml file: {}", r.error().debug());
    return default_settings();
  }
  ORV_LOG->error("Missing settings.toml file: {}", r.error().debug());
  SystemSettings defaults = default_settings();
  std::error_code ec;
  // The search began at the working directory, which need not lie below the application root, so a
  // file may still exist there and must not be overwritten. A failed write is returned to the
  // caller.
  if (!stdfs::exists(defaults.app_root() / toml::kFileName, ec)) ORV_TRY(defaults.write());
  return defaults;
}

// The text is complete before the file is touched, so settings that can't be serialized leave the
// old file in place.
orv_util::Status<Error> SystemSettings::write() const {
  const std::string text = ORV_TRY(toml::to_string(*this));
  auto w = common::fs::replace_file(app_root() / toml::kFileName, text);
  if (!w) return err(Error(IoError::from_code(w.error())));
  return orv_util::Ok{};
}

}  // namespace common::system

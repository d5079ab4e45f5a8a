/*
 * Stages Python wheels in a package folder, installs them with pip, and reads pip's text output
 * back into structs. An upload first creates the wheel empty, then appends chunks through a
 * buffered writer, and finally hands the same file name to the installer; all three steps derive
 * the path through wheel_file_path, so they agree on the target. The listing and package info
 * queries run pip through the caller's CommandRunner and split its standard output line by line.
 * No state is kept between calls beyond the file on disk.
 */
#include "common/fs/python.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs/beneath.hpp"
#include "common/system/settings/recipe/python.hpp"
#include "orv_util/utf8.hpp"

namespace common::fs::python {

namespace stdfs = std::filesystem;
using orv_util::command::Invocation;

namespace {

error::Error invalid_input(std::string message) {
  return error::Error(error::IoError{std::make_error_code(std::errc::invalid_argument), std::move(message)});
}

bool wheel_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '+' || c == '!';
}

// Checks the shape of a wheel name: dash-separated, non-empty parts, five of them or six when a
// build tag is present. For example "demo-1.2-py3-none-any.whl" has the stem
// "demo-1.2-py3-none-any", which counts to 5 and passes, while "demo-1.2.whl" counts to 2 and
// fails.
bool is_wheel_name(std::string_view name) {
  static constexpr std::string_view ext = ".whl";
  // Requiring more than the extension's length keeps the stem non-empty, which stem.front() below
  // depends on.
  if (name.size() <= ext.size() || name.substr(name.size() - ext.size()) != ext) return false;
  const auto stem = name.substr(0, name.size() - ext.size());
  const char first = stem.front();
  // The first character must be a letter or digit, so a name cannot start with a dot or a dash
  // even though later characters may include them.
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9')))
    return false;
  std::size_t parts = 1, len = 0;
  for (const char c : stem) {
    if (c == '-') {
      // A dash with no characters since the previous one means an empty part, as in "a--b".
      if (len == 0) return false;
      ++parts;
      len = 0;
    } else if (!wheel_char(c)) {
      return false;
    } else {
      ++len;
    }
  }
  // len still holds the length of the last part here, so a stem ending in a dash is refused.
  return len > 0 && (parts == 5 || parts == 6);
}

// Starts the command line with the interpreter, put behind sudo only when the call is privileged
// and the setup is flagged rpi. python_path is dereferenced unchecked, so callers must test it
// first.
std::vector<std::string> interpreter_argv(const PythonSetup& setup, bool privileged) {
  std::vector<std::string> argv;
  if (privileged && setup.rpi) argv.emplace_back("/usr/bin/sudo");
  argv.push_back(*setup.python_path);
  return argv;
}

}  // namespace

// Maps a caller's file name to an absolute path directly inside package_dir. Folders in the name
// are dropped rather than rejected: "x/../demo-1.2-py3-none-any.whl" yields just the last
// component, and a name ending in a slash has an empty last component and fails.
orv_util::Result<stdfs::path, error::Error> wheel_file_path(const PythonSetup& setup, std::string_view file_name) {
  const stdfs::path given{std::string(file_name)};
  const stdfs::path last = given.filename();
  if (last.empty() || last == "." || last == "..") return orv_util::err(invalid_input("Invalid file name"));
  if (!is_wheel_name(last.native())) return orv_util::err(invalid_input("Invalid wheel file name"));
  std::error_code ec;
  // absolute() only prefixes the current directory where needed; it does not require the folder to
  // exist or resolve links.
  stdfs::path dir = stdfs::absolute(setup.package_dir, ec);
  if (ec) return orv_util::err(error::Error(ec));
  return dir / last;
}

namespace {

// The wheel below the temporary folder that holds the staging folder.
orv_util::Result<beneath::Fd, error::Error> open_wheel(const PythonSetup& setup, std::string_view file_name,
                                                       beneath::Write mode) {
  const auto path = ORV_TRY(wheel_file_path(setup, file_name));
  const auto dir = path.parent_path();
  // The path is split one level above the staging folder. For package_dir "/tmp/stage" the base is
  // "/tmp" and the relative part is "stage/<wheel>", so the staging folder's own name goes through
  // the beneath helper too.
  auto fd = beneath::open_write(dir.parent_path(), dir.filename() / path.filename(), mode);
  if (!fd) return orv_util::err(error::Error(error::IoError::from_errno(fd.error().value())));
  return std::move(*fd);
}

}  // namespace

orv_util::Status<error::Error> clear_and_create_python_package_install_archive(const PythonSetup& setup,
                                                                               std::string_view file_name) {
  // Only the effect of opening in Fresh mode is wanted, so the descriptor is dropped and later
  // chunks open the file again in Continue mode.
  ORV_TRY(open_wheel(setup, file_name, beneath::Write::Fresh));
  return orv_util::Ok{};
}

orv_util::Result<BufferedWriter, error::Error> append_to_python_package_install_archive(const PythonSetup& setup,
                                                                                        std::string_view file_name) {
  auto fd = ORV_TRY(open_wheel(setup, file_name, beneath::Write::Continue));
  // release() gives up the descriptor's ownership to the writer, so it is not closed when fd goes
  // out of scope.
  return BufferedWriter(fd.release());
}

// Returns the wheel's path once pip exits successfully. A command that could not be run and one
// that ran but failed are reported separately; the latter carries pip's error output, made valid
// UTF-8 first because it may hold arbitrary bytes.
orv_util::Result<stdfs::path, error::Error> install_python_package_from_whl(orv_util::command::CommandRunner& runner,
                                                                            const PythonSetup& setup,
                                                                            std::string_view file_name) {
  if (!setup.python_path) return orv_util::err(error::Error::custom("Python path not set."));
  const auto path = ORV_TRY(wheel_file_path(setup, file_name));
  Invocation inv;
  inv.argv = interpreter_argv(setup, true);
  for (const char* a : {"-m", "pip", "install", "--upgrade"}) inv.argv.emplace_back(a);
  inv.argv.push_back(path.string());
  auto r = runner.run(inv);
  if (!r) return orv_util::err(error::Error::custom(r.error().text()));
  if (!r->success())
    return orv_util::err(error::Error::custom("Failed to install Python package " + std::string(file_name) + ": " +
                                              orv_util::utf8::to_lossy(r->err)));
  return path;
}

orv_util::Result<std::vector<Package>, error::Error> get_installed_python_packages(
    orv_util::command::CommandRunner& runner, const PythonSetup& setup) {
  if (!setup.python_path) return orv_util::err(error::Error::custom("Python path not set."));
  Invocation inv;
  inv.argv = interpreter_argv(setup, true);
  for (const char* a : {"-m", "pip", "list", "--format=freeze"}) inv.argv.emplace_back(a);
  auto r = runner.run(inv);
  if (!r) return orv_util::err(error::Error(error::IoError::from_errno(r.error().os_errno)));
  std::vector<Package> out;
  std::string_view rest = r->out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // With no newline left, nl is npos and substr takes the whole remainder, so an unterminated
    // last line is still parsed.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines that are not valid UTF-8 or have no "==" are skipped, so one odd line does not lose
    // the rest of the list.
    if (!orv_util::utf8::is_valid(line)) continue;
    if (auto p = parse_package_line(line)) out.push_back(std::move(*p));
  }
  return out;
}

// Splits at the first "==": "numpy==1.26.4" has it at index 5, so the name is characters 0 to 4
// and the version starts at index 7.
std::optional<Package> parse_package_line(std::string_view line) {
  const auto at = line.find("==");
  if (at == std::string_view::npos) return std::nullopt;
  return Package{std::string(line.substr(0, at)), std::string(line.substr(at + 2))};
}

}  // namespace common::fs::python

namespace common::system::settings::recipe {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

// Parses "Key: value" lines. Unknown keys are ignored, but every line must hold exactly one ": "
// separator, so a blank line or a value containing ": " fails the whole report. A repeated key
// keeps its last value, and an empty report yields a default PackageInfo.
orv_util::Result<python::PackageInfo, error::RecipeError> python::PackageInfo::from_str(std::string_view report) {
  PackageInfo info;
  while (!report.empty()) {
    const auto nl = report.find('\n');
    std::string_view line = report.substr(0, nl);
    report = nl == std::string_view::npos ? std::string_view() : report.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto sep = line.find(": ");
    if (sep == std::string_view::npos || line.find(": ", sep + 2) != std::string_view::npos)
      return orv_util::err(error::RecipeError{error::RecipeErrorCode::Generic, "could not parse Orvane package info."});
    const auto key = line.substr(0, sep);
    const std::string value(line.substr(sep + 2));
    if (key == "Name")
      info.name = value;
    else if (key == "Version")
      info.version = value;
    else if (key == "Location")
      info.location = value;
  }
  return info;
}

// Without a python_path there is nothing to ask, which gives an empty optional and not an error.
// The command is built here without interpreter_argv, so it runs without sudo.
orv_util::Result<std::optional<python::PackageInfo>, ::common::error::Error> get_orvane_package_info(
    orv_util::command::CommandRunner& runner, const std::optional<std::string>& python_path) {
  if (!python_path) return std::optional<python::PackageInfo>();
  orv_util::command::Invocation inv;
  inv.argv = {*python_path, "-m", "pip", "show", "orvane"};
  auto r = runner.run(inv);
  if (!r) return orv_util::err(::common::error::Error(::common::error::IoError::from_errno(r.error().os_errno)));
  std::string_view text = r->out;
  // lossy owns the characters that text views from here on, so it must outlive the parsing below.
  const std::string lossy = orv_util::utf8::to_lossy(text);
  text = lossy;
  // Only line breaks come off the end: the installer's last line is often an
  // empty "Required-by: ", whose blank is part of its separator.
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  auto info = python::PackageInfo::from_str(text);
  if (!info) return orv_util::err(::common::error::Error(info.error()));
  return std::optional<python::PackageInfo>(std::move(*info));
}

}  // namespace common::system::settings::recipe

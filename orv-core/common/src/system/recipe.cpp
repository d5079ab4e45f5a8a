// Recipe process command, output files and the offset poll.

#include "common/system/settings/recipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/system/system_settings.hpp"
#include "orv_util/utf8.hpp"
#include "utf8.hpp"

namespace common::system {

namespace fs = std::filesystem;
using error::Error;
using error::IoError;
using orv_util::err;
using settings::recipe::FileInfo;
using settings::recipe::RecipeFileData;
using settings::recipe::UpdatedRecipeFileData;

namespace {

Error io(const std::error_code& ec) { return Error(IoError{ec, ec.message()}); }
Error io_errno(int e, const fs::path& p) { return Error(IoError::from_errno(e, p.string())); }
Error invalid_input(std::string message) {
  return Error(IoError{std::make_error_code(std::errc::invalid_argument), std::move(message)});
}

orv_util::Status<Error> create_dir_all(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return err(io(ec));
  return orv_util::Ok{};
}

// Opens for writing, created or truncated, owner read-write.
orv_util::Result<command::OwnedFd, Error> create_truncate(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return err(io_errno(errno, p));
  return command::OwnedFd(fd);
}

// A single plain file-name component.
bool is_plain_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

namespace settings::recipe {

uint64_t system_time_to_seconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

std::optional<FileInfo> FileInfo::from_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileInfo info;
  info.size = static_cast<uint64_t>(st.st_size);
  if (path.has_filename()) info.name = orv_util::utf8::to_lossy(path.filename().native());
  info.modified = st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint64_t>(st.st_mtim.tv_sec);
  return info;
}

namespace {

using FileText = std::pair<std::optional<FileInfo>, std::optional<std::string>>;

// The bytes from `offset` to the end, as they are; nothing for a missing file.
orv_util::Result<FileText, Error> read_bytes_from(const fs::path& path, uint64_t offset) {
  std::optional<FileInfo> facts = FileInfo::from_path(path);
  if (!facts) return FileText{};
  // Past the end (the file was emptied): nothing, and the current size.
  if (offset > facts->size) return FileText{facts, std::string()};

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(io_errno(errno, path));
  command::OwnedFd file(fd);
  std::string bytes;
  char buf[65536];
  auto pos = static_cast<off_t>(offset);
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(io_errno(errno, path));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    pos += n;
  }
  return FileText{facts, std::move(bytes)};
}

orv_util::Result<std::optional<std::string>, Error> read_lossy_file(const fs::path& path) {
  auto r = ORV_TRY(read_bytes_from(path, 0));
  if (r.second) r.second = orv_util::utf8::to_lossy(*r.second);
  return std::move(r.second);
}

}  // namespace

orv_util::Result<FileText, Error> read_offset_file(const fs::path& path, uint64_t offset) {
  auto [facts, text] = ORV_TRY(read_bytes_from(path, offset));
  if (!text) return FileText{facts, std::move(text)};
  std::string bytes = std::move(*text);
  const detail::Utf8Scan scan = detail::scan_utf8(bytes);
  if (scan.bad_length > 0) {
    return err(Error(IoError{std::make_error_code(std::errc::illegal_byte_sequence),
                             "stream did not contain valid UTF-8"}));
  }
  // A character cut off by a writer still at work is left for the next poll.
  bytes.resize(scan.valid_up_to);
  facts->size = offset + bytes.size();
  return FileText{facts, std::move(bytes)};
}

}  // namespace settings::recipe

orv_util::Result<command::Command, Error> SystemSettings::to_queue_python_recipe_cmd(
    std::string_view user, std::string_view code) const {
  const fs::path lib = local_lib_path();
  const fs::path logs = user_logs_path(user);
  ORV_TRY(create_dir_all(lib));
  ORV_TRY(create_dir_all(logs));
  std::error_code ec;
  const fs::path canonical_lib = fs::canonical(lib, ec);
  if (ec) return err(io(ec));
  const auto& rs = settings.recipe;
  if (!rs.python_path) {
    return err(Error(settings::recipe::error::RecipeError{
        settings::recipe::error::RecipeErrorCode::QueuingError, "python path not set"}));
  }
  settings::recipe::Command cmd;
  cmd.program = *rs.python_path;
  cmd.args = {"-c", std::string(code)};
  cmd.current_dir = canonical_lib;
  cmd.env.emplace_back("ORV_USER_ID", std::string(user));
  cmd.env.emplace_back("ORV_TCP_ADDRESS", servers.tcp.ip);
  cmd.env.emplace_back("ORV_TCP_PORT", std::to_string(servers.tcp.port));
  cmd.env.emplace_back("ORV_PAUSE_ON_QUEUE", rs.pause_on_queue.value_or(true) ? "1" : "0");
  cmd.env.emplace_back("ORV_LOG_PATH", logs.string());
  if (deployment.serial_number) {
    cmd.env.emplace_back("ORV_SERIAL_NUMBER", std::to_string(*deployment.serial_number));
  }
  cmd.env.emplace_back("PYTHONUNBUFFERED", "TRUE");
  return cmd;
}

orv_util::Result<settings::recipe::OutputFiles, Error> SystemSettings::user_recipe_stdout_stderr(
    std::string_view user) const {
  std::error_code ec;
  fs::create_directories(temp_user_path(user), ec);  // the opens below report a failure
  auto out = ORV_TRY(create_truncate(user_recipe_stdout_file(user)));
  auto errf = ORV_TRY(create_truncate(user_recipe_stderr_file(user)));
  return settings::recipe::OutputFiles{std::move(out), std::move(errf)};
}

orv_util::Result<std::optional<std::string>, Error> SystemSettings::read_user_recipe_stderr(
    std::string_view user) const {
  // The process has ended: invalid UTF-8 is shown as U+FFFD.
  return settings::recipe::read_lossy_file(user_recipe_stderr_file(user));
}

orv_util::Result<UpdatedRecipeFileData, Error> SystemSettings::update_user_recipe_file_data(
    std::string_view user, const RecipeFileData& request) const {
  UpdatedRecipeFileData out;
  if (request.log && request.log->name) {
    const std::string& name = *request.log->name;
    if (!is_plain_file_name(name)) return err(invalid_input("invalid log file name"));
    auto [facts, text] =
        ORV_TRY(settings::recipe::read_offset_file(user_logs_path(user) / name, request.log->size));
    out.data.log = std::move(facts);
    out.log = std::move(text);
  }
  if (request.std_out) {
    auto [facts, text] = ORV_TRY(
        settings::recipe::read_offset_file(user_recipe_stdout_file(user), request.std_out->size));
    out.data.std_out = std::move(facts);
    out.std_out = std::move(text);
  }
  if (request.std_err) {
    auto [facts, text] = ORV_TRY(
        settings::recipe::read_offset_file(user_recipe_stderr_file(user), request.std_err->size));
    out.data.std_err = std::move(facts);
    out.std_err = std::move(text);
  }
  return out;
}

}  // namespace common::system

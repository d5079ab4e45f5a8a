// Recipe process command, output files and the offset poll.

#include "common/system/settings/recipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/fs/beneath.hpp"
#include "common/system/system_settings.hpp"
#include "orv_util/utf8.hpp"
#include "utf8.hpp"

namespace common::system {

namespace stdfs = std::filesystem;
using error::Error;
using error::IoError;
using orv_util::err;
using settings::recipe::FileInfo;
using settings::recipe::RecipeFileData;
using settings::recipe::UpdatedRecipeFileData;

namespace {

Error io_errno(int e, const stdfs::path& p) { return Error(IoError::from_errno(e, p.string())); }

orv_util::Status<Error> create_dir_all(const stdfs::path& p) {
  std::error_code ec;
  stdfs::create_directories(p, ec);
  if (ec) return err(Error(ec));
  return orv_util::Ok{};
}

// An output file below `root`: the regular file at its name as it is, or a
// new one replacing whatever else is there.
orv_util::Result<command::OwnedFd, Error> open_output(const stdfs::path& root, const stdfs::path& rel) {
  auto fd = ::common::fs::beneath::open_write(root, rel, ::common::fs::beneath::Write::Reuse);
  if (!fd) return err(Error(IoError::from_errno(fd.error().value(), (root / rel).string())));
  return std::move(*fd);
}

// A single plain file-name component.
bool is_plain_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && !orv_util::utf8::has_control(name);
}

}  // namespace

namespace settings::recipe {

void OutputFiles::start() const {
  // Shrinking needs no room: it cannot fail on a full disk.
  for (int fd : {stdout_file.get(), stderr_file.get()})
    if (fd >= 0) (void)::ftruncate(fd, 0);
}

uint64_t system_time_to_seconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

std::optional<FileInfo> FileInfo::from_path(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileInfo info;
  info.size = static_cast<uint64_t>(st.st_size);
  if (path.has_filename()) info.name = orv_util::utf8::to_lossy(path.filename().native());
  info.modified = st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint64_t>(st.st_mtim.tv_sec);
  return info;
}

namespace {

// One poll reads at most this much of each file; the returned size tells the
// client where to go on.
constexpr uint64_t kPollBytes = 1 << 20;

// The length of a sequence at the end of `bytes` that is cut short but
// valid so far; 0 when there is none.
size_t cut_at_end(std::string_view bytes) {
  for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    if ((static_cast<unsigned char>(bytes[bytes.size() - back]) & 0xC0) == 0x80) continue;
    const detail::Utf8Scan scan = detail::scan_utf8(bytes.substr(bytes.size() - back));
    return scan.incomplete && scan.valid_up_to == 0 ? back : 0;
  }
  return 0;
}

// Up to `limit` bytes of the regular file `rel` below `root` as text, every
// invalid sequence as U+FFFD: from `offset`, a sequence cut by the end of the
// read left for the next one; or, with `tail`, the last `limit` bytes whole
// (a character cut at the start is skipped).
orv_util::Result<std::pair<std::optional<FileInfo>, std::optional<std::string>>, Error> read_from(
    const stdfs::path& root, const stdfs::path& rel, uint64_t offset, uint64_t limit, bool tail) {
  using Out = std::pair<std::optional<FileInfo>, std::optional<std::string>>;
  // Missing, a link on the way or no regular file: nothing to read.
  auto opened = ::common::fs::beneath::open_read(root, rel);
  if (!opened) {
    const auto& ec = opened.error();
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::too_many_symbolic_link_levels ||
        ec == std::errc::not_a_directory)
      return Out{};
    return err(Error(ec));
  }
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(io_errno(errno, root / rel));
  FileInfo facts;
  facts.size = static_cast<uint64_t>(st.st_size);
  if (rel.has_filename()) facts.name = orv_util::utf8::to_lossy(rel.filename().native());
  facts.modified = st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint64_t>(st.st_mtim.tv_sec);
  if (tail) offset = facts.size > limit ? facts.size - limit : 0;
  const bool mid_file = tail && offset > 0;
  // Past the end (the file was emptied): nothing, and the current size.
  if (offset > facts.size) return Out{facts, std::string()};

  std::string bytes;
  char buf[65536];
  auto pos = static_cast<off_t>(offset);
  while (bytes.size() < limit) {
    const auto want = std::min<uint64_t>(sizeof buf, limit - bytes.size());
    const ssize_t n = ::pread(fd, buf, static_cast<size_t>(want), pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(io_errno(errno, root / rel));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    pos += n;
  }
  size_t skip = 0;
  if (mid_file)
    while (skip < bytes.size() && skip < 3 && (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80) ++skip;
  // A character cut off by a writer still at work, or by the limit, is left
  // for the next poll; sizes stay byte counts of the file.
  const size_t kept = tail ? bytes.size() : bytes.size() - cut_at_end(bytes);
  facts.size = offset + kept;
  return Out{facts, orv_util::utf8::to_lossy(std::string_view(bytes).substr(0, kept).substr(skip))};
}

}  // namespace

orv_util::Result<std::pair<std::optional<FileInfo>, std::optional<std::string>>, Error> read_offset_file(
    const stdfs::path& root, const stdfs::path& rel, uint64_t offset) {
  return read_from(root, rel, offset, kPollBytes, false);
}

orv_util::Result<std::pair<std::optional<FileInfo>, std::optional<std::string>>, Error> read_offset_file(
    const stdfs::path& path, uint64_t offset) {
  return read_offset_file(path.parent_path(), path.filename(), offset);
}

}  // namespace settings::recipe

orv_util::Result<orv_util::command::Launch, Error> SystemSettings::to_queue_python_recipe_cmd(
    std::string_view user, std::string_view code) const {
  const stdfs::path lib = local_lib_path();
  const stdfs::path logs = user_logs_path(user);
  ORV_TRY(create_dir_all(lib));
  if (auto made = ::common::fs::beneath::open_dir(local_logs_path(), stdfs::path(std::string(user)), true); !made)
    return err(Error(made.error()));
  auto real_lib = ::common::fs::beneath::real_root(lib);
  if (!real_lib) return err(Error(real_lib.error()));
  const stdfs::path canonical_lib = *real_lib;
  const auto& rs = settings.recipe;
  if (!rs.python_path) {
    return err(Error(settings::recipe::error::RecipeError{settings::recipe::error::RecipeErrorCode::QueuingError,
                                                          "python path not set"}));
  }
  orv_util::command::Launch cmd;
  cmd.argv = {*rs.python_path, "-c", std::string(code)};
  cmd.cwd = canonical_lib.string();
  // Secrets of the server stay with it.
  std::vector<std::string> withheld = {"RESERVED_ACCOUNT_PASSWORD", "INITIAL_REGISTRATION_CODE", "UPDATE_PUBLIC_KEY"};
  for (auto& name : command::file_variables()) withheld.push_back(std::move(name));
  std::vector<std::pair<std::string, std::string>> set;
  set.emplace_back("ORV_USER_ID", std::string(user));
  set.emplace_back("ORV_TCP_ADDRESS", servers.tcp.ip);
  set.emplace_back("ORV_TCP_PORT", std::to_string(servers.tcp.port));
  set.emplace_back("ORV_PAUSE_ON_QUEUE", rs.pause_on_queue.value_or(true) ? "1" : "0");
  set.emplace_back("ORV_LOG_PATH", logs.string());
  if (deployment.serial_number) {
    set.emplace_back("ORV_SERIAL_NUMBER", std::to_string(*deployment.serial_number));
  }
  set.emplace_back("PYTHONUNBUFFERED", "TRUE");
  cmd.env = orv_util::command::environment_with(set, withheld);
  return cmd;
}

orv_util::Result<settings::recipe::OutputFiles, Error> SystemSettings::user_recipe_stdout_stderr(
    std::string_view user) const {
  const stdfs::path dir{std::string(user)};
  auto out = ORV_TRY(open_output(temp_path(), dir / user_recipe_stdout_file(user).filename()));
  auto errf = ORV_TRY(open_output(temp_path(), dir / user_recipe_stderr_file(user).filename()));
  return settings::recipe::OutputFiles{std::move(out), std::move(errf)};
}

orv_util::Result<std::optional<std::string>, Error> SystemSettings::read_user_recipe_stderr(
    std::string_view user) const {
  // The end of it: the last 4 KiB.
  constexpr uint64_t kTail = 4096;
  auto r = ORV_TRY(settings::recipe::read_from(
      temp_path(), stdfs::path(std::string(user)) / user_recipe_stderr_file(user).filename(), 0, kTail, true));
  return std::move(r.second);
}

orv_util::Result<UpdatedRecipeFileData, Error> SystemSettings::update_user_recipe_file_data(
    std::string_view user, const RecipeFileData& request) const {
  UpdatedRecipeFileData out;
  if (request.log && request.log->name) {
    // A name that is no plain file name answers as a missing file.
    const std::string& name = *request.log->name;
    if (is_plain_file_name(name)) {
      auto [facts, text] = ORV_TRY(settings::recipe::read_offset_file(
          local_logs_path(), stdfs::path(std::string(user)) / name, request.log->size));
      out.data.log = std::move(facts);
      out.log = std::move(text);
    }
  }
  const stdfs::path temp_dir{std::string(user)};
  if (request.std_out) {
    auto [facts, text] = ORV_TRY(settings::recipe::read_offset_file(
        temp_path(), temp_dir / user_recipe_stdout_file(user).filename(), request.std_out->size));
    out.data.std_out = std::move(facts);
    out.std_out = std::move(text);
  }
  if (request.std_err) {
    auto [facts, text] = ORV_TRY(settings::recipe::read_offset_file(
        temp_path(), temp_dir / user_recipe_stderr_file(user).filename(), request.std_err->size));
    out.data.std_err = std::move(facts);
    out.std_err = std::move(text);
  }
  return out;
}

}  // namespace common::system

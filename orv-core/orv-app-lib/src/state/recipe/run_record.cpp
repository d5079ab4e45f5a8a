/*
 * Keeps a small file per slot naming the process group of its running recipe, so that a server
 * starting after a crash can end what the last one left behind. A reservation writes and syncs a
 * hidden file at full size before the run exists; completing it fills in the process and renames
 * it into place. The file goes away when the run ends, and whatever is still there at the next
 * start is taken as left over. Boot id, owner and start time together keep a reused group number
 * from leading to the wrong processes.
 */
#include "orv_app_lib/state/recipe/run_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "common/fs/files.hpp"
#include "orv_util/log.hpp"
#include "orv_util/process.hpp"

ORV_LOG_TARGET("orv_app_lib::state::recipe");

namespace orv_app_lib::state::recipe::run_record {

namespace fs = std::filesystem;
namespace proc = orv_util::process;
using db::log_event::system::SystemLogEvent;
using db::log_event::system::SystemLogEventType;

namespace {

constexpr std::string_view kSuffix = ".run";

std::optional<std::string> slurp(const fs::path& path) { return orv_util::process::read_small_file(path); }

// The whole text must be a number that fits N: "12x", an empty text and an overflowing value all
// give false.
template <class N>
bool number(std::string_view text, N& out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && !text.empty();
}

// The processes a record covers that are still running.
std::vector<proc::ProcessRecord> covered(const Record& record) {
  std::vector<proc::ProcessRecord> out;
  const auto self = static_cast<std::uint32_t>(::geteuid());
  // A record of another user, or one with group 0, covers nothing.
  if (record.owner != self || record.group == 0) return out;
  for (const auto& p : proc::snapshot()) {
    // Members of the run start no earlier than its leader. With a recorded start time of 5000, a
    // process of the same group from 4990 belongs to something else and is left alone.
    if (p.group != record.group || p.owner != self || p.record.start_time < record.start_time) continue;
    // Already ended and only waiting to be reaped; counting them would keep kill_covered looping
    // until its deadline.
    if (p.status == proc::ProcessStatus::Zombie || p.status == proc::ProcessStatus::Dead) continue;
    out.push_back(p.record);
  }
  return out;
}

// SIGKILL until none is left, for at most a second; each killed process is
// waited for, and one that forked meanwhile is found by the next pass.
void kill_covered(const Record& record) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  do {
    const auto left = covered(record);
    if (left.empty()) return;
    for (const auto& p : left) (void)proc::kill_process_by_pid(p);
    for (const auto& p : left) {
      // The waits share one deadline. Rounding up keeps 0.4 ms from becoming no wait at all, and
      // the lower bound covers a deadline already passed.
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      (void)proc::wait_ended(p, std::max(rest, std::chrono::milliseconds(0)));
    }
  } while (std::chrono::steady_clock::now() < until);
  // The last pass may have ended them all, so look once more before reporting.
  if (covered(record).empty()) return;
  ORV_LOG->error("Processes of recipe group {} still run", record.group);
}

}  // namespace

fs::path folder(const common::system::SystemSettings& settings) { return settings.local_root() / "runs"; }

fs::path file_of(const common::system::SystemSettings& settings, const UserId& slot) {
  return folder(settings) / (slot.to_string() + std::string(kSuffix));
}

// Empty if the id cannot be read. parse refuses a record without an id and end_left_over kills
// nothing when its own is empty, so an unknown boot never leads to a kill.
std::string boot_id() {
  auto text = slurp("/proc/sys/kernel/random/boot_id");
  if (!text) return {};
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return *text;
}

std::string to_text(const Record& r) {
  return "group=" + std::to_string(r.group) + "\nowner=" + std::to_string(r.owner) +
         "\nstart_time=" + std::to_string(r.start_time) + "\nboot_id=" + r.boot_id + "\nslot=" + r.slot.to_string() +
         "\n";
}

// Takes the five fields in any order, but each must be present and each line must end in a line
// break, so a cut-off record is refused as a whole. Unknown names are refused too.
std::optional<Record> parse(std::string_view text) {
  Record r;
  unsigned seen = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const auto line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto eq = line.find('=');
    // Blank lines fail here, so a room still filled with line breaks does not pass for a record.
    if (eq == std::string_view::npos) return std::nullopt;
    const auto name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == "group" && number(value, r.group)) {
      seen |= 1;
    } else if (name == "owner" && number(value, r.owner)) {
      seen |= 2;
    } else if (name == "start_time" && number(value, r.start_time)) {
      seen |= 4;
    } else if (name == "boot_id" && !value.empty()) {
      r.boot_id = std::string(value);
      seen |= 8;
    } else if (name == "slot") {
      auto slot = UserId::parse(value);
      if (!slot) return std::nullopt;
      r.slot = *slot;
      seen |= 16;
    } else {
      return std::nullopt;
    }
  }
  // The five bits 1, 2, 4, 8 and 16 add up to 31.
  if (seen != 31) return std::nullopt;
  return r;
}

namespace {

// Room for any record: its numbers, the boot id and the slot's name fit many
// times over.
constexpr std::size_t kRoom = 512;

std::string failure_line(const UserId& slot, const std::string& why) {
  std::string line = "Error writing the run record of " + slot.debug() + ": " + why;
  ORV_LOG->error("{}", line);
  return line;
}

// Must be called before anything else can change errno.
std::string errno_text() { return std::error_code(errno, std::system_category()).message(); }

// Writes from the start of the file whatever its position, so a record lands over the filler of
// its room. Short writes are continued and interrupted ones repeated.
bool write_at(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A rename is lasting only once its folder is synced. Failure is ignored, as the record already
// has its name by then.
void sync_folder(const fs::path& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

}  // namespace

Reservation::Reservation(int fd, fs::path path, fs::path target, UserId slot)
    : fd_(fd), path_(std::move(path)), target_(std::move(target)), slot_(slot), boot_(boot_id()) {}

// The source gives up its descriptor, so its destructor neither closes the file nor removes it.
Reservation::Reservation(Reservation&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      slot_(other.slot_),
      boot_(std::move(other.boot_)) {}

Reservation::~Reservation() {
  // Negative after a move or once complete has closed the file; otherwise the room was never used
  // and its file is removed.
  if (fd_ < 0) return;
  ::close(fd_);
  std::error_code ec;
  fs::remove(path_, ec);
}

orv_util::Status<std::string> Reservation::failed(const std::string& why) const {
  return orv_util::err(failure_line(slot_, why));
}

// Does the steps that need disk space ahead of time: queue_recipe calls this while the slot's last
// run is still going, so a full disk refuses the new run without ending the old one.
orv_util::Result<Reservation, std::string> reserve(const common::system::SystemSettings& settings, const UserId& slot) {
  if (auto made = common::fs::create_private_dir(folder(settings)); !made)
    return orv_util::err(failure_line(slot, made.error().message()));
  // A name the start removes unread: a room left by a crash names no run.
  const auto path = folder(settings) / ("." + slot.to_string() + std::string(kSuffix) + ".next");
  // O_TRUNC reuses a file left by a crash, O_NOFOLLOW refuses a symbolic link in its place, and
  // O_CLOEXEC keeps the descriptor from programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return orv_util::err(failure_line(slot, errno_text()));
  Reservation room(fd, path, file_of(settings, slot), slot);
  if (!write_at(fd, std::string(kRoom, '\n')) || ::fsync(fd) != 0)
    return orv_util::err(failure_line(slot, errno_text()));
  return room;
}

// Works once per reservation. The content is synced before the rename, so the final name holds
// either the slot's previous record or this one whole, never a part. The leader's pid is stored as
// the group, which holds because the run is started in a group of its own.
orv_util::Status<std::string> Reservation::complete(const proc::ProcessRecord& process) {
  if (fd_ < 0) return failed("the record was written already");
  const auto text = to_text(
      Record{process.pid, static_cast<std::uint32_t>(::geteuid()), process.start_time, boot_, slot_});
  if (text.size() > kRoom) return failed("the record does not fit its room");
  // Within the written room and shrinking: no new block.
  if (!write_at(fd_, text) || ::ftruncate(fd_, static_cast<off_t>(text.size())) != 0 || ::fsync(fd_) != 0)
    return failed(errno_text());
  ::close(std::exchange(fd_, -1));
  // The descriptor is closed by now, so the destructor will not clean up and a failed rename has
  // to remove the file itself. The error text is taken first because the removal may change errno.
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    const auto why = errno_text();
    std::error_code ec;
    fs::remove(path_, ec);
    return failed(why);
  }
  sync_folder(target_.parent_path());
  return orv_util::Ok{};
}

orv_util::Status<std::string> started(const common::system::SystemSettings& settings, const UserId& slot,
                                      const proc::ProcessRecord& process) {
  auto room = ORV_TRY(reserve(settings, slot));
  return room.complete(process);
}

// Removes the file only if it names this group or cannot be parsed. When group 400 is reported
// ended but the slot's file already names 512, the newer run keeps its record.
void ended(const common::system::SystemSettings& settings, const UserId& slot, std::uint32_t group) {
  const auto path = file_of(settings, slot);
  const auto text = slurp(path);
  if (!text) return;
  const auto record = parse(*text);
  if (record && record->group != group) return;
  std::error_code ec;
  fs::remove(path, ec);
}

handlers::HandlerResponse end_left_over(const common::system::SystemSettings& settings) {
  handlers::HandlerResponse events;
  std::error_code ec;
  const auto boot = boot_id();
  std::vector<fs::path> files;
  // Paths are collected first because files are removed below, and a folder changed during
  // iteration may list them or not. A missing folder gives an empty list.
  for (const auto& e : fs::directory_iterator(folder(settings), ec)) files.push_back(e.path());
  for (const auto& path : files) {
    const auto name = path.filename().string();
    // "x.run" is read as a record, ".x.run.next" is removed unread, and "notes.txt" is left alone.
    if (name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      // A write cut short by the crash: the replacement's temporary file.
      if (name.starts_with(".")) fs::remove(path, ec);
      continue;
    }
    const auto text = slurp(path);
    const auto record = text ? parse(*text) : std::nullopt;
    // After a reboot the recorded numbers belong to other processes or none, so such a record is
    // just removed, as is one that cannot be parsed.
    if (record && !boot.empty() && record->boot_id == boot) {
      kill_covered(*record);
      ORV_LOG->warn("Ended the recipe run of {} left by the last server (group {})", record->slot.debug(),
                    record->group);
      // Reported even if no process was left to kill: the file alone shows that the run's end was
      // not recorded.
      events.push_system_log_event(SystemLogEvent{SystemLogEventType::RecipeFailed, "server ended unexpectedly"});
    }
    fs::remove(path, ec);
  }
  return events;
}

}  // namespace orv_app_lib::state::recipe::run_record

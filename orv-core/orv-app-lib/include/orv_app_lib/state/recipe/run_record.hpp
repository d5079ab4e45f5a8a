#pragma once
// Records of running recipe processes the server started, one file per slot
// under the local folder, so that the start after a crash ends what the last
// server left running:
//
//   auto room = run_record::reserve(settings, user);  // before the slot's last run is ended
//   room->complete(process);                            // before the run's program runs
//   run_record::ended(settings, user, group);       // once the run's end is recorded
//   auto events = run_record::end_left_over(settings);  // at start, holding the root's lock

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/system/system_settings.hpp"
#include "common/types/user.hpp"
#include "orv_app_lib/state/handler_response.hpp"
#include "orv_util/process.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::state::recipe::run_record {

using common::types::user::UserId;

struct Record {
  std::uint32_t group = 0;       // the recipe's process group (its pid)
  std::uint32_t owner = 0;       // the server's account
  std::uint64_t start_time = 0;  // the recipe's start time (field 22 of /proc/<pid>/stat)
  std::string boot_id;           // the machine's boot the run belongs to
  UserId slot = UserId::lab();

  bool operator==(const Record&) const = default;
};

// The folder of the records: "runs" under the local folder.
std::filesystem::path folder(const common::system::SystemSettings& settings);
// The record file of a slot in that folder.
std::filesystem::path file_of(const common::system::SystemSettings& settings, const UserId& slot);

// /proc/sys/kernel/random/boot_id without its line end; empty when unreadable.
std::string boot_id();

// One "name=value" line per field; `parse` answers none for anything else.
std::string to_text(const Record& record);
std::optional<Record> parse(std::string_view text);

// The room of a slot's next record, written (owner-only, synced) before the
// slot's last run is ended, so that what follows the end needs no new block:
// `complete` writes the record of the recipe process `process`, which leads
// its own group, into it and puts it in place of the slot's earlier record.
// Unused, it is removed when destroyed. A failure is the line that says so
// (logged): "Error writing the run record of User(40): No space left on device".
class Reservation {
 public:
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&&) = delete;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();

  orv_util::Status<std::string> complete(const orv_util::process::ProcessRecord& process);

 private:
  friend orv_util::Result<Reservation, std::string> reserve(const common::system::SystemSettings& settings,
                                                            const UserId& slot);
  Reservation(int fd, std::filesystem::path path, std::filesystem::path target, UserId slot);
  orv_util::Status<std::string> failed(const std::string& why) const;

  int fd_;
  std::filesystem::path path_, target_;
  UserId slot_;
  std::string boot_;
};

orv_util::Result<Reservation, std::string> reserve(const common::system::SystemSettings& settings, const UserId& slot);

// Reserves and completes at once.
orv_util::Status<std::string> started(const common::system::SystemSettings& settings, const UserId& slot,
                                      const orv_util::process::ProcessRecord& process);
// Removes the slot's record when it names the group `group`.
void ended(const common::system::SystemSettings& settings, const UserId& slot, std::uint32_t group);

// Every record of this boot: SIGKILL to each process of its group that is
// owned by the server's account and started no earlier than the recipe, and
// its run's end as failed ("server ended unexpectedly") in the returned
// events. Records of another boot and unreadable ones are only removed.
handlers::HandlerResponse end_left_over(const common::system::SystemSettings& settings);

}  // namespace orv_app_lib::state::recipe::run_record

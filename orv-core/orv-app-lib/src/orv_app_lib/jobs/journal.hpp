#pragma once
// The file that keeps the jobs waiting for the storage across a stop or a
// crash. Its room is reserved when it is opened, so an append needs no new
// blocks of the file system. Records lie on 512-byte slots, in the order
// they were appended; each is marked once its job is done, and the file is
// emptied (its first slot cleared) when no record is left waiting.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orv_util/result.hpp"

namespace orv_app_lib::jobs::journal {

inline constexpr std::size_t kSlotBytes = 512;

struct Entry {
  std::string name;
  std::string arg;
  std::chrono::system_clock::time_point queued_at;
  std::uint64_t record = 0;  // where read_waiting found it
};

// The records still waiting in the file at `path`, oldest first; none when
// the file does not exist. A record cut short (the append in flight at a
// crash) ends the list.
orv_util::Result<std::vector<Entry>, std::string> read_waiting(const std::filesystem::path& path);

// Marks those records of the file done and syncs the marks.
orv_util::Status<std::string> mark_done(const std::filesystem::path& path, const std::vector<std::uint64_t>& records);

// Clears the file's first slot and syncs it: nothing waits any more.
orv_util::Status<std::string> empty(const std::filesystem::path& path);

class Journal {
 public:
  // Opens (creating, 0600) the file and reserves `slots` slots for it. Its
  // earlier records are not read: the start has stored and emptied them.
  static orv_util::Result<std::unique_ptr<Journal>, std::string> open(const std::filesystem::path& path,
                                                                      std::size_t slots);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends the entries, front first, and syncs them; the record of each
  // that fits (the first ones), in order. None when the write fails.
  std::vector<std::uint64_t> append(const std::vector<const Entry*>& entries);
  // Marks the records done (stored, or given up) and syncs the marks.
  void done(const std::vector<std::uint64_t>& records);
  // No slot is free.
  bool full() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  Journal(std::filesystem::path path, int fd, std::size_t slots) : path_(std::move(path)), fd_(fd), slots_(slots) {}
  void reset_locked();

  const std::filesystem::path path_;
  const int fd_;
  const std::size_t slots_;
  mutable std::mutex mu_;
  std::size_t used_ = 0;           // slots taken since the file was last emptied
  std::size_t live_ = 0;           // records not yet done
  std::atomic<bool> full_{false};  // read without the lock, by every admission
};

}  // namespace orv_app_lib::jobs::journal

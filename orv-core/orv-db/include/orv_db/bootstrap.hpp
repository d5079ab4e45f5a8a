#pragma once
// Creates the database file when missing and brings its schema up to date.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "orv_util/result.hpp"

namespace orv_db {

struct BootstrapOptions {
  // How long a lock another process holds is waited for.
  std::chrono::milliseconds lock_wait{10'000};
  // Asked while waiting; true gives up at once.
  std::function<bool()> stop;
};

// Every start: others' rights to the database's folder, the file and its
// journal removed (each change logged), the file (0600, its folder 0700) when
// missing, then in one transaction the ten tables, the added column and the
// four indexes of "recordable" (an index that exists already is a warning),
// and a write that is rolled back: a start on a database it cannot write
// cannot serve. Each step is logged under "orv_db". A lock held by another
// process is waited for (logged once: "Waiting for the database <path>:
// locked by another process"). On failure nothing of the file is changed (a
// file this start made is removed again) and the error is the one line,
// naming the file, with which start-up ends:
//   "Error creating database: <path>: Os { ... }."
//   "Unable to connect to database! <path>: <reason>"
//   "Unable to use the database <path>: <reason>" (not a database, damaged,
//     full disk, read-only, still locked, a table or index not made)
orv_util::Status<std::string> create_or_migrate(const std::filesystem::path& database_path,
                                                const BootstrapOptions& options = {});

}  // namespace orv_db

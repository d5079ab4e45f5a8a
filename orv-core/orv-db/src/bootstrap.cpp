#include "orv_db/bootstrap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/fs/files.hpp"
#include "orv_entity/crud.hpp"
#include "orv_entity/tables.hpp"
#include "orv_util/log.hpp"

ORV_LOG_TARGET("orv_db");

namespace orv_db {
namespace {

std::string os_error(int code) {
  return "Os { code: " + std::to_string(code) + ", message: \"" + std::strerror(code) + "\" }";
}

// The folders (the database's own owner-only) and a new empty file that only
// the owner reads, whatever the umask; an error text when either fails.
// SQLite gives its journal the file's mode.
std::optional<std::string> create_empty_file(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto made = common::fs::create_private_dir(path.parent_path()); !made) return os_error(made.error().value());
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  const int e = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  ::close(fd);
  if (e != 0) return os_error(e);
  return std::nullopt;
}

// Others lose every right to the folder or regular file at `p` (never a
// link); the group keeps its bits, for an operator's group backup.
void narrow(const std::filesystem::path& p, bool folder) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) && (st.st_mode & S_IRWXO) != 0) {
    const mode_t was = st.st_mode & 07777;
    const mode_t now = was & ~static_cast<mode_t>(S_IRWXO);
    if (::fchmod(fd, now) == 0)
      ORV_LOG->info("Narrowed permissions of {} from {:04o} to {:04o}", p.string(), was, now);
    else
      ORV_LOG->error("Error narrowing permissions of {}: {}", p.string(), os_error(errno));
  }
  ::close(fd);
}

// Lines to log once the transaction that made them holds.
struct Lines {
  std::vector<std::pair<spdlog::level::level_enum, std::string>> held;
  void add(spdlog::level::level_enum level, std::string text) { held.emplace_back(level, std::move(text)); }
  void flush() const {
    for (const auto& [level, text] : held) ORV_LOG->log(level, "{}", text);
  }
};

bool already_exists(const orv_entity::DbErr& e) { return e.text.find("already exists") != std::string::npos; }

// The column names of a table as the file has them.
orv_entity::DbResult<std::vector<std::string>> columns_of(const orv_entity::DatabaseConnection& db,
                                                          const std::string& table) {
  std::vector<std::string> out;
  ORV_TRY(db.query("SELECT name FROM pragma_table_info(?1)", std::vector<orv_entity::Value>{table},
                   [&](const orv_entity::Row& row) -> orv_entity::DbStatus {
                     auto v = row.get("name", orv_entity::ColumnKind::String);
                     if (!v) return orv_util::err(std::move(v).error());
                     if (const auto* t = std::get_if<std::string>(&v->storage())) out.push_back(*t);
                     return orv_util::Ok{};
                   }));
  return out;
}

// A file of another program: a table that is not one of the server's, or one
// of them with other columns (a file from before "time_sync_address" aside).
// Such a file is left as it is; one that holds some of the tables is
// completed.
orv_entity::DbStatus check_foreign(const orv_entity::DatabaseConnection& db) {
  std::vector<std::string> tables;
  ORV_TRY(db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'", {},
                   [&](const orv_entity::Row& row) -> orv_entity::DbStatus {
                     auto v = row.get("name", orv_entity::ColumnKind::String);
                     if (!v) return orv_util::err(std::move(v).error());
                     if (const auto* t = std::get_if<std::string>(&v->storage())) tables.push_back(*t);
                     return orv_util::Ok{};
                   }));
  const auto ours = orv_entity::all_tables();
  for (const auto& name : tables) {
    const auto def = std::find_if(ours.begin(), ours.end(), [&](const auto* t) { return t->name == name; });
    if (def == ours.end())
      return orv_util::err(orv_entity::DbErr::custom("the file is not the server's: it holds the table " + name));
    std::vector<std::string> want;
    for (const auto& c : (*def)->columns)
      if (!(name == "app_settings" && c.name == "time_sync_address")) want.emplace_back(c.name);
    auto have = ORV_TRY(columns_of(db, name));
    if (name == "app_settings") std::erase(have, "time_sync_address");
    std::sort(want.begin(), want.end());
    std::sort(have.begin(), have.end());
    if (have != want)
      return orv_util::err(
          orv_entity::DbErr::custom("the file is not the server's: its table " + name + " has other columns"));
  }
  return orv_util::Ok{};
}

// The schema and a write that is rolled back, on the transaction's connection.
orv_entity::DbStatus make_schema(const orv_entity::DatabaseConnection& db, Lines& lines) {
  // Reading the schema finds a file that is not a database, or a damaged one.
  ORV_TRY(db.query("SELECT name FROM sqlite_master", {},
                   [](const orv_entity::Row&) -> orv_entity::DbStatus { return orv_util::Ok{}; }));
  ORV_TRY(check_foreign(db));
  for (const auto* t : orv_entity::all_tables()) {
    ORV_TRY(db.execute(orv_entity::create_table_statement(*t, true)));
    // Its first row read: a table whose pages are gone (a cut file) fails here.
    ORV_TRY(db.query("SELECT 1 FROM " + orv_entity::quote_ident(t->name) + " LIMIT 1", {},
                     [](const orv_entity::Row&) -> orv_entity::DbStatus { return orv_util::Ok{}; }));
    lines.add(spdlog::level::info, "Created or verified table: " + std::string(t->name));
  }
  // Fails harmlessly where the column exists.
  (void)db.execute(R"(ALTER TABLE "app_settings" ADD COLUMN "time_sync_address" text)");
  const auto& rec = orv_entity::recordable::entity;
  for (std::string_view col : {"device_id", "user_id", "name", "timestamp"}) {
    const std::string name = "idx-recordable-" + std::string(col);
    auto r = db.execute("CREATE INDEX " + orv_entity::quote_ident(name) + " ON " + orv_entity::quote_ident(rec.name) +
                        " (" + orv_entity::quote_ident(col) + ")");
    if (r)
      lines.add(spdlog::level::info, "Created index " + name + " on table " + std::string(rec.name));
    else if (already_exists(r.error()))
      lines.add(spdlog::level::warn, "Error creating index: " + r.error().message());
    else
      return orv_util::err(std::move(r).error());
  }
  // A write the storage must take (a full disk or a read-only file refuse
  // it), rolled back.
  std::int64_t version = 0;
  ORV_TRY(db.query("PRAGMA user_version", {}, [&](const orv_entity::Row& row) -> orv_entity::DbStatus {
    auto v = row.get("user_version", orv_entity::ColumnKind::BigInteger);
    if (!v) return orv_util::err(std::move(v).error());
    if (const auto* n = std::get_if<std::int64_t>(&v->storage())) version = *n;
    return orv_util::Ok{};
  }));
  ORV_TRY(db.execute("SAVEPOINT orv_write_check"));
  auto wrote = db.execute("PRAGMA user_version = " + std::to_string(version));
  (void)db.execute("ROLLBACK TO orv_write_check");
  (void)db.execute("RELEASE orv_write_check");
  ORV_TRY(std::move(wrote));
  return orv_util::Ok{};
}

}  // namespace

orv_util::Status<std::string> create_or_migrate(const std::filesystem::path& path, const BootstrapOptions& options) {
  // What an earlier start made for everyone to read.
  if (path.has_parent_path()) narrow(path.parent_path(), true);
  narrow(path, false);
  narrow(path.string() + "-journal", false);
  const std::string shown = path.string();
  std::error_code ec;
  const bool present = std::filesystem::exists(path, ec) && !ec;
  if (!present) {
    ORV_LOG->info("Database not found...creating empty file.");
    if (auto e = create_empty_file(path)) return orv_util::err("Error creating database: " + shown + ": " + *e + ".");
  }
  auto db = orv_entity::DatabaseConnection::connect(shown, 1);
  if (!db) {
    if (!present) std::filesystem::remove(path, ec);
    return orv_util::err("Unable to connect to database! " + shown + ": " + db.error().text);
  }
  auto unusable = [&](const orv_entity::DbErr& e) {
    db->close();
    // The empty file this start made goes again: the next one begins anew.
    if (!present) {
      std::filesystem::remove(path, ec);
      std::filesystem::remove(path.string() + "-journal", ec);
    }
    return orv_util::err("Unable to use the database " + shown + ": " + e.text);
  };
  const auto until = std::chrono::steady_clock::now() + options.lock_wait;
  bool told = false;
  for (;;) {
    // Short tries, so that a stop is seen while another process holds the lock.
    const auto now = std::chrono::steady_clock::now();
    const auto step = std::min(until, now + std::chrono::milliseconds(100));
    orv_entity::DbErr failure;
    Lines lines;
    if (auto tx = db->with_deadline(step).begin()) {
      auto made = make_schema(tx->db(), lines);
      if (made) made = tx->commit();
      if (made) {
        lines.flush();
        db->close();
        return orv_util::Ok{};
      }
      failure = std::move(made).error();
    } else {
      failure = std::move(tx).error();
    }
    if (!failure.busy()) return unusable(failure);
    if (!told) {
      ORV_LOG->warn("Waiting for the database {}: locked by another process", shown);
      told = true;
    }
    if (std::chrono::steady_clock::now() >= until)
      return unusable(orv_entity::DbErr::exec("database is locked by another process"));
    if (options.stop && options.stop()) return unusable(orv_entity::DbErr::exec("the start was stopped"));
  }
}

}  // namespace orv_db

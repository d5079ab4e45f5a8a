#include "orv_db/bootstrap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

void create_table(const orv_entity::DatabaseConnection& db, const orv_entity::TableDef& table) {
  auto r = db.execute(orv_entity::create_table_statement(table, true));
  if (r)
    ORV_LOG->info("Created or verified table: {}", table.name);
  else
    ORV_LOG->error("Error: {}", r.error().message());
}

void add_column_if_not_exists(const orv_entity::DatabaseConnection& db, std::string_view table, std::string_view column,
                              std::string_view type) {
  (void)db.execute("ALTER TABLE " + orv_entity::quote_ident(table) + " ADD COLUMN " + orv_entity::quote_ident(column) +
                   " " + std::string(type));
}

void create_index(const orv_entity::DatabaseConnection& db, const orv_entity::TableDef& table, std::string_view name,
                  std::string_view column) {
  auto r = db.execute("CREATE INDEX " + orv_entity::quote_ident(name) + " ON " + orv_entity::quote_ident(table.name) +
                      " (" + orv_entity::quote_ident(column) + ")");
  if (r)
    ORV_LOG->info("Created index {} on table {}", name, table.name);
  else
    ORV_LOG->warn("Error creating index: {}", r.error().message());
}

void create_tables(const orv_entity::DatabaseConnection& db) {
  for (const auto* t : orv_entity::all_tables()) create_table(db, *t);
  add_column_if_not_exists(db, "app_settings", "time_sync_address", "text");
  const auto& rec = orv_entity::recordable::entity;
  for (std::string_view col : {"device_id", "user_id", "name", "timestamp"})
    create_index(db, rec, "idx-recordable-" + std::string(col), col);
}

}  // namespace

orv_entity::DbStatus create_or_migrate(const std::filesystem::path& path) {
  // What an earlier start made for everyone to read.
  if (path.has_parent_path()) narrow(path.parent_path(), true);
  narrow(path, false);
  narrow(path.string() + "-journal", false);
  std::error_code ec;
  const bool present = std::filesystem::exists(path, ec) && !ec;
  if (!present) {
    ORV_LOG->info("Database not found...creating empty file.");
    if (auto e = create_empty_file(path)) {
      ORV_LOG->error("Error creating database: {}.", *e);
      return orv_util::err(orv_entity::DbErr::custom(*e));
    }
  }
  auto db = orv_entity::DatabaseConnection::connect(path.string(), 1);
  if (!db) return orv_util::err(std::move(db).error());
  create_tables(*db);
  db->close();
  return orv_util::Ok{};
}

}  // namespace orv_db

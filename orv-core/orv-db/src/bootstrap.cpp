#include "orv_db/bootstrap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orv_entity/crud.hpp"
#include "orv_entity/tables.hpp"
#include "orv_util/log.hpp"

namespace orv_db {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = orv_util::log::logger("orv_db");
  return l;
}

std::string os_error(int code) {
  return "Os { code: " + std::to_string(code) + ", message: \"" + std::strerror(code) + "\" }";
}

// The folders and a new empty file; an error text when either fails.
std::optional<std::string> create_empty_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return os_error(ec.value());
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return os_error(errno);
  ::close(fd);
  return std::nullopt;
}

void create_table(const orv_entity::DatabaseConnection& db, const orv_entity::TableDef& table) {
  auto r = db.execute(orv_entity::create_table_statement(table, true));
  if (r)
    log()->info("Created or verified table: {}", table.name);
  else
    log()->error("Error: {}", r.error().message());
}

void add_column_if_not_exists(const orv_entity::DatabaseConnection& db, std::string_view table,
                              std::string_view column, std::string_view type) {
  (void)db.execute("ALTER TABLE " + orv_entity::quote_ident(table) + " ADD COLUMN " +
                   orv_entity::quote_ident(column) + " " + std::string(type));
}

void create_index(const orv_entity::DatabaseConnection& db, const orv_entity::TableDef& table,
                  std::string_view name, std::string_view column) {
  auto r = db.execute("CREATE INDEX " + orv_entity::quote_ident(name) + " ON " +
                      orv_entity::quote_ident(table.name) + " (" +
                      orv_entity::quote_ident(column) + ")");
  if (r)
    log()->info("Created index {} on table {}", name, table.name);
  else
    log()->warn("Error creating index: {}", r.error().message());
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
  std::error_code ec;
  const bool present = std::filesystem::exists(path, ec) && !ec;
  if (!present) {
    log()->info("Database not found...creating empty file.");
    if (auto e = create_empty_file(path)) {
      log()->error("Error creating database: {}.", *e);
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

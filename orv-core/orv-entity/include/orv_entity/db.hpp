#pragma once
// Database access: the error of the access layer, a small pool of SQLite
// connections and statement execution with bound values.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orv_entity/value.hpp"
#include "orv_util/result.hpp"

namespace orv_entity {

// The error of the database access layer.
struct DbErr {
  enum class Kind : std::uint8_t {
    Conn,            // opening a connection
    Exec,            // a statement that writes
    Query,           // a statement that reads
    RecordNotFound,  // a row an operation needs is missing
    Custom,          // an operation's own text
    Type,            // a value that cannot be read as its column's kind
  };
  Kind kind = Kind::Custom;
  std::string text;
  // SQLite's primary result code (SQLITE_FULL, ...); 0 when the error is not
  // the engine's. Not part of the texts or of equality.
  int code = 0;

  static DbErr conn(std::string t) { return {Kind::Conn, std::move(t)}; }
  static DbErr exec(std::string t) { return {Kind::Exec, std::move(t)}; }
  static DbErr query(std::string t) { return {Kind::Query, std::move(t)}; }
  static DbErr not_found(std::string t) { return {Kind::RecordNotFound, std::move(t)}; }
  static DbErr custom(std::string t) { return {Kind::Custom, std::move(t)}; }
  static DbErr type(std::string t) { return {Kind::Type, std::move(t)}; }

  // Display text, e.g. "Execution Error: FOREIGN KEY constraint failed".
  std::string message() const;
  // Debug text, e.g. Custom("no user found").
  std::string debug() const;
  // The storage under the database failed: a full disk, a read-only file or
  // file system, an I/O error, a file that cannot be opened, a lock held past
  // the busy wait, a file that is no database or is damaged (and a file
  // removed or replaced under the pool). Retrying later may succeed; nothing
  // about the statement itself was wrong.
  bool storage() const;
  // Another connection (or process) holds the lock the statement needs.
  bool busy() const;
  // The file is not a database, or its contents are damaged.
  bool corrupt() const;
  bool operator==(const DbErr& o) const { return kind == o.kind && text == o.text; }
};

template <class T>
using DbResult = orv_util::Result<T, DbErr>;
using DbStatus = orv_util::Status<DbErr>;

// One row of a query result, read by column name.
class Row {
 public:
  explicit Row(void* stmt) : stmt_(stmt) {}
  // The value of the named column read as `kind`; NULL gives the empty value.
  DbResult<Value> get(std::string_view name, ColumnKind kind) const;

 private:
  void* stmt_;
};

using RowFn = std::function<DbStatus(const Row&)>;

class Transaction;

// Handle to a pool of connections to one database file (copies share the
// pool), or to the one connection of an open transaction.
// Every connection: foreign keys on, busy timeout 5 s, never creates the file.
// When a write fails, the file at the path is checked against the one the
// pool opened (device and inode): once it is gone or another, one error line
// names the path and every later write of the pool fails as the storage's,
// until the process ends; the pool never opens the new file.
class DatabaseConnection {
 public:
  struct Impl;

  // `target` is a path or "sqlite:///" followed by one.
  static DbResult<DatabaseConnection> connect(std::string_view target, std::size_t pool_size = 4);

  // Runs a statement; the number of rows it changed.
  DbResult<std::int64_t> execute(std::string_view sql, std::span<const Value> params = {}) const;
  // Runs a statement and hands each result row to `fn` (stops at its error).
  DbStatus query(std::string_view sql, std::span<const Value> params, const RowFn& fn) const;

  // Starts a write transaction (BEGIN IMMEDIATE) on one connection of the pool.
  DbResult<Transaction> begin() const;
  // True on the handle of an open transaction (begin() refuses to nest).
  bool in_transaction() const;

  // A handle on the same pool whose waits (for a connection, the write turn
  // and SQLite's busy handler) end at `deadline` instead of after 5 s.
  DatabaseConnection with_deadline(std::chrono::steady_clock::time_point deadline) const;

  // Closes the pool's idle connections; busy ones close when released. Every
  // later or waiting lease of the pool, by any copy, fails at once.
  void close();

 private:
  explicit DatabaseConnection(std::shared_ptr<Impl> impl,
                              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt)
      : impl_(std::move(impl)), deadline_(deadline) {}
  std::shared_ptr<Impl> impl_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  friend class Transaction;
};

// An open transaction; rolled back unless committed.
class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  // The connection the transaction's statements must run on.
  const DatabaseConnection& db() const { return db_; }
  // False once SQLite has rolled the transaction back by itself (after an
  // I/O or full-disk error); a failed statement alone leaves it open.
  bool active() const;
  DbStatus commit();

 private:
  explicit Transaction(DatabaseConnection db) : db_(std::move(db)) {}
  DatabaseConnection db_;
  bool open_ = true;
  friend class DatabaseConnection;
};

}  // namespace orv_entity

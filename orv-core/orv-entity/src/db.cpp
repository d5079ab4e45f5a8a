#include "orv_entity/db.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "common/json/json.hpp"
#include "orv_util/log.hpp"

ORV_LOG_TARGET("orv_entity::db");

namespace orv_entity {

std::string DbErr::message() const {
  switch (kind) {
    case Kind::Conn: return "Connection Error: " + text;
    case Kind::Exec: return "Execution Error: " + text;
    case Kind::Query: return "Query Error: " + text;
    case Kind::RecordNotFound: return "RecordNotFound Error: " + text;
    case Kind::Custom: return text;
    case Kind::Type: return "Type Error: " + text;
  }
  return text;
}

std::string DbErr::debug() const {
  static constexpr const char* names[] = {"Conn", "Exec", "Query", "RecordNotFound", "Custom", "Type"};
  std::string out = names[static_cast<int>(kind)];
  out += "(\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

bool DbErr::storage() const {
  switch (code) {
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return true;
    default: return false;
  }
}

bool DbErr::busy() const { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }

bool DbErr::corrupt() const { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

namespace {

// The error of a failed engine call, with the engine's result code.
DbErr engine_error(DbErr::Kind kind, const std::exception& e) {
  DbErr out{kind, e.what()};
  if (const auto* s = dynamic_cast<const SQLite::Exception*>(&e)) out.code = s->getErrorCode() & 0xff;
  return out;
}

using Conn = std::unique_ptr<SQLite::Database>;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

constexpr int kBusyTimeoutMs = 5000;

// SQLite's busy handler waits until the deadline, or the usual 5 s.
void arm(SQLite::Database& c, const Deadline& deadline) {
  int ms = kBusyTimeoutMs;
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
  }
  sqlite3_busy_timeout(c.getHandle(), ms);
}

DbErr timed_out(std::string_view what) { return DbErr::exec("timed out waiting for " + std::string(what)); }

void bind_all(SQLite::Statement& st, std::span<const Value> params) {
  int i = 1;
  for (const auto& p : params) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>)
            st.bind(i);
          else if constexpr (std::is_same_v<T, bool>)
            st.bind(i, v ? 1 : 0);
          else if constexpr (std::is_same_v<T, std::int64_t>)
            st.bind(i, v);
          else if constexpr (std::is_same_v<T, std::string>)
            st.bind(i, v);
          else if constexpr (std::is_same_v<T, Timestamp>)
            st.bind(i, timestamp_db_text(v));
          else
            st.bind(i, json_db_text(v));
        },
        p.storage());
    ++i;
  }
}

// The device and inode of the file at `path`; none when there is none.
std::optional<std::pair<dev_t, ino_t>> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair(st.st_dev, st.st_ino);
}

// The paths whose file was found removed or replaced in this process.
struct Moved {
  std::mutex mu;
  std::set<std::string> paths;
};
Moved& moved_paths() {
  static Moved m;
  return m;
}

bool was_moved(const std::string& path) {
  auto& m = moved_paths();
  std::lock_guard lk(m.mu);
  return m.paths.count(path) > 0;
}

// Whether the statement changes the database.
bool writes(SQLite::Database& c, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c.getHandle(), sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  const bool out = st && sqlite3_stmt_readonly(st) == 0;
  sqlite3_finalize(st);
  return out;
}

// Says once per path, for the process, that its file is no longer the one opened.
void report_moved(const std::string& path) {
  auto& m = moved_paths();
  {
    std::lock_guard lk(m.mu);
    if (!m.paths.insert(path).second) return;
  }
  ORV_LOG->error(
      "The database file {} was removed or replaced while the server ran: nothing is written to it "
      "until a restart",
      path);
}

}  // namespace

struct DatabaseConnection::Impl {
  // The file the pool opened: its path, and the device and inode it had.
  std::string path;
  std::optional<std::pair<dev_t, ino_t>> opened;
  // Set once the file at the path is found to be another: every later write
  // fails as the storage's.
  std::atomic<bool> moved{false};

  Impl& root() { return owner ? *owner : *this; }
  DbErr moved_error() {
    return DbErr{DbErr::Kind::Exec, "the database file " + root().path + " was removed or replaced", SQLITE_READONLY};
  }
  // Before a write: none, or the error of a file no longer the one opened.
  std::optional<DbErr> refused() {
    if (root().moved.load()) return moved_error();
    return std::nullopt;
  }
  // After a failed write: the file at the path is checked against the one
  // opened; another one (or none) turns `e` into the storage's failure.
  DbErr checked(DbErr e) {
    auto& r = root();
    if (!r.opened || r.moved.load()) return r.moved.load() ? moved_error() : e;
    if (identity_of(r.path) == r.opened) return e;
    if (!r.moved.exchange(true)) report_moved(r.path);
    return moved_error();
  }

  // A pool ...
  std::mutex m;
  std::condition_variable cv;
  std::vector<Conn> idle;
  // Set by close(): no lease is waited for, a returned connection is dropped.
  bool closed = false;
  // Write transactions of one pool take turns here rather than in SQLite's
  // busy handler, which sleeps in steps of up to 100 ms. A flag under `m`
  // rather than a timed mutex, whose timed lock thread checkers do not see.
  bool writing = false;
  std::condition_variable writer_free;
  // ... or one connection taken from a pool.
  std::shared_ptr<Impl> owner;
  Conn pinned;
  bool holds_writer = false;

  bool lock_writer(std::chrono::steady_clock::time_point until) {
    std::unique_lock lk(m);
    if (!writer_free.wait_until(lk, until, [&] { return !writing; })) return false;
    writing = true;
    return true;
  }
  void unlock_writer() {
    {
      std::lock_guard lk(m);
      writing = false;
    }
    writer_free.notify_one();
  }

  void release_writer() {
    if (holds_writer) {
      holds_writer = false;
      owner->unlock_writer();
    }
  }

  ~Impl() {
    if (owner) release_writer();
    if (owner && pinned) {
      arm(*pinned, std::nullopt);
      owner->release(std::move(pinned));
    }
  }

  // A connection of the pool; none when the deadline passes first.
  // None at once once the pool is closed.
  Conn acquire(const Deadline& deadline = std::nullopt) {
    std::unique_lock lk(m);
    auto ready = [&] { return closed || !idle.empty(); };
    if (!deadline)
      cv.wait(lk, ready);
    else if (!cv.wait_until(lk, *deadline, ready))
      return nullptr;
    if (closed) return nullptr;
    Conn c = std::move(idle.back());
    idle.pop_back();
    return c;
  }
  void release(Conn c) {
    std::lock_guard lk(m);
    if (closed) return;
    idle.push_back(std::move(c));
    cv.notify_one();
  }
  bool is_closed() {
    std::lock_guard lk(m);
    return closed;
  }

  // Runs fn on a connection: the pinned one, or one leased from the pool.
  template <class R, class Fn>
  R with(const Deadline& deadline, Fn&& fn) {
    if (pinned) {
      if (deadline) arm(*pinned, deadline);
      return fn(*pinned);
    }
    Conn c = acquire(deadline);
    if (!c)
      return orv_util::err(is_closed() ? DbErr::conn("the database is closed") : timed_out("a database connection"));
    struct Back {
      Impl* self;
      Conn* c;
      bool rearm;
      ~Back() {
        if (rearm) arm(**c, std::nullopt);
        self->release(std::move(*c));
      }
    } back{this, &c, deadline.has_value()};
    if (deadline) arm(*c, deadline);
    return fn(*c);
  }
};

DbResult<DatabaseConnection> DatabaseConnection::connect(std::string_view target, std::size_t pool_size) {
  std::string path(target);
  static constexpr std::string_view prefix = "sqlite:///";
  if (target.substr(0, prefix.size()) == prefix) path = std::string(target.substr(prefix.size()));
  auto impl = std::make_shared<Impl>();
  impl->path = path;
  // Not opened again once found replaced: the new file is not the server's.
  if (was_moved(path))
    return orv_util::err(
        DbErr{DbErr::Kind::Conn, "the database file " + path + " was removed or replaced", SQLITE_CANTOPEN});
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(pool_size, 1); ++i) {
      auto c = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE, kBusyTimeoutMs);
      c->exec("PRAGMA foreign_keys = ON");
      impl->idle.push_back(std::move(c));
    }
  } catch (const std::exception& e) {
    return orv_util::err(engine_error(DbErr::Kind::Conn, e));
  }
  impl->opened = identity_of(path);
  return DatabaseConnection(std::move(impl));
}

DbResult<std::int64_t> DatabaseConnection::execute(std::string_view sql, std::span<const Value> params) const {
  if (auto no = impl_->refused()) return orv_util::err(std::move(*no));
  return impl_->with<DbResult<std::int64_t>>(deadline_, [&](SQLite::Database& c) -> DbResult<std::int64_t> {
    try {
      SQLite::Statement st(c, std::string(sql));
      bind_all(st, params);
      while (st.executeStep()) {}
      return std::int64_t{sqlite3_changes(c.getHandle())};
    } catch (const std::exception& e) {
      return orv_util::err(impl_->checked(engine_error(DbErr::Kind::Exec, e)));
    }
  });
}

DbStatus DatabaseConnection::query(std::string_view sql, std::span<const Value> params, const RowFn& fn) const {
  return impl_->with<DbStatus>(deadline_, [&](SQLite::Database& c) -> DbStatus {
    // A statement that writes (say, an insert that returns its row) is
    // refused and checked as execute's are.
    if (auto no = impl_->refused(); no && writes(c, sql)) return orv_util::err(std::move(*no));
    try {
      SQLite::Statement st(c, std::string(sql));
      bind_all(st, params);
      while (st.executeStep()) {
        Row row(&st);
        auto r = fn(row);
        if (!r) return r;
      }
      return orv_util::Ok{};
    } catch (const std::exception& e) {
      auto failure = engine_error(DbErr::Kind::Query, e);
      return orv_util::err(writes(c, sql) ? impl_->checked(std::move(failure)) : std::move(failure));
    }
  });
}

DbResult<Transaction> DatabaseConnection::begin() const {
  if (impl_->pinned) return orv_util::err(DbErr::custom("transaction already open"));
  if (auto no = impl_->refused()) return orv_util::err(std::move(*no));
  auto pin = std::make_shared<Impl>();
  pin->owner = impl_;
  // Same bound as the busy timeout.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  if (deadline_) until = std::min(*deadline_, until);
  if (!impl_->lock_writer(until)) return orv_util::err(DbErr{DbErr::Kind::Exec, "database is locked", SQLITE_BUSY});
  pin->holds_writer = true;
  pin->pinned = impl_->acquire(deadline_);
  if (!pin->pinned)
    return orv_util::err(impl_->is_closed() ? DbErr::conn("the database is closed")
                                            : timed_out("a database connection"));
  try {
    arm(*pin->pinned, deadline_);
    pin->pinned->exec("BEGIN IMMEDIATE");
  } catch (const std::exception& e) {
    return orv_util::err(impl_->checked(engine_error(DbErr::Kind::Exec, e)));
  }
  return Transaction(DatabaseConnection(std::move(pin), deadline_));
}

bool DatabaseConnection::in_transaction() const { return impl_->pinned != nullptr; }

DatabaseConnection DatabaseConnection::with_deadline(std::chrono::steady_clock::time_point deadline) const {
  return DatabaseConnection(impl_, deadline);
}

void DatabaseConnection::close() {
  if (impl_->pinned) return;
  std::lock_guard lk(impl_->m);
  impl_->closed = true;
  impl_->idle.clear();
  impl_->cv.notify_all();
}

Transaction::Transaction(Transaction&& o) noexcept : db_(o.db_), open_(o.open_) { o.open_ = false; }

Transaction::~Transaction() {
  if (!open_) return;
  try {
    db_.impl_->pinned->exec("ROLLBACK");
  } catch (const std::exception&) {}
  db_.impl_->release_writer();
}

bool Transaction::active() const { return open_ && sqlite3_get_autocommit(db_.impl_->pinned->getHandle()) == 0; }

DbStatus Transaction::commit() {
  open_ = false;
  try {
    if (db_.deadline_) arm(*db_.impl_->pinned, db_.deadline_);
    db_.impl_->pinned->exec("COMMIT");
  } catch (const std::exception& e) {
    try {
      db_.impl_->pinned->exec("ROLLBACK");
    } catch (const std::exception&) {}
    db_.impl_->release_writer();
    return orv_util::err(db_.impl_->checked(engine_error(DbErr::Kind::Exec, e)));
  }
  db_.impl_->release_writer();
  return orv_util::Ok{};
}

DbResult<Value> Row::get(std::string_view name, ColumnKind kind) const {
  auto& st = *static_cast<SQLite::Statement*>(stmt_);
  try {
    const SQLite::Column col = st.getColumn(std::string(name).c_str());
    const int type = col.getType();
    if (type == SQLITE_NULL) return Value{};
    const std::string n(name);
    auto mismatch = [&](const char* want) {
      return orv_util::err(DbErr::type("mismatched type while decoding " + n + ": expected " + want));
    };
    switch (kind) {
      case ColumnKind::Integer:
      case ColumnKind::BigInteger:
      case ColumnKind::SmallUnsigned:
      case ColumnKind::Boolean: {
        if (type != SQLITE_INTEGER) return mismatch("an integer");
        const std::int64_t v = col.getInt64();
        if (kind == ColumnKind::Boolean) return Value(v != 0);
        if (kind == ColumnKind::Integer &&
            (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()))
          return orv_util::err(DbErr::type("integer out of range while decoding " + n));
        if (kind == ColumnKind::SmallUnsigned && (v < 0 || v > 255))
          return orv_util::err(DbErr::type("integer out of range while decoding " + n));
        return Value(v);
      }
      case ColumnKind::String:
        if (type != SQLITE_TEXT) return mismatch("text");
        return Value(col.getString());
      case ColumnKind::Timestamp: {
        if (type != SQLITE_TEXT) return mismatch("a date-time text");
        auto t = parse_timestamp(col.getString());
        if (!t) return orv_util::err(DbErr::type("invalid date-time while decoding " + n));
        return Value(*t);
      }
      case ColumnKind::Json: {
        if (type != SQLITE_TEXT) return mismatch("JSON text");
        auto j = common::json::parse_lenient(col.getString());
        if (!j) return orv_util::err(DbErr::type("invalid JSON while decoding " + n));
        return Value::json(std::move(j).value());
      }
    }
    return Value{};
  } catch (const std::exception& e) {
    return orv_util::err(DbErr::type(std::string(e.what()) + " (" + std::string(name) + ")"));
  }
}

}  // namespace orv_entity

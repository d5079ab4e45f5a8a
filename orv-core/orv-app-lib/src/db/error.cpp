/*
 * Carries database and password-hash failures inside OpError. db_error hides a DbErr behind the
 * general ErrorSource interface, and db_err finds it again, so callers up the chain can still tell
 * which database error it was.
 */
#include "orv_app_lib/db/error.hpp"

#include "orv_util/time.hpp"

namespace orv_app_lib::db {
namespace {

class DbSource final : public error::ErrorSource {
 public:
  explicit DbSource(orv_entity::DbErr e) : e_(std::move(e)) {}
  std::string display() const override { return e_.message(); }
  std::string debug() const override { return e_.debug(); }
  const orv_entity::DbErr& err() const { return e_; }

 private:
  orv_entity::DbErr e_;
};

}  // namespace

OpError db_error(orv_entity::DbErr e) {
  return OpError(OpError::Kind::Database, std::make_shared<DbSource>(std::move(e)));
}

// The pointer leads into the source held by e, so it must not be used after that source is gone.
const orv_entity::DbErr* db_err(const OpError& e) {
  if (e.kind() != OpError::Kind::Database) return nullptr;
  auto* s = dynamic_cast<const DbSource*>(e.held());
  return s ? &s->err() : nullptr;
}

OpError hasher_error(orv_util::password::PasswordHashError e) {
  using H = error::PasswordHasherError;
  switch (e) {
    case orv_util::password::PasswordHashError::EmptyHash: return OpError::password_hasher(H::EmptyHash);
    case orv_util::password::PasswordHashError::InvalidIterations:
      return OpError::password_hasher(H::InvalidIterations);
    // Leaves the switch for the return below, which also catches a value outside the listed ones.
    case orv_util::password::PasswordHashError::BadHash: break;
  }
  return OpError::password_hasher(H::BadHash);
}

orv_entity::Timestamp timestamp() { return orv_util::time::now(); }

}  // namespace orv_app_lib::db

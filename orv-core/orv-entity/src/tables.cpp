/*
 * Defines the columns and relations of the database tables as constant data, and lists the tables
 * for callers that create them. Stored documents share one column layout built at compile time by
 * document_columns, while the other tables spell theirs out. Each foreign key here comes from
 * user_rel and points at the user table; relation_def builds the opposite direction from the same
 * definition, so the two sides cannot disagree. Column order matters, since a column's position
 * serves as its number and as its place in the array form of a document.
 */
#include "orv_entity/tables.hpp"
#include "orv_entity/user.hpp"

#include <array>

namespace orv_entity {
namespace {
// The last argument marks the table as the non-owning side, so its CREATE statement gets the
// foreign key clause. The delete and update actions keep the defaults of RelationDef.
constexpr RelationDef user_rel(std::string_view table) {
  return RelationDef{RelationKind::BelongsTo, table, "user_id", "user", "id", false};
}

// The columns of a stored-document table: id and name, its own (`own`), those
// every stored document has, then any after them.
template <std::size_t N, std::size_t A = 0>
constexpr std::array<ColumnDef, N + A + 6> document_columns(const std::array<ColumnDef, N>& own,
                                                            const std::array<ColumnDef, A>& after = {}) {
  // Each entry gives the database name, the camelCase name and the kind; the two names differ only
  // for names of several words, as with user_id and userId.
  constexpr ColumnDef shared[] = {
      {"description", "description", ColumnKind::String},
      {"timestamp", "timestamp", ColumnKind::Timestamp},
      {"public", "public", ColumnKind::Boolean},
      {"user_id", "userId", ColumnKind::Integer},
  };
  // The 6 is id and name in front plus the four shared columns. A recipe has three own columns and
  // one after, so 3 + 1 + 6 = 10. Adding a shared column means raising the 6 here and in the
  // return type.
  std::array<ColumnDef, N + A + 6> out{};
  std::size_t i = 0;
  // The false makes id the column that may not be null; the others built here stay nullable.
  out[i++] = {"id", "id", ColumnKind::Integer, false};
  out[i++] = {"name", "name", ColumnKind::String};
  for (const auto& c : own) out[i++] = c;
  for (const auto& c : shared) out[i++] = c;
  for (const auto& c : after) out[i++] = c;
  return out;
}
// With no own columns this leaves the six that every stored document has.
constexpr auto row_cols = document_columns(std::array<ColumnDef, 0>{});
}  // namespace

std::span<const ColumnDef> document_row_columns() { return row_cols; }

namespace app_settings {
namespace {
constexpr ColumnDef cols[] = {
    {"id", "id", ColumnKind::Integer, false},
    {"registration_code", "registrationCode", ColumnKind::String},
    {"cycle_registration_code", "cycleRegistrationCode", ColumnKind::Boolean},
    {"password_expiration_days", "passwordExpirationDays", ColumnKind::Integer},
    {"allowed_failed_login_attempts", "allowedFailedLoginAttempts", ColumnKind::Integer},
    {"failed_login_lockout_min", "failedLoginLockoutMin", ColumnKind::Integer},
    {"log_file_purge_days", "logFilePurgeDays", ColumnKind::Integer},
    {"time_sync_address", "timeSyncAddress", ColumnKind::String},
};
}  // namespace
// No relations: the settings belong to no user, so the table gets no foreign key.
const TableDef entity{"app_settings", cols, {}};
}  // namespace app_settings

namespace layout {
namespace {
// Seven columns result: id, name, layout, description, timestamp, public, user_id.
constexpr auto cols = document_columns(std::array{
    ColumnDef{"layout", "layout", ColumnKind::Json},
});
constexpr RelationDef rels[] = {user_rel("layout")};
}  // namespace
const TableDef entity{"layout", cols, rels};
}  // namespace layout

namespace log_event {
namespace {
constexpr ColumnDef cols[] = {
    {"id", "id", ColumnKind::Integer, false},
    {"kind", "kind", ColumnKind::SmallUnsigned},
    {"event", "event", ColumnKind::String},
    {"detail", "detail", ColumnKind::String},
    {"timestamp", "timestamp", ColumnKind::Timestamp},
    {"user_id", "userId", ColumnKind::Integer},
};
constexpr RelationDef rels[] = {user_rel("log_event")};
}  // namespace
const TableDef entity{"log_event", cols, rels};
}  // namespace log_event

namespace pid {
namespace {
constexpr auto cols = document_columns(std::array{
    ColumnDef{"pid", "pid", ColumnKind::Json},
});
constexpr RelationDef rels[] = {user_rel("pid")};
}  // namespace
const TableDef entity{"pid", cols, rels};
}  // namespace pid

namespace recipe {
namespace {
// The recipe's layout is passed as `after`, so it comes last, behind user_id, unlike in the layout
// table where it follows name.
constexpr auto cols = document_columns(
    std::array{
        ColumnDef{"code", "code", ColumnKind::String},
        ColumnDef{"setup", "setup", ColumnKind::Json},
        ColumnDef{"sandbox_data", "sandboxData", ColumnKind::Json},
    },
    std::array{ColumnDef{"layout", "layout", ColumnKind::Json}});
constexpr RelationDef rels[] = {user_rel("recipe")};
}  // namespace
const TableDef entity{"recipe", cols, rels};
}  // namespace recipe

namespace recordable {
namespace {
// The timestamp is a BigInteger here, not the text kind the document tables use, and a recorded
// value carries none of the shared document columns.
constexpr ColumnDef cols[] = {
    {"id", "id", ColumnKind::Integer, false},           {"device_id", "deviceId", ColumnKind::SmallUnsigned},
    {"user_id", "userId", ColumnKind::Integer},         {"name", "name", ColumnKind::String},
    {"timestamp", "timestamp", ColumnKind::BigInteger}, {"value", "value", ColumnKind::Json},
};
constexpr RelationDef rels[] = {user_rel("recordable")};
}  // namespace
const TableDef entity{"recordable", cols, rels};
}  // namespace recordable

namespace setup {
namespace {
// Eight columns result, with setup and sandbox_data between name and description.
constexpr auto cols = document_columns(std::array{
    ColumnDef{"setup", "setup", ColumnKind::Json},
    ColumnDef{"sandbox_data", "sandboxData", ColumnKind::Json},
});
constexpr RelationDef rels[] = {user_rel("setup")};
}  // namespace
const TableDef entity{"setup", cols, rels};
}  // namespace setup

namespace user {
namespace {
// Positions count from 0, so created_at is 1, password_hash is 5 and role is 11. Inserting a
// column in the middle shifts all that follow.
constexpr ColumnDef cols[] = {
    {"id", "id", ColumnKind::Integer, false},
    {"created_at", "createdAt", ColumnKind::Timestamp},
    {"locked", "locked", ColumnKind::Boolean},
    {"username", "username", ColumnKind::String},
    {"email", "email", ColumnKind::String},
    {"password_hash", "passwordHash", ColumnKind::String},
    {"password_last_updated", "passwordLastUpdated", ColumnKind::Timestamp},
    {"password_update_requested", "passwordUpdateRequested", ColumnKind::Boolean},
    {"password_update_granted", "passwordUpdateGranted", ColumnKind::Boolean},
    {"failed_login_count", "failedLoginCount", ColumnKind::Integer},
    {"failed_login_lockout_start", "failedLoginLockoutStart", ColumnKind::Timestamp},
    {"role", "role", ColumnKind::SmallUnsigned},
};
// The reduced form's columns: all but the password hash.
constexpr auto small_cols = [] {
  // The size leaves room for exactly one dropped column, 12 - 1 = 11. If password_hash were
  // renamed in `cols` alone, the loop would write a twelfth entry past the end, which fails to
  // compile in a constant expression.
  std::array<ColumnDef, std::size(cols) - 1> out{};
  std::size_t i = 0;
  for (const auto& c : cols)
    if (c.name != "password_hash") out[i++] = c;
  return out;
}();
}  // namespace
std::span<const ColumnDef> small_columns() { return small_cols; }
const TableDef entity{"user", cols, {}};
RelationDef relation_def(Relation r) {
  // Indexed by the value of Relation, so the order must follow that enum and a new enumerator
  // needs its name added at the same position.
  static constexpr std::string_view children[] = {"log_event",        "recipe",        "recordable", "setup",
                                                  "user_permissions", "user_settings", "layout"};
  const auto i = static_cast<std::size_t>(r);
  // A user has at most one permissions row and one settings row by this definition; the other
  // children may be many.
  const bool one = r == Relation::UserPermissions || r == Relation::UserSettings;
  // For recipes, user_rel gives recipe.user_id to user.id, and reverse turns it into user.id to
  // recipe.user_id with the user as owner.
  return reverse(user_rel(children[i]), one ? RelationKind::HasOne : RelationKind::HasMany);
}
}  // namespace user

namespace user_permissions {
namespace {
constexpr ColumnDef cols[] = {
    {"id", "id", ColumnKind::Integer, false},
    {"can_update_application", "canUpdateApplication", ColumnKind::Boolean},
    {"can_modify_hub_datetime", "canModifyHubDatetime", ColumnKind::Boolean},
    {"can_delete_recipe_logs", "canDeleteRecipeLogs", ColumnKind::Boolean},
    {"can_download_recipe_logs", "canDownloadRecipeLogs", ColumnKind::Boolean},
    {"can_modify_recipes", "canModifyRecipes", ColumnKind::Boolean},
    {"can_modify_libraries", "canModifyLibraries", ColumnKind::Boolean},
    {"user_id", "userId", ColumnKind::Integer},
};
constexpr RelationDef rels[] = {user_rel("user_permissions")};
}  // namespace
const TableDef entity{"user_permissions", cols, rels};
}  // namespace user_permissions

namespace user_settings {
namespace {
constexpr ColumnDef cols[] = {
    {"id", "id", ColumnKind::Integer, false},
    {"user_id", "userId", ColumnKind::Integer},
};
constexpr RelationDef rels[] = {user_rel("user_settings")};
}  // namespace
const TableDef entity{"user_settings", cols, rels};
}  // namespace user_settings

}  // namespace orv_entity

namespace orv_entity {
// Tables that refer to user come before it in the list. SQLite allows that, as it does not look up
// the parent table when the child is created. The array is static so the returned span stays
// valid.
std::span<const TableDef* const> all_tables() {
  static const TableDef* const t[] = {&app_settings::entity, &layout::entity, &log_event::entity,
                                      &pid::entity,          &recipe::entity, &recordable::entity,
                                      &setup::entity,        &user::entity,   &user_permissions::entity,
                                      &user_settings::entity};
  return t;
}
}  // namespace orv_entity

/*
 * Tests the entity library from text conversion up to real SQLite files. Most database tests build
 * a DbFile, which holds a fresh temporary database with the tables created, then write and read
 * through the library. Some results are also checked by a Python script run on the same file, so
 * the library is not judged only by its own reading. The connection tests cover what happens when
 * a pool is closed or its file is moved away, and the last test covers documents parsed from JSON
 * text.
 */
#include <cstdlib>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "orv_entity/activatable.hpp"
#include "orv_entity/app_settings.hpp"
#include "orv_entity/crud.hpp"
#include "orv_entity/json_forms.hpp"
#include "orv_entity/layout.hpp"
#include "orv_entity/recordable.hpp"
#include "orv_entity/setup.hpp"
#include "orv_entity/tables.hpp"
#include "orv_util/password.hpp"
#include "orv_entity/user.hpp"
#include "orv_test/log.hpp"
#include "orv_test/python.hpp"
#include "orv_test/temp_dir.hpp"

namespace entity_test {

using namespace orv_entity;
using namespace std::chrono;

namespace {

// Takes the time as nanoseconds into the day, so expected values do not depend on the parser under
// test.
Timestamp at(int y, unsigned mo, unsigned d, long long ns_into_day) {
  return Timestamp{sys_days{year{y} / month{mo} / day{d}}} + nanoseconds{ns_into_day};
}

// The first argument given to this script selects what it does: schema, fk or sql.
const std::string oracle = std::string(ORV_TEST_DIR) + "/sqlite_oracle.py";

// The member order matters: `path` needs `dir`, and `db` needs `path`. Destruction runs the other
// way, so the connection goes before the directory.
struct DbFile {
  orv_test::TempDir dir;
  std::filesystem::path path = dir.path / "app.db";
  DatabaseConnection db;
  DbFile() : db(open(path)) {}
  static DatabaseConnection open(const std::filesystem::path& p) {
    // connect refuses a missing file, so an empty one is made first; SQLite takes an empty file as
    // an empty database.
    std::ofstream(p).close();
    auto db = DatabaseConnection::connect("sqlite:///" + p.string(), 2);
    EXPECT_TRUE(db.has_value());
    for (const TableDef* t : all_tables()) EXPECT_TRUE(db->execute(create_table_statement(*t, true)).has_value());
    return std::move(db).value();
  }
};

}  // namespace

TEST(Timestamp, StoredAndJsonTexts) {
  // `ns` counts from midnight. The cases cover no fraction and fractions of 3, 6 and 9 digits; the
  // last one is the final whole second of the day, 86,399.
  struct Case {
    long long ns;
    const char* db;
  } cases[] = {
      {1'000'000'000, "2024-01-01T00:00:01+00:00"},         {1'500'000'000, "2024-01-01T00:00:01.500+00:00"},
      {123'000'000, "2024-01-01T00:00:00.123+00:00"},       {123'456'000, "2024-01-01T00:00:00.123456+00:00"},
      {123'456'789, "2024-01-01T00:00:00.123456789+00:00"}, {1'500, "2024-01-01T00:00:00.000001500+00:00"},
      {7'000, "2024-01-01T00:00:00.000007+00:00"},          {86'399'000'000'000, "2024-01-01T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    const Timestamp t = at(2024, 1, 1, c.ns);
    EXPECT_EQ(timestamp_db_text(t), c.db);
    std::string json = c.db;
    // The JSON form differs only in its zone, so the six characters of +00:00 are swapped for Z.
    json.replace(json.size() - 6, 6, "Z");
    EXPECT_EQ(timestamp_json_text(t), json);
    EXPECT_EQ(parse_timestamp(c.db), t) << c.db;
    EXPECT_EQ(parse_timestamp(json), t) << json;
  }
  // 16:07:09.25 at +02:00 is 14:07:09.25 in UTC, which is 50,829.25 seconds into the day. It also
  // shows that a two-digit fraction is scaled properly.
  EXPECT_EQ(parse_timestamp("2024-03-05T16:07:09.25+02:00"), at(2024, 3, 5, 50'829'250'000'000));
  // In turn: empty, no time, month 13, no zone, text after the zone, and a day that February does
  // not have.
  for (const char* bad : {"", "2024-01-01", "2024-13-01T00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00Zx",
                          "2024-02-30T00:00:00Z"})
    EXPECT_FALSE(parse_timestamp(bad)) << bad;
}

TEST(JsonColumn, CompactWithSortedKeys) {
  // The innermost object sits inside an array, so sorting has to pass through arrays too, while
  // the array's own order stays as it is.
  Json j = Json::parse(R"({"b": 1, "a": {"z": [1, {"y": 2, "x": 3}], "c": null}})");
  EXPECT_EQ(json_db_text(j), R"({"a":{"c":null,"z":[1,{"x":3,"y":2}]},"b":1})");
}

TEST(JsonColumn, HeldWithSortedKeys) {
  // Read from a document or put in a column, a value's keys are sorted: its
  // text and its comparisons do not depend on the order it came in.
  auto m = model_from_json<recipe::Model>(R"({"id":1,"setup":{"b":1,"a":{"d":2,"c":3}},"layout":[{"y":1,"x":2}]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->setup->dump(), R"({"a":{"c":3,"d":2},"b":1})");
  EXPECT_EQ(m->layout->dump(), R"([{"x":2,"y":1}])");
  // Equality has to hold for the same members given in either order.
  EXPECT_EQ(Value::json(Json::parse(R"({"b":1,"a":2})")), Value::json(Json::parse(R"({"a":2,"b":1})")));
}

TEST(JsonColumn, StoredTextIsReadLeniently) {
  // What the uploads refuse (a repeated key, deep nesting) is still read back
  // from a row; text that is no JSON fails the read.
  DbFile f;
  // The same depth of 200 is refused when it arrives as an uploaded document, as the last test
  // shows.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string stored, read;  // read: the value's text, or the error's
  } cases[] = {
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {deep, deep},
      {"{", "Type Error: invalid JSON while decoding layout"},
  };
  for (const auto& c : cases) {
    // Each round inserts id 1 again, so the earlier row has to go first.
    ASSERT_TRUE(f.db.execute("DELETE FROM layout"));
    // Bound as plain text, so the stored column holds the raw input and not a version already
    // parsed and sorted.
    const Value params[] = {Value(c.stored)};
    ASSERT_TRUE(f.db.execute("INSERT INTO layout (id, layout) VALUES (1, ?)", params));
    auto rows = select_models<layout::Model>(f.db, "SELECT * FROM layout");
    // One comparison serves both outcomes: the value's text if the read worked, otherwise the
    // error message.
    EXPECT_EQ(rows ? rows->front().layout->dump() : rows.error().message(), c.read) << c.stored;
  }
}

TEST(Schema, CreateStatementsMatchFileAndForeignKeysRefuse) {
  DbFile f;
  // A small table shows the whole statement: only id is NOT NULL, and the foreign key clause
  // follows the columns.
  EXPECT_EQ(create_table_statement(user_settings::entity, false),
            R"(CREATE TABLE "user_settings" ( "id" integer NOT NULL PRIMARY KEY, "user_id" integer, )"
            R"(FOREIGN KEY ("user_id") REFERENCES "user" ("id") ON DELETE NO ACTION ON UPDATE NO ACTION ))");
  EXPECT_EQ(orv_test::run_python(oracle, "schema " + orv_test::quote(f.path) + " none"), "schema ok\n");
  // Again: nothing changes.
  for (const TableDef* t : all_tables()) ASSERT_TRUE(f.db.execute(create_table_statement(*t, true)));
  EXPECT_EQ(orv_test::run_python(oracle, "schema " + orv_test::quote(f.path) + " none"), "schema ok\n");
  EXPECT_EQ(orv_test::run_python(oracle, "fk " + orv_test::quote(f.path)), "foreign keys ok\n");

  // Our own connections enforce foreign keys too.
  setup::ActiveModel am;
  // The user table is empty, so no user 42 exists and the insert has to fail on the foreign key.
  am.set(setup::Column::UserId, 42);
  auto r = insert(f.db, am);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DbErr::Kind::Exec);
  EXPECT_NE(r.error().text.find("FOREIGN KEY"), std::string::npos) << r.error().text;
}

TEST(Schema, Relations) {
  ASSERT_EQ(recipe::entity.relations.size(), 1u);
  EXPECT_EQ(recipe::entity.relations[0].to_table, "user");
  EXPECT_FALSE(recipe::entity.relations[0].is_owner);
  // Seen from the user's side the relation points at the child table, and the user is the owner.
  const auto rev = user::relation_def(user::Relation::UserPermissions);
  EXPECT_EQ(rev.kind, RelationKind::HasOne);
  EXPECT_EQ(rev.to_table, "user_permissions");
  EXPECT_TRUE(rev.is_owner);
  EXPECT_EQ(user::relation_def(user::Relation::Layout).kind, RelationKind::HasMany);
  // The user table defines no relations of its own; the reversed ones from relation_def do not end
  // up in its statement.
  EXPECT_EQ(create_table_statement(user::entity, false).find("FOREIGN"), std::string::npos);
}

TEST(Connection, NeverCreatesTheFile) {
  orv_test::TempDir dir;
  // Checking the path afterwards matters as much as the error: a failed connect must not leave an
  // empty database behind.
  auto db = DatabaseConnection::connect((dir.path / "missing.db").string());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, DbErr::Kind::Conn);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "missing.db"));
}

// A closed pool answers every lease at once, a waiting one included: a late
// user never blocks on connections that will not come back.
TEST(Connection, AClosedPoolFailsEveryLeaseAtOnce) {
  DbFile f;
  // A pool of one connection makes the second user wait for certain.
  auto one = DatabaseConnection::connect("sqlite:///" + f.path.string(), 1);
  ASSERT_TRUE(one);
  // The copy shares the pool, which is why it waits for a transaction begun through `one` and
  // fails once `one` is closed.
  const DatabaseConnection copy = *one;
  {
    auto tx = one->begin();  // holds the pool's only connection
    ASSERT_TRUE(tx);
    // launch::async forces a real thread; a deferred task would not start until get() and could
    // not be seen waiting.
    auto waiting = std::async(std::launch::async, [&] { return copy.execute("SELECT 1"); });
    // A timeout here means the call is still blocked, so the close below really meets a waiting
    // lease.
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    one->close();
    // The ten seconds are only an upper limit that keeps a broken pool from hanging the test.
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    const auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DbErr::Kind::Conn);
    // The open transaction keeps its connection until it ends.
    EXPECT_TRUE(tx->db().execute("SELECT 1"));
    EXPECT_TRUE(tx->commit());
  }
  // The transaction has ended by now, so these calls fail because of the close and not for lack of
  // a free connection.
  for (const auto* what : {"a query", "a transaction"}) {
    const bool failed = std::string(what) == "a query" ? !copy.execute("SELECT 1") : !copy.begin();
    EXPECT_TRUE(failed) << what << " after the close";
  }
}

// The file the pool opened, removed or replaced under it: one line names the
// path, every later write fails as the storage's (also once the file is back)
// and the new file at the path is not opened.
TEST(Connection, AFileRemovedOrReplacedUnderThePoolTakesNoMoreWrites) {
  for (const std::string how : {"removed", "replaced"}) {
    DbFile f;
    auto other = DbFile::open(f.dir.path / "other.db");
    // A second database with the same tables stands in as the replacement, so a refusal cannot
    // come from a missing table. It is closed before being copied.
    other.close();
    const std::string insert = "INSERT INTO recordable (name) VALUES ('x')";
    // A successful write first shows that the later failures come from the file change alone.
    ASSERT_TRUE(f.db.execute(insert)) << how;
    // Capture starts before the file is moved, so the line logged at the first failure is
    // included.
    orv_test::LogCapture log("orv_entity::db", spdlog::level::err, "%v");
    const auto kept = f.path.string() + ".kept";
    // Renaming keeps the original file intact under another name, so it can be put back later.
    std::filesystem::rename(f.path, kept);
    if (how == "replaced") std::filesystem::copy_file(f.dir.path / "other.db", f.path);
    // The second round checks that the refusal lasts beyond the call that first notices the
    // change.
    for (int i = 0; i < 2; ++i) {
      auto r = f.db.execute(insert);
      ASSERT_FALSE(r) << how;
      EXPECT_TRUE(r.error().storage()) << how << ": " << r.error().debug();
      EXPECT_FALSE(f.db.begin()) << how;
    }
    // Back in place: still refused until the process ends.
    std::filesystem::remove(f.path);
    // The path now leads to the original file again, yet the write below must still fail.
    std::filesystem::rename(kept, f.path);
    auto again = f.db.execute(insert);
    ASSERT_FALSE(again) << how;
    EXPECT_EQ(again.error().text, "the database file " + f.path.string() + " was removed or replaced") << how;
    // A new connection to the same path is refused too, so the refusal is not tied to the old
    // pool.
    auto reopened = DatabaseConnection::connect(f.path.string(), 1);
    ASSERT_FALSE(reopened) << how;
    EXPECT_TRUE(reopened.error().storage()) << how;
    // Exactly one line is expected, although several writes, transactions and a reconnect failed.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"The database file " + f.path.string() +
                                                     " was removed or replaced while the server ran: nothing is "
                                                     "written to it until a restart"}))
        << how;
  }
}

TEST(Model, InsertUpdateAndReadBack) {
  DbFile f;
  user::ActiveModel am;
  // Only these three slots are set; email stays unset and reads back as empty.
  am.set(user::Column::Username, "ann");
  am.set(user::Column::CreatedAt, at(2024, 1, 1, 250'000'000));
  am.set(user::Column::Locked, false);
  auto u = insert(f.db, am);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->id, 1);
  EXPECT_EQ(u->username, "ann");
  EXPECT_FALSE(u->email);
  // Read by the script straight from the file: the timestamp as text with +00:00, false as 0, and
  // the null email as nothing after the last bar.
  EXPECT_EQ(
      orv_test::run_python(oracle, "sql " + orv_test::quote(f.path) + " 'SELECT created_at, locked, email FROM user'"),
      "2024-01-01T00:00:00.250+00:00|0|\n");

  // An update writes only set slots.
  auto ch = user::ActiveModel::from_model(*u);
  // Only the role is set on top of the existing record, so the username checked below must survive
  // the update.
  ch.set(user::Column::Role, std::uint8_t{2});
  auto u2 = update(f.db, ch);
  ASSERT_TRUE(u2);
  EXPECT_EQ(u2->role, 2);
  EXPECT_EQ(u2->username, "ann");
  // Nothing set: nothing written, the record as held.
  auto same = update(f.db, user::ActiveModel::from_model(*u2));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *u2);

  // The reduced form drops the hash and writes every key.
  auto small = user::ModelSmall::from(*u2);
  EXPECT_EQ(to_json_text(small), R"({"id":1,"created_at":"2024-01-01T00:00:00.250Z","locked":false,"username":"ann",)"
                                 R"("email":null,"password_last_updated":null,"password_update_requested":null,)"
                                 R"("password_update_granted":null,"failed_login_count":null,)"
                                 R"("failed_login_lockout_start":null,"role":2})");

  // Deleting the row with the largest id gives the id out again.
  ASSERT_TRUE(f.db.execute("DELETE FROM \"user\""));
  // An insert with no slot set still makes a row. The id is 1 again because the key is declared
  // without AUTOINCREMENT, so SQLite continues from the largest id present.
  auto again = insert(f.db, user::ActiveModel{});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, 1);
}

TEST(Model, ListRowsAndDocuments) {
  DbFile f;
  // The layout is stored with b before a, so the sorted text expected below shows that reading the
  // row puts the keys in order.
  ASSERT_TRUE(f.db.execute(R"(INSERT INTO recipe (id, name, layout) VALUES (3, 'r', '{"b":1,"a":2}'))"));
  auto full = select_models<recipe::Model>(f.db, "SELECT * FROM recipe");
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 1u);
  // The column was not given, so the value is empty, which is not the same as a stored false: the
  // text below shows null.
  EXPECT_FALSE((*full)[0].public_);
  EXPECT_EQ(to_json_text((*full)[0]),
            R"({"id":3,"name":"r","code":null,"setup":null,"sandbox_data":null,"description":null,)"
            R"("timestamp":null,"public":null,"user_id":null,"layout":{"a":2,"b":1}})");
  // A NULL "public" fails the list row.
  auto small = select_models<setup::ModelSmall>(f.db, "SELECT * FROM recipe");
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().text, "error occurred while decoding public: Null");
  // A layout list row keeps it empty.
  ASSERT_TRUE(f.db.execute("INSERT INTO layout (id) VALUES (1)"));
  auto lay = select_models<layout::ModelSmall>(f.db, "SELECT * FROM layout");
  ASSERT_TRUE(lay);
  EXPECT_EQ(to_json_text((*lay)[0]),
            R"({"id":1,"name":null,"description":null,"timestamp":null,"public":null,"user_id":null})");

  setup::Model s;
  s.id = 1;
  s.name = "s";
  ActivatableModel act(s);
  // A setup has no code, so the getter reports none, while the name comes from the held model.
  EXPECT_FALSE(act.code());
  EXPECT_EQ(act.name(), "s");
}

TEST(Model, ColumnParser) {
  // `column` is the expected position counted from 0. Both the database name and the camelCase
  // name are accepted, but other casing or a leading space is not.
  struct Case {
    const char* text;
    int column;  // -1: fails
  } user_cases[] = {{"createdAt", 1},    {"created_at", 1}, {"CreatedAt", -1},
                    {" created_at", -1}, {"role", 11},      {"passwordHash", 5}};
  for (const auto& c : user_cases) {
    auto r = parse_column<user::Model>(c.text);
    if (c.column < 0) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), "Failed to parse '" + std::string(c.text) + "' as `Column`");
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(static_cast<int>(*r), c.column);
    }
  }
  EXPECT_TRUE(parse_column<setup::Model>("sandboxData"));
  EXPECT_TRUE(parse_column<setup::Model>("userId"));
  EXPECT_FALSE(parse_column<setup::Model>("UserId"));
  EXPECT_TRUE(parse_column<recordable::Model>("deviceId"));
}

TEST(Model, ReservedNamesRolesAndDefaultPolicy) {
  for (const char* n : {"admin", "guest"}) EXPECT_TRUE(user::is_reserved_username(n));
  // Other casing, added spaces and the empty name are all outside the exact match.
  for (const char* n : {"Admin", "gUest", " admin", "guest ", ""}) EXPECT_FALSE(user::is_reserved_username(n));
  EXPECT_TRUE(user::is_admin(std::uint8_t{2}));
  // Only role 2 counts as admin; the neighbouring values and a missing role do not.
  for (auto r : {std::optional<std::uint8_t>{0}, std::optional<std::uint8_t>{1}, std::optional<std::uint8_t>{3},
                 std::optional<std::uint8_t>{}})
    EXPECT_FALSE(user::is_admin(r));

  // Unset or empty: a fresh code of 12, as a cycled one, different each time.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    if (unset)
      ::setenv("INITIAL_REGISTRATION_CODE", unset, 1);
    else
      ::unsetenv("INITIAL_REGISTRATION_CODE");
    auto p = app_settings::new_cfr21();
    ASSERT_TRUE(p.registration_code);
    EXPECT_EQ(p.registration_code->size(), 12u);
    EXPECT_EQ(p.registration_code->find_first_not_of(orv_util::password::kRandomAlphabet), std::string::npos);
    // A second call must draw another code; comparing it with the first shows that the code is not
    // fixed.
    EXPECT_NE(p.registration_code, app_settings::new_cfr21().registration_code);
    // The random code is replaced by a known one, so the remaining defaults can be compared in a
    // single step.
    p.registration_code = "x";
    EXPECT_EQ(p, (app_settings::Model{1, "x", false, 365, 5, 5, 30, std::nullopt}));
  }
  ::setenv("INITIAL_REGISTRATION_CODE", "zebra", 1);
  // A code from the environment is used as it is, without the length of 12. The variable is
  // removed afterwards so later tests do not inherit it.
  EXPECT_EQ(app_settings::new_cfr21().registration_code, "zebra");
  ::unsetenv("INITIAL_REGISTRATION_CODE");
}

TEST(Model, RecordedValueShortKeys) {
  recordable::ModelSmallNamed dev{3, "grams", 1700000000000, Json(12.5)};
  EXPECT_EQ(recordable::to_json(dev).dump(), R"({"dk":3,"n":"grams","t":1700000000000,"v":12.5})");
  recordable::ModelSmallNamed par{std::nullopt, "k", 1, Json("x")};
  // The key has to be absent, not null, when there is no device.
  EXPECT_FALSE(recordable::to_json(par).contains("dk"));
}

TEST(UploadedDocuments, JsonReadersAndTheirTexts) {
  using namespace orv_entity;
  // Folds success and failure into one string, so each case needs a single expected text.
  auto setup_err = [](std::string_view text) {
    auto r = model_from_json<setup::Model>(text);
    return r ? std::string("ok") : r.error().text();
  };
  // "ok-not" accepts any error without fixing its wording. An array lists the fields in order and
  // must have the full count, eight for a setup. 2147483648 is one above the largest 32-bit signed
  // integer. Nesting of 126 inside the outer object passes, 200 does not.
  struct Case {
    std::string text;
    const char* expect;
  } cases[] = {
      {R"({"id":1,"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"name":"a"})", "missing field `id`"},
      {R"({"id":1,"sandboxData":5,"extra":[1,{}]})", "ok"},
      {R"("setup")", "invalid type: string \"setup\", expected struct Model"},
      {R"([1,"a",null,null,"d",null,true])", "invalid length 7, expected struct Model with 8 elements"},
      {R"([1,"a",null,null,"d",null,true,2,3])", "ok-not"},
      {R"({"id":1} x)", "ok-not"},
      {R"({"id":2147483648})", "ok-not"},
      {R"({"id":1,"public":1})", "ok-not"},
      {R"({"id":1,"setup":)" + std::string(126, '[') + std::string(126, ']') + "}", "ok"},
      {R"({"id":1,"setup":)" + std::string(200, '[') + std::string(200, ']') + "}", "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    const auto got = setup_err(c.text);
    if (std::string_view(c.expect) == "ok-not")
      EXPECT_NE(got, "ok") << c.text;
    else
      EXPECT_EQ(got, c.expect) << c.text;
  }
  // The count follows the model: a recipe has ten fields and a layout seven, matching their column
  // counts.
  EXPECT_EQ(model_from_json<recipe::Model>(R"([1,"r","c",null,null,"d",null,true,2])").error().text(),
            "invalid length 9, expected struct Model with 10 elements");
  EXPECT_EQ(model_from_json<layout::Model>(R"([1])").error().text(),
            "invalid length 1, expected struct Model with 7 elements");

  // The array form fills the fields by position. The timestamp moves from +02:00 to UTC, 16:07 to
  // 14:07, and the setup's keys come out sorted.
  auto r = model_from_json<recipe::Model>(
      R"j([4,"r","print()",{"b":1,"a":2},null,null,"2024-03-05T16:07:09.250+02:00",false,3,null])j");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(to_json_text(*r),
            R"j({"id":4,"name":"r","code":"print()","setup":{"a":2,"b":1},"sandbox_data":null,"description":null,)j"
            R"("timestamp":"2024-03-05T14:07:09.250Z","public":false,"user_id":3,"layout":null})");
  auto policy = model_from_json<app_settings::Model>(R"({"id":5,"registration_code":"","log_file_purge_days":7})");
  ASSERT_TRUE(policy);
  // The expected model leaves its id at the default, so the 5 in the text is not taken over. An
  // empty registration code is kept as an empty string.
  EXPECT_EQ(*policy, (app_settings::Model{.registration_code = "", .log_file_purge_days = 7}));
  EXPECT_EQ(model_from_json<app_settings::Model>(R"({"cycle_registration_code":true,"cycle_registration_code":false})")
                .error()
                .text(),
            "duplicate field `cycle_registration_code`");
  // For a layout only the id is required; the other fields stay empty when left out.
  auto l = model_from_json<layout::Model>(R"({"id":9})");
  ASSERT_TRUE(l);
  layout::Model nine;
  nine.id = 9;
  EXPECT_EQ(*l, nine);
}

}  // namespace entity_test

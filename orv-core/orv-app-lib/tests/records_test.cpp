/*
 * Checks the database layer for audit events, log export and deletion, paged lists, stored
 * documents and windows over recorded values. Tests that need tables open their own orv_test::Db,
 * fill it partly with raw SQL so the stored text is known exactly, call the library and compare
 * rows, JSON or CSV text. Accounts have to be inserted before the events that name them, because
 * foreign keys are enforced. The CSV export is checked from two sides: Python's csv module reads
 * it back, and its pages are compared with the result of a single select. Paging parameters and
 * value windows are tested as plain functions without a database.
 */
#include <fstream>

#include <nlohmann/json.hpp>

#include "orv_test/db.hpp"
#include "orv_app_lib/db/documents.hpp"
#include "orv_app_lib/db/lists.hpp"
#include "orv_app_lib/db/log_event.hpp"
#include "orv_app_lib/db/recordable.hpp"
#include "orv_app_lib/db/system.hpp"

namespace records_test {

using namespace orv_app_lib::db;
using log_event::LogEvent;
using log_event::system::SystemLogEvent;
using log_event::system::SystemLogEventType;
using log_event::user::UserLogEvent;
using log_event::user::UserLogEventType;

TEST(AuditEvents, RowsTextsAndJobPayloads) {
  orv_test::Db d;
  ASSERT_TRUE(d.db.execute("INSERT INTO user (id, username) VALUES (4, 'eve')"));
  ASSERT_TRUE((UserLogEvent{4, UserLogEventType::UpdatedAppliation, std::nullopt}.log(d.db)));
  ASSERT_TRUE((SystemLogEvent{SystemLogEventType::TimeSyncedFromServer, "ntp"}.log(d.db)));
  // User events are stored with kind 0 and system events with kind 1. The last column of the
  // second row is empty because a system event has no user.
  EXPECT_EQ(d.sql("SELECT kind, event, detail IS NULL, user_id FROM log_event ORDER BY id"),
            "0|updated application|1|4\n1|system datetime synced from server|0|\n");
  // to_string gives the text stored in the event column, while name gives the enumerator's
  // identifier, the same form as the kind in a job payload. Changing either one affects different
  // stored data.
  EXPECT_EQ(log_event::user::to_string(UserLogEventType::DeleteSetup), "delete setup");
  EXPECT_EQ(log_event::user::to_string(UserLogEventType::PermissionsModified), "permissions modified");
  EXPECT_EQ(log_event::user::to_string(UserLogEventType::ModifiedPermissions), "modified permissions");
  EXPECT_EQ(log_event::user::name(UserLogEventType::UpdatedAppliation), "UpdatedAppliation");
  // A dangling account is refused by the foreign key.
  EXPECT_FALSE((UserLogEvent{99, UserLogEventType::Login, std::nullopt}.log(d.db)));

  // Payloads round-trip; malformed ones fail before touching the database.
  LogEvent ev{UserLogEvent{4, UserLogEventType::Login, "x"}};
  auto back = LogEvent::from_payload(ev.to_payload());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_payload(), ev.to_payload());
  // A payload needs exactly one of the keys "User" and "System", spelled in that case. The detail
  // may be absent or null and unknown fields are ignored, but user_id is required and must fit its
  // type: 4294967296 is 2^32 and has to be refused, not wrapped to 0.
  struct Case {
    const char* payload;
    bool ok;
  } cases[] = {
      {R"({"User":{"user_id":4,"kind":"Login"}})", true},
      {R"({"User":{"user_id":4,"kind":"Login","detail":null,"extra":1}})", true},
      {R"({"System":{"kind":"RecipeFailed","detail":"boom"}})", true},
      {R"({"user":{"user_id":4,"kind":"Login"}})", false},
      {R"({"User":{"user_id":4,"kind":"login"}})", false},
      {R"({"User":{"kind":"Login"}})", false},
      {R"({"User":{"user_id":4294967296,"kind":"Login"}})", false},
      {R"({"User":{"user_id":4,"kind":"Login"},"System":{"kind":"RecipeFailed"}})", false},
      {R"("Login")", false},
      {R"({})", false},
  };
  // Rows carry the time the job was queued, not the time it ran.
  const auto queued = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{14} +
                      std::chrono::milliseconds{250};
  for (const auto& c : cases) {
    auto r = log_event::run_log_event_job(c.payload, d.db, queued);
    EXPECT_EQ(r.has_value(), c.ok) << c.payload;
  }
  // The three accepted payloads give three rows sharing one timestamp. The two events logged
  // directly at the top carry the current time, so the LIKE filter leaves them out. The pattern
  // ends after .25 to leave the remaining digits and the offset open.
  EXPECT_EQ(
      d.sql("SELECT count(*), count(DISTINCT timestamp) FROM log_event WHERE timestamp LIKE '2024-03-05T14:00:00.25%'"),
      "3|1\n");
  // A failed insert fails the job with the error's debug text.
  auto r = log_event::run_log_event_job(R"({"User":{"user_id":77,"kind":"Login"}})", d.db, queued);
  ASSERT_FALSE(r);
  // rfind with position 0 tests only whether the text starts this way, so the rest of the
  // database's message may vary.
  EXPECT_EQ(r.error().rfind("Database(Exec(\"FOREIGN KEY", 0), 0u) << r.error();
}

namespace {

// The whole export as Python's csv module reads it back.
nlohmann::json read_back_export(const orv_test::Db& d) {
  // Passing no id list asks for every row, unlike an empty list, which selects none.
  auto csv = system::download_system_logs_to_csv(d.db, std::nullopt);
  EXPECT_TRUE(csv);
  const auto file = d.dir.path / system::kCsvFileName;
  // Binary mode keeps the line ends as exported, which the crlf check relies on. The unnamed
  // stream is closed at the end of the statement, so the file is complete before Python opens it.
  std::ofstream(file, std::ios::binary) << csv.value_or("");
  return nlohmann::json::parse(
      orv_test::run_python(std::string(ORV_TEST_DIR) + "/csv_oracle.py", orv_test::quote(file)));
}

}  // namespace

TEST(SystemLog, CsvExportReadBackWithPythonCsv) {
  orv_test::Db d;
  ASSERT_TRUE(d.db.execute("INSERT INTO user (id, username) VALUES (1, 'ann'), (2, 'gone')"));
  ASSERT_TRUE(
      d.db.execute("INSERT INTO log_event (id, kind, event, detail, timestamp, user_id) VALUES "
                   "(1, 0, 'login', 'said \"hi\", then left', '2024-05-01T08:30:00+00:00', 1),"
                   "(2, 1, 'recipe failed', NULL, '2024-05-01T08:30:00.250+00:00', NULL),"
                   "(3, 0, 'logout', 'line\nbreak', '2024-05-02T00:00:00+00:00', 2)"));
  // The foreign key keeps the account while event 3 names it, so the export can still show the
  // username "gone".
  ASSERT_FALSE(d.db.execute("DELETE FROM user WHERE id = 2"));  // still referred to

  const auto read = read_back_export(d);
  EXPECT_EQ(read["crlf"], false);
  // The stored +00:00 is written as Z, and a fraction appears only where one was stored. A null
  // detail and a missing user both become empty cells, while quotes, commas and line breaks inside
  // a cell survive the round trip.
  EXPECT_EQ(read["rows"], nlohmann::json::parse(R"([
    ["timestamp", "event", "username", "detail"],
    ["2024-05-01T08:30:00Z", "login", "ann", "said \"hi\", then left"],
    ["2024-05-01T08:30:00.250Z", "recipe failed", "", ""],
    ["2024-05-02T00:00:00Z", "logout", "gone", "line\nbreak"]])"));

  // By ids; none matching gives an empty file.
  auto two = system::download_system_logs_to_csv(d.db, std::vector<std::int32_t>{2});
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "timestamp,event,username,detail\n2024-05-01T08:30:00.250Z,recipe failed,,\n");
  // An empty id list gives an empty text without even the header line.
  auto empty = system::download_system_logs_to_csv(d.db, std::vector<std::int32_t>{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  // Rows of the list: a system event has no user; JSON times end in Z.
  auto page = system::get_system_logs(
      d.db, system::parse_system_log_event_query_params(PaginationRequestQuery{.sort_order = 0}));
  ASSERT_TRUE(page);
  // Stops the test before rows[1] is read from a shorter page. Sort order 0 is ascending, which
  // places event 2 in the middle.
  ASSERT_EQ(page->rows.size(), 3u);
  // Comparing text rather than parsed JSON also fixes the order of the keys and requires null
  // fields to be written out.
  EXPECT_EQ(orv_entity::to_json_text(page->rows[1]),
            R"({"id":2,"kind":1,"event":"recipe failed","detail":null,)"
            R"("timestamp":"2024-05-01T08:30:00.250Z","user_id":null,"username":null})");
  EXPECT_EQ(page->info.total_records, 3);
}

TEST(SystemLog, DeleteByIdsAndAgedSelection) {
  orv_test::Db d;
  const auto now = timestamp();
  // Ages are counted from the same now that is later passed to get_aged_system_logs, so a slow run
  // cannot move a row across the limit.
  auto days_ago = [&](int n) { return orv_entity::timestamp_db_text(now - std::chrono::days{n}); };
  ASSERT_TRUE(d.db.execute("INSERT INTO log_event (id, event, timestamp) VALUES (1, 'a', '" + days_ago(31) +
                           "'), (2, 'b', '" + days_ago(29) + "'), (4, 'c', '" + days_ago(400) + "')"));
  // The rows are 31, 29 and 400 days old. A limit of 30 selects events 1 and 4, and a NULL setting
  // counts as 30. With 0 every past event is aged, -1 selects none, and 365 leaves only event 4.
  struct Case {
    const char* setting;
    std::vector<std::int32_t> aged;
    int days;
  } cases[] = {{"30", {1, 4}, 30}, {"NULL", {1, 4}, 30}, {"0", {1, 2, 4}, 0}, {"-1", {}, -1}, {"365", {4}, 365}};
  for (const auto& c : cases) {
    // Replacing the row with id 1 keeps a single settings row, so each case sees only its own
    // limit.
    ASSERT_TRUE(d.db.execute(std::string("INSERT OR REPLACE INTO app_settings (id, log_file_purge_days) VALUES (1, ") +
                             c.setting + ")"));
    auto aged = system::get_aged_system_logs(d.db, now);
    ASSERT_TRUE(aged);
    std::vector<std::int32_t> ids;
    for (const auto& e : aged->events) ids.push_back(e.id);
    // The order of the aged events is not part of the check.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.aged) << c.setting;
    EXPECT_EQ(aged->days, c.days);
  }

  // A list of any size is one statement; missing and repeated ids are passed over.
  std::vector<std::int32_t> many(40000, 7);
  many.push_back(4);
  many.push_back(4);
  auto n = system::delete_log_events(many, d.db);
  ASSERT_TRUE(n) << n.error().message();
  // The result counts deleted rows, not ids: the 40,000 sevens match nothing, and event 4, listed
  // twice, counts once.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(*system::delete_log_events({}, d.db), 0);
  EXPECT_EQ(d.sql("SELECT id FROM log_event ORDER BY id"), "1\n2\n");
}

// A user name or detail that a spreadsheet would take for a formula is
// exported after a single quote; other cells stay as stored.
TEST(SystemLog, CsvCellsThatReadAsFormulasAreText) {
  orv_test::Db d;
  // Only the first character decides: =, +, -, @, tab and carriage return get the quote. An =
  // further in, or after a space, changes nothing, and a text that already starts with a quote
  // gets no second one.
  struct Case {
    const char* stored;
    const char* cell;
  } cases[] = {
      {"=HYPERLINK(\"http://x\",\"y\")", "'=HYPERLINK(\"http://x\",\"y\")"},
      {"+1", "'+1"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "'\rx"},
      {"a=b", "a=b"},
      {" =x", " =x"},
      {"'quoted", "'quoted"},
      {"", ""},
  };
  nlohmann::json want = nlohmann::json::array({{"timestamp", "event", "username", "detail"}});
  std::int32_t id = 0;
  for (const auto& c : cases) {
    ++id;
    // The same text is stored as username and as detail, so both columns are checked for each
    // case. The shared id joins each event to its own user.
    const orv_entity::Value user[] = {id, std::string(c.stored)};
    ASSERT_TRUE(d.db.execute("INSERT INTO user (id, username) VALUES (?, ?)", user));
    const orv_entity::Value event[] = {id, std::string(c.stored)};
    // The numbered parameters let ?1 serve as both event id and user id, so two bound values fill
    // three places.
    ASSERT_TRUE(
        d.db.execute("INSERT INTO log_event (id, kind, event, detail, timestamp, user_id) "
                     "VALUES (?1, 0, '-event', ?2, '2024-05-01T08:30:00+00:00', ?1)",
                     event));
    // The event text "-event" also starts with a formula character but is expected unchanged: the
    // quote applies to username and detail only.
    want.push_back({"2024-05-01T08:30:00Z", "-event", c.cell, c.cell});
  }
  const auto read = read_back_export(d);
  EXPECT_EQ(read["rows"], want);
}

namespace {

// `n` audit rows with gaps in their ids (2, 4, ...), some of them system
// events, some details that need quoting.
void fill_events(const orv_test::Db& d, std::int64_t n) {
  // OR IGNORE lets the call succeed when user 1 already exists.
  ASSERT_TRUE(d.db.execute("INSERT OR IGNORE INTO user (id, username) VALUES (1, 'ann')"));
  const orv_entity::Value count[] = {n};
  // The recursive query counts i from 1 to n; the condition on its first select makes n = 0 give
  // no rows instead of one. Even i are events of user 1, odd i are system events, whose user_id is
  // NULL because that CASE has no ELSE. The order of the detail branches matters: i = 35 divides
  // by both 7 and 5 and gets the quoted text, not NULL.
  ASSERT_TRUE(
      d.db.execute("WITH RECURSIVE k(i) AS (SELECT 1 WHERE ?1 > 0 UNION ALL SELECT i + 1 FROM k WHERE i < ?1) "
                   "INSERT INTO log_event (id, kind, event, detail, timestamp, user_id) SELECT 2 * i, i % 2, 'login', "
                   "CASE WHEN i % 7 = 0 THEN 'said \"hi\", then' || char(10) || 'left' WHEN i % 5 = 0 THEN NULL "
                   "ELSE 'detail ' || i END, '2024-05-01T08:30:00.250+00:00', CASE WHEN i % 2 = 0 THEN 1 END FROM k",
                   count));
}

// The file as one select over the rows reads it.
std::string one_select(const orv_test::Db& d, const std::optional<std::vector<std::int32_t>>& ids) {
  std::string sql =
      "SELECT \"log_event\".\"id\", \"log_event\".\"kind\", \"log_event\".\"event\", \"log_event\".\"detail\", "
      "\"log_event\".\"timestamp\", \"log_event\".\"user_id\", \"user_alias\".\"username\" AS \"username\" FROM "
      "\"log_event\" LEFT JOIN \"user\" AS \"user_alias\" ON \"log_event\".\"user_id\" = \"user_alias\".\"id\"";
  std::vector<orv_entity::Value> params;
  // The ids travel as one JSON array in a single parameter, so their number does not change the
  // statement. IN returns a row once however often its id is repeated, and an empty list becomes
  // [] and matches nothing.
  if (ids) {
    nlohmann::json list = *ids;
    sql += " WHERE \"log_event\".\"id\" IN (SELECT value FROM json_each(?))";
    params.emplace_back(list.dump());
  }
  auto rows = orv_entity::select_models<system::SystemLogEvent>(d.db, sql, params);
  std::string out;
  // ADD_FAILURE is used because the ASSERT macros return without a value and cannot stand in a
  // function that returns a string.
  if (!rows || !system::write_system_log_events_to_csv(out, std::move(*rows))) ADD_FAILURE() << "one select";
  return out;
}

}  // namespace

// Read a page at a time, the export is the file one select gives, byte for
// byte, whatever the number of rows and ids.
TEST(SystemLog, CsvExportInPagesIsTheFileOfOneSelect) {
  std::vector<std::int32_t> mixed;  // unsorted, repeated, some naming no row
  // Gives the 1,250 even ids from 2500 down to 2, each naming a row when 2,345 rows hold ids up to
  // 4690. The ids added next are repeats of these or match no row, so 1,250 rows remain to export,
  // which takes two pages.
  for (std::int32_t i = 2500; i > 0; i -= 2) mixed.push_back(i);
  mixed.insert(mixed.end(), {8, 8, 99999, -4, 2});
  struct Case {
    const char* name;
    std::int64_t rows;
    std::optional<std::vector<std::int32_t>> ids;
    // A page holds 1,000 rows, and a full one still reports that more may follow. So 1,000 rows
    // take a second call that adds nothing, 2,345 rows take three (1000 + 1000 + 345), and an
    // empty result still takes one.
    std::size_t pages;  // calls of next() up to the last page
  } cases[] = {
      {"no rows", 0, std::nullopt, 1},
      {"one row", 1, std::nullopt, 1},
      {"exactly a page", 1000, std::nullopt, 2},
      {"a page and one row", 1001, std::nullopt, 2},
      {"several pages", 2345, std::nullopt, 3},
      {"ids over several pages", 2345, mixed, 2},
      {"no ids", 10, std::vector<std::int32_t>{}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orv_test::Db d;
    fill_events(d, c.rows);
    system::CsvExport csv(d.db, c.ids);
    std::string out;
    std::size_t calls = 0;
    // next() appends to out and returns whether to call again. The cap of 100 calls ends the loop
    // if it keeps returning true; the count check then fails.
    for (bool more = true; more && calls < 100; ++calls) {
      auto next = csv.next(out);
      ASSERT_TRUE(next) << next.error().debug();
      more = *next;
    }
    EXPECT_EQ(calls, c.pages);
    EXPECT_EQ(out, one_select(d, c.ids));
    auto whole = system::download_system_logs_to_csv(d.db, c.ids);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, out);
  }
}

// Each page is its own statement: a writer commits between two pages and its
// row is read by a later page; a failure between pages ends the export.
TEST(SystemLog, CsvExportHoldsNothingOpenBetweenPages) {
  orv_test::Db d;
  fill_events(d, 1500);
  system::CsvExport csv(d.db, std::nullopt);
  std::string out;
  // 1,500 rows exceed one page, so the first call must return true and leave a page to be read
  // after the write below.
  ASSERT_TRUE(*csv.next(out));
  {
    // Waits at most a second for the write turn: a reader holding the file would keep it.
    auto tx = d.db.with_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(1)).begin();
    ASSERT_TRUE(tx);
    // The ids filled in end at 3000, so 100000 lies beyond everything the first page has read and
    // falls to a later one.
    ASSERT_TRUE(
        tx->db().execute("INSERT INTO log_event (id, kind, event, timestamp) VALUES "
                         "(100000, 1, 'recipe failed', '2024-05-02T00:00:00+00:00')"));
    ASSERT_TRUE(tx->commit());
  }
  while (true) {
    auto next = csv.next(out);
    ASSERT_TRUE(next);
    if (!*next) break;
  }
  EXPECT_TRUE(out.ends_with("\n2024-05-02T00:00:00Z,recipe failed,,\n")) << out.substr(out.size() - 200);

  system::CsvExport broken(d.db, std::nullopt);
  std::string part;
  ASSERT_TRUE(*broken.next(part));
  // With the table renamed, the statement for the second page cannot find it. The error has to
  // come out of next() and not pass for the end of the rows.
  ASSERT_TRUE(d.db.execute("ALTER TABLE log_event RENAME TO log_event_gone"));
  auto failed = broken.next(part);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), OpError::Kind::Database);
}

TEST(Lists, PagingParameters) {
  // Empty braces mean that the parameter was not sent. Page 0 becomes 1; per_page is held between
  // 10 and 100, so 5 gives 10 and 5000 gives 100, and it is 20 when absent. Only sort order 0 is
  // ascending; 1, 7 and an absent value are descending.
  struct Case {
    std::optional<std::uint64_t> page, per_page, sort_order;
    std::uint64_t want_page, want_per;
    SortOrder want_order;
  } cases[] = {
      {0, 0, 0, 1, 10, SortOrder::Asc},       {{}, 5, 1, 1, 10, SortOrder::Desc},
      {3, 10, 7, 3, 10, SortOrder::Desc},     {{}, 55, {}, 1, 55, SortOrder::Desc},
      {{}, 100, {}, 1, 100, SortOrder::Desc}, {{}, 5000, {}, 1, 100, SortOrder::Desc},
      {{}, {}, {}, 1, 20, SortOrder::Desc},
  };
  for (const auto& c : cases) {
    auto p = setup::parse_setup_query_params(
        PaginationRequestQuery{.page = c.page, .per_page = c.per_page, .sort_order = c.sort_order});
    EXPECT_EQ(p.page, c.want_page);
    EXPECT_EQ(p.per_page, c.want_per);
    EXPECT_EQ(p.order, c.want_order);
  }
  auto none = setup::parse_setup_query_params(std::nullopt);
  EXPECT_EQ(none.per_page, 20u);
  EXPECT_EQ(none.sort_column, orv_entity::setup::Column::Timestamp);
  // Sort keys match by exact case, and one that matches no column falls back to Timestamp instead
  // of failing.
  EXPECT_EQ(setup::extract_setup_sort_key("Name"), orv_entity::setup::Column::Timestamp);
  EXPECT_EQ(setup::extract_setup_sort_key("name"), orv_entity::setup::Column::Name);
  EXPECT_EQ(user::extract_user_sort_key("role"), orv_entity::user::Column::Role);
  EXPECT_EQ(user::extract_user_sort_key("username"), orv_entity::user::Column::Username);
  EXPECT_EQ(user::extract_log_event_sort_key("detail"), orv_entity::log_event::Column::Detail);
  EXPECT_EQ(user::extract_log_event_sort_key("details"), orv_entity::log_event::Column::Timestamp);
}

TEST(Documents, CreateListAndFind) {
  orv_test::Db d;
  ASSERT_TRUE(d.db.execute("INSERT INTO user (id, username) VALUES (1, 'a'), (2, 'b')"));
  // A source's id, timestamp, owner and a recipe's layout are not taken over.
  orv_entity::recipe::Model up;
  up.id = 99;
  up.name = "r";
  up.user_id = 2;
  up.timestamp = orv_entity::Timestamp{};
  up.layout = orv_entity::Json::object();
  up.setup = orv_entity::Json::parse(R"({"b":1,"a":2})");
  // The last argument is the owner and wins over the user_id in the model. The stored id is 1, not
  // the 99 of the source, as this is the first recipe in the table.
  auto stored = create_document(d.db, up, 1);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->id, 1);
  EXPECT_EQ(stored->user_id, 1);
  EXPECT_EQ(stored->public_, false);
  EXPECT_FALSE(stored->layout);
  EXPECT_NE(stored->timestamp, orv_entity::Timestamp{});
  // Object keys are stored in sorted order, whatever their order in the source.
  EXPECT_EQ(d.sql("SELECT setup FROM recipe"), "{\"a\":2,\"b\":1}\n");

  for (int i = 0; i < 25; ++i) {
    orv_entity::setup::Model s;
    s.name = "s" + std::to_string(100 + i);
    // Owners alternate, so user 1 gets the 13 even values of i and user 2 the 12 odd ones. Every
    // fifth setup is public, which makes five: s100, s105, s110, s115 and s120.
    s.public_ = i % 5 == 0;
    ASSERT_TRUE(create_document(d.db, s, 1 + i % 2));
  }
  // The outer result tells whether the query ran, the inner value whether the document exists.
  // Names match by exact case and within one owner, and a missing name matches nothing.
  EXPECT_TRUE(*document_exists<orv_entity::setup::Model>(d.db, "s100", 1));
  EXPECT_FALSE(*document_exists<orv_entity::setup::Model>(d.db, "S100", 1));
  EXPECT_FALSE(*document_exists<orv_entity::setup::Model>(d.db, "s100", 2));
  EXPECT_FALSE(*document_exists<orv_entity::setup::Model>(d.db, std::nullopt, 1));
  // An unknown id is a successful query with an empty value, not an error.
  EXPECT_FALSE(*get_document_by_id<orv_entity::recipe::Model>(d.db, 42));

  // User 1 owns s100, s102 up to s124, so page 2 at 10 a page starts with the eleventh, s120, and
  // holds 3 rows. Page 9 is past the end and empty but still reports 13 records, in one page of
  // 20. Without a sort order names descend, so the public list starts with s120.
  struct Case {
    std::optional<std::int32_t> user;
    PaginationRequestQuery q;
    std::size_t rows;
    std::int32_t records, pages;
    const char* first;
  } cases[] = {
      {1, {.page = 1, .per_page = 10, .sort_key = "name", .sort_order = 0}, 10, 13, 2, "s100"},
      {1, {.page = 2, .per_page = 10, .sort_key = "name", .sort_order = 0}, 3, 13, 2, "s120"},
      {1, {.page = 9}, 0, 13, 1, nullptr},
      {std::nullopt, {.sort_key = "name"}, 5, 5, 1, "s120"},
      {2, {.per_page = 10, .sort_key = "name", .sort_order = 1}, 10, 12, 2, "s123"},
  };
  for (const auto& c : cases) {
    // A case without a user reads the public list, which spans both owners.
    auto page = c.user ? setup::get_user_setups(d.db, *c.user, c.q) : setup::get_public_setups_from_db(d.db, c.q);
    ASSERT_TRUE(page) << page.error().debug();
    EXPECT_EQ(page->rows.size(), c.rows);
    EXPECT_EQ(page->info.total_records, c.records);
    EXPECT_EQ(page->info.total_pages, c.pages);
    EXPECT_EQ(page->info.sort_key, c.q.sort_key);
    if (c.first) {
      EXPECT_EQ(page->rows.at(0).name, c.first);
    }
  }
  auto users = user::get_users(d.db, std::nullopt);
  ASSERT_TRUE(users);
  EXPECT_EQ(users->rows.at(0).username, "b");  // descending by name
  // The serialized user must not contain the password_hash key at all, not even with a null value.
  EXPECT_EQ(orv_entity::to_json_text(users->rows[0]).find("password_hash"), std::string::npos);
}

TEST(RecordedValues, WindowsClampTheirEnd) {
  std::vector<orv_entity::recordable::ModelSmallNamed> rows(120);
  // Each row's time and value equal its index, so the first row of a window shows directly where
  // the window starts.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = {std::nullopt, "p", std::int64_t(i), orv_entity::Json(i)};
  // The end defaults to the row count and is cut to it, and the start is end minus limit but not
  // below 0. End 30 with limit 50 gives 0 to 30, end 5000 with limit 20 gives 100 to 120, and
  // limit 0 gives an empty window at 120. older_than alone leaves the window whole.
  struct Case {
    std::optional<recordable::WindowRequest> req;
    std::uint64_t start, end;
  } cases[] = {{std::nullopt, 0, 120},
               {recordable::WindowRequest{.end = 30, .limit = 50}, 0, 30},
               {recordable::WindowRequest{.end = 100, .limit = 10}, 90, 100},
               {recordable::WindowRequest{.limit = 0}, 120, 120},
               {recordable::WindowRequest{.end = 5000, .limit = 20}, 100, 120},
               {recordable::WindowRequest{.older_than = 3}, 0, 120}};
  for (const auto& c : cases) {
    auto j = recordable::window_json(rows, c.req);
    EXPECT_EQ(j["start"], c.start);
    EXPECT_EQ(j["end"], c.end);
    ASSERT_EQ(j["data"].size(), c.end - c.start);
    if (c.end > c.start) {
      EXPECT_EQ(j["data"][0], (orv_entity::Json{{"n", "p"}, {"t", c.start}, {"v", c.start}}));
    }
  }
  // Without a request the window holds the last 50,000 rows: 120,000 - 50,000 = 70,000.
  EXPECT_EQ(recordable::window(120'000, std::nullopt).start, 70'000u);
}

}  // namespace records_test

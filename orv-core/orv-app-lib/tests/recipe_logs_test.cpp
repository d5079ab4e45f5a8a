// A user's recipe log files: the paged list and the confinement of paths.
#include <gtest/gtest.h>

#include <fstream>

#include "orv_test/python.hpp"
#include "orv_test/temp_dir.hpp"
#include "common/json/json.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/response/recipe_logs.hpp"

namespace recipe_logs_test {

namespace {

namespace rl = orv_app_lib::response::recipe_logs;
namespace fs = std::filesystem;
using common::types::user::UserId;
using orv_app_lib::error::ResponseError;

// Gives each test its own log root in a temporary folder. dir must stay declared before settings:
// members are initialized in declaration order, and the settings initializer reads dir.path.
struct Logs {
  orv_test::TempDir dir;
  common::system::SystemSettings settings = [this] {
    auto s = common::system::SystemSettings::default_settings();
    s.root = dir.path.string();
    return s;
  }();

  // Creates the user's folder at need and sets the file's time to now minus age, so a larger age
  // is an older file. The unnamed stream closes at the end of its statement, before the time is
  // set; a later flush would replace that time.
  fs::path write(const UserId& user, const std::string& name, const std::string& text,
                 fs::file_time_type::duration age = {}) {
    const auto folder = settings.user_logs_path(user.to_string());
    fs::create_directories(folder);
    const auto p = folder / name;
    std::ofstream(p) << text;
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
  }

  // Runs the list request and returns the "data" part of its body. On an error it records a
  // failure and returns null, so the missing response is not dereferenced.
  common::json::Json list(const UserId& user, std::optional<orv_app_lib::db::PaginationRequestQuery> q) {
    orv_app_lib::web::Request req;
    auto r = rl::get_user_log_files(user, q, req, settings);
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    if (!r) return nullptr;
    return (*common::json::parse(r->body))["data"];
  }
};

TEST(RecipeLogList, PagesRoundUpAndMissingFolderIsEmpty) {
  Logs logs;
  const auto user = UserId::user(3);
  for (int i = 0; i < 45; ++i) logs.write(user, "f" + std::to_string(100 + i) + ".log", "x");
  struct Case {
    std::uint64_t page, per_page;
    std::size_t rows;
    int total_pages;
  };
  // 45 files at 20 a page make 3 pages, the last with 45 - 40 = 5 rows. Page 4 lies past the end:
  // it is empty, not an error, and still reports the totals.
  for (const Case& c :
       {Case{1, 20, 20, 3}, Case{3, 20, 5, 3}, Case{4, 20, 0, 3}, Case{1, 100, 45, 1}, Case{5, 10, 5, 5}}) {
    orv_app_lib::db::PaginationRequestQuery q;
    q.page = c.page;
    q.per_page = c.per_page;
    auto d = logs.list(user, q);
    EXPECT_EQ(d["recipe_logs"].size(), c.rows) << c.page << "/" << c.per_page;
    EXPECT_EQ(d["total_records"], 45);
    EXPECT_EQ(d["total_pages"], c.total_pages);
  }
  // Nothing was written for user 99, so the folder does not exist. The list must then be an empty
  // array, not null, with zero pages.
  auto none = logs.list(UserId::user(99), std::nullopt);
  EXPECT_EQ(none["recipe_logs"], common::json::Json::array());
  EXPECT_EQ(none["total_records"], 0);
  EXPECT_EQ(none["total_pages"], 0);
}

TEST(RecipeLogList, SortsByTimeOrNameAndSkipsFolders) {
  Logs logs;
  const auto lab = UserId::lab();
  logs.write(lab, "b.log", "new");
  // An hour's difference keeps the order independent of how finely the file system stores times.
  logs.write(lab, "a.log", "old", std::chrono::hours(1));
  // "L" is the lab user's id as text, so this folder lies beside the two logs and would show up as
  // a third row if folders were listed.
  fs::create_directories(logs.settings.user_logs_path("L") / "sub");

  auto d = logs.list(lab, std::nullopt);
  ASSERT_EQ(d["recipe_logs"].size(), 2u);
  EXPECT_EQ(d["recipe_logs"][0]["name"], "b.log");
  EXPECT_EQ(d["recipe_logs"][0]["user_id"], "L");
  EXPECT_EQ(d["sort_key"], nullptr);

  orv_app_lib::db::PaginationRequestQuery q;
  q.sort_key = "name";
  q.sort_order = 0;
  d = logs.list(lab, q);
  EXPECT_EQ(d["recipe_logs"][0]["name"], "a.log");
  // A key that names no sort column still comes back in sort_key as it was sent.
  q.sort_key = "size";
  d = logs.list(lab, q);
  EXPECT_EQ(d["recipe_logs"][0]["name"], "a.log");  // by time, ascending
  EXPECT_EQ(d["sort_key"], "size");
}

TEST(RecipeLogPaths, ConfinedToTheUsersFolder) {
  Logs logs;
  const auto user = UserId::user(3);
  const auto mine = logs.write(user, "mine.log", "mine");
  const auto theirs = logs.write(UserId::user(4), "theirs.log", "theirs");
  const auto dir = logs.settings.user_logs_path("3");
  // The link's own name lies in user 3's folder, so a check of the path text accepts it; it has to
  // be refused because it is a link.
  fs::create_symlink(theirs, dir / "link.log");

  // With no code and io false the path must be read; with io true the error kind must be Io;
  // otherwise the code must match.
  struct Case {
    std::string path;
    std::optional<ResponseError> code;  // none: accepted; I/O error when missing
    bool io = false;
  };
  // A ".." is allowed as long as the resolved path ends inside the folder: "../3/mine.log" comes
  // back in, "../4/theirs.log" does not. Adding '\0' as a character puts a real null byte into the
  // string, which keeps the text after it.
  const Case cases[] = {
      {mine.string(), std::nullopt},
      {(dir / ".." / "3" / "mine.log").string(), std::nullopt},
      {(dir / ".." / "4" / "theirs.log").string(), ResponseError::InvalidRequestContent},
      {theirs.string(), ResponseError::InvalidRequestContent},
      {(dir / "link.log").string(), ResponseError::InvalidRequestContent},
      {dir.string(), ResponseError::InvalidRequestContent},
      {"/etc/hostname", ResponseError::InvalidRequestContent},
      {(dir / "absent.log").string(), std::nullopt, true},
      // "..\0" names ".." to the file calls; no control character passes.
      {(dir / "..").string() + '\0' + "/4/theirs.log", ResponseError::InvalidRequestContent},
      {(dir / "..").string() + '\0' + "x/../../4/theirs.log", ResponseError::InvalidRequestContent},
      {mine.string() + '\0' + "x", ResponseError::InvalidRequestContent},
      {mine.string() + "\x01", ResponseError::InvalidRequestContent},
  };
  // Each path as the reads see it: lexically inside the folder, then no link on the way.
  for (const auto& c : cases) {
    auto r = rl::get_recipe_logs_by_paths({c.path}, user, logs.settings);
    if (!c.code && !c.io) {
      EXPECT_TRUE(r) << c.path;
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    if (c.io)
      EXPECT_EQ(r.error().kind(), orv_app_lib::error::Error::Kind::Io) << c.path;
    else
      EXPECT_EQ(r.error().code(), c.code) << c.path;
  }

  // Reads and deletes check every path before touching any file.
  auto read = rl::get_recipe_logs_by_paths({mine.string(), theirs.string()}, user, logs.settings);
  // One foreign path fails the whole call, even though the first path is valid.
  EXPECT_FALSE(read);
  // absent.log passes the confinement check and fails only because it is missing. mine.log comes
  // first in the list and must survive, so no file may be removed until all are known to exist.
  auto del = rl::delete_user_recipe_logs({mine.string(), (dir / "absent.log").string()}, user, logs.settings);
  EXPECT_FALSE(del);
  EXPECT_TRUE(fs::exists(mine));
  del = rl::delete_user_recipe_logs({(dir / "..").string() + '\0' + "/4/theirs.log"}, user, logs.settings);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().code(), ResponseError::InvalidRequestContent);
  EXPECT_TRUE(fs::exists(theirs));
  auto ok = rl::get_recipe_logs_by_paths({mine.string()}, user, logs.settings);
  ASSERT_TRUE(ok);
  // Each result is the pair of file text and bare file name, in that order.
  EXPECT_EQ((*ok)[0], std::make_pair(std::string("mine"), std::string("mine.log")));
}

}  // namespace

}  // namespace recipe_logs_test

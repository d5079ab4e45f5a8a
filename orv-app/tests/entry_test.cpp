// Start-up decisions: relaunch flags, the relaunch rules and the environment file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "orv_test/python.hpp"
#include "orv_test/temp_dir.hpp"
#include "common/system/command.hpp"
#include "orv_app/entry.hpp"

namespace entry_test {

namespace fs = std::filesystem;
using orv_app::entry::Arg;
using orv_app::entry::Relaunch;

// Parsing takes an exact match only: a change of case, a trailing space, a second dash, a longer
// text and the empty string each give no value rather than a nearest guess.
TEST(Entry, FlagsAreWholeArguments) {
  EXPECT_EQ(orv_app::entry::arg_from_str("-bu").value(), Arg::BackupUpdate);
  EXPECT_EQ(orv_app::entry::arg_from_str("-up").value(), Arg::Update);
  for (const char* other : {"-BU", "-up ", "--up", "-bux", ""})
    EXPECT_FALSE(orv_app::entry::arg_from_str(other)) << other;
}

// Every case plants its files in a fresh temporary root and makes one on_launch call, so no state
// passes between the cases.
TEST(Entry, RelaunchRules) {
  // On Linux this link resolves to the running test binary, the path an expected relaunch has to
  // carry.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // None leaves the update folder absent, Uploading creates it empty, and Ready also puts the
  // "ready" file in it. That file alone separates the first two cases: same arguments, yet one
  // relaunches and the other serves.
  enum Staged { None, Uploading, Ready };
  struct Case {
    const char* name;
    Staged staged;
    std::vector<std::string> args;
    std::optional<Relaunch> decision;
    // True when the backup file planted before the call must no longer exist after it.
    bool backup_gone;
    bool database;  // created or migrated on every start that serves
  };
  const Case cases[] = {
      {"extracted update, no flag", Ready, {"prog"}, Relaunch{self, Arg::BackupUpdate}, false, false},
      // A package still uploading is no pending update.
      {"half-uploaded update, no flag", Uploading, {"prog"}, std::nullopt, true, true},
      // Applying fails (the backup goes back under the main name): no
      // relaunch, the start goes on to serve.
      {"extracted update, -up", Ready, {"prog", "-up"}, std::nullopt, true, true},
      // "-bu" never relaunches with "-bu" again: it makes the backup binary, which
      // fails for a binary not named app, and the start goes on to serve.
      {"extracted update, -bu", Ready, {"prog", "-bu"}, std::nullopt, true, true},
      {"no update, -bu", None, {"prog", "-bu"}, std::nullopt, true, true},
      {"no update", None, {"prog"}, std::nullopt, true, true},
      {"flag-like texts", None, {"prog", "-bux", "-UP", "x-up"}, std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orv_test::TempDir d;
    auto s = common::system::SystemSettings::default_settings();
    s.root = d.path.string();
    if (c.staged != None) fs::create_directories(s.app_update_dir());
    if (c.staged == Ready) std::ofstream(s.app_update_dir() / "ready").put('\n');
    // Planted in every case, since a missing file afterwards proves removal only if it was there
    // before. The relaunch case expects it to survive, as the backup is what the next process
    // works with.
    std::ofstream(s.backup_bin_path()).put('x');
    auto launch = orv_app::entry::on_launch(s, c.args);
    ASSERT_TRUE(launch) << launch.error();
    // An empty optional means the start went on to serve, which is different from the error
    // checked one line above.
    EXPECT_EQ(*launch, c.decision);
    EXPECT_EQ(!fs::exists(s.backup_bin_path()), c.backup_gone);
    EXPECT_EQ(fs::exists(s.database_path()), c.database);
  }
}

// A start that cannot serve ends with the one line that says why, naming the
// file, for standard error (the binary then exits with status 1).
TEST(Entry, StartThatCannotServeEndsWithItsLine) {
  enum Plant { LocalIsFile, DatabaseIsFolder, PasswordFileIsFolder };
  struct Case {
    const char* name;
    Plant plant;
    // A function rather than a string, because the expected text holds paths under a temporary
    // root that does not exist yet when the table is built.
    std::string (*want)(const common::system::SystemSettings&);
  };
  const Case cases[] = {
      {"uncreatable file", LocalIsFile,
       [](const common::system::SystemSettings& s) {
         // 20 is ENOTDIR on Linux: the database's parent is a regular file, so nothing can be
         // created below it. The text stops there because only the beginning of the message is
         // compared.
         return "Error creating database: " + s.database_path().string() + ": Os { code: 20";
       }},
      {"connection failure", DatabaseIsFolder,
       [](const common::system::SystemSettings& s) {
         return "Unable to connect to database! " + s.database_path().string() + ": ";
       }},
      {"reserved accounts", PasswordFileIsFolder,
       [](const common::system::SystemSettings& s) {
         return "Error creating reserved users: Cannot use " + (s.local_root() / "reserved-password").string() +
                ": not a regular file";
       }},
  };
  const char* variable = std::getenv("RESERVED_ACCOUNT_PASSWORD");
  // Copied before unsetenv, after which the pointer from getenv may no longer be valid. From then
  // on the pointer only tells whether the variable was set.
  const std::string kept = variable ? variable : "";
  ::unsetenv("RESERVED_ACCOUNT_PASSWORD");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orv_test::TempDir d;
    auto s = common::system::SystemSettings::default_settings();
    s.root = d.path.string();
    if (c.plant == LocalIsFile) {
      // Creates the folders down to the grandparent only, so that the next line can put a file
      // where the database's own folder belongs.
      fs::create_directories(s.database_path().parent_path().parent_path());
      std::ofstream(s.database_path().parent_path()).close();
    } else if (c.plant == DatabaseIsFolder) {
      fs::create_directories(s.database_path());
    } else {
      fs::create_directories(s.local_root() / "reserved-password");
    }
    auto launch = orv_app::entry::on_launch(s, {"prog"});
    ASSERT_FALSE(launch);
    // rfind with position 0 can match only at the start, so this is a prefix test; the text after
    // the prefix is left open.
    EXPECT_EQ(launch.error().rfind(c.want(s), 0), 0u) << launch.error();
    EXPECT_EQ(launch.error().find('\n'), std::string::npos) << launch.error();
  }
  if (variable) ::setenv("RESERVED_ACCOUNT_PASSWORD", kept.c_str(), 1);
}

// Loading starts at a/b, which has no .env, and climbs to a, whose file is used. The search ends
// there: ORV_T_FAR from the outer file stays unset. A variable already in the environment keeps
// its value, so ORV_T_KEPT remains "old", and the line without "=" does no harm to the others.
TEST(Entry, EnvironmentFileOfTheNearestFolder) {
  orv_test::TempDir d;
  fs::create_directories(d.path / "a" / "b");
  std::ofstream(d.path / ".env") << "ORV_T_FAR=far\n";
  std::ofstream(d.path / "a" / ".env") << "# comment\nORV_T_PLAIN=one\nexport ORV_T_QUOTED=\"two words\"\n"
                                          "ORV_T_KEPT=new\nnot a line\n";
  ::setenv("ORV_T_KEPT", "old", 1);
  orv_app::entry::load_dotenv(d.path / "a" / "b");
  EXPECT_STREQ(std::getenv("ORV_T_PLAIN"), "one");
  EXPECT_STREQ(std::getenv("ORV_T_QUOTED"), "two words");
  EXPECT_STREQ(std::getenv("ORV_T_KEPT"), "old");
  // Has to come before the second load, which does set this variable.
  EXPECT_EQ(std::getenv("ORV_T_FAR"), nullptr);
  // A folder that does not exist still finds its ancestors' file.
  orv_app::entry::load_dotenv(d.path / "missing");
  EXPECT_STREQ(std::getenv("ORV_T_FAR"), "far");
}

TEST(Entry, RecipeChildGetsNeitherSecretsNorFileVariables) {
  orv_test::TempDir d;
  // ORV_T_OUTER is in both the file and the environment, to show that a name's presence in the
  // file is not enough to withhold it from the child.
  std::ofstream(d.path / ".env") << "ORV_T_SECRET=s\nORV_T_OUTER=file\nRESERVED_ACCOUNT_PASSWORD=pw\n";
  ::setenv("ORV_T_OUTER", "outer", 1);
  ::setenv("INITIAL_REGISTRATION_CODE", "code", 1);
  ::setenv("UPDATE_PUBLIC_KEY", "key", 1);
  // The order matters: the variables above are set before loading and the command is built after
  // it, so the command can tell what the file added from what was there already.
  orv_app::entry::load_dotenv(d.path);
  auto s = common::system::SystemSettings::default_settings();
  s.root = d.path.string();
  s.settings.recipe.python_path = "python3";
  auto cmd = s.to_queue_python_recipe_cmd("7", "pass");
  ASSERT_TRUE(cmd);
  ASSERT_TRUE(cmd->env);
  const auto env = *cmd->env;
  // Requires "=" right after the name, so a longer name with the same beginning does not count.
  // The size check comes first and keeps the index within the entry.
  auto has_name = [&](std::string_view name) {
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) {
      return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
    });
  };
  for (const char* gone :
       {"ORV_T_SECRET", "RESERVED_ACCOUNT_PASSWORD", "INITIAL_REGISTRATION_CODE", "UPDATE_PUBLIC_KEY"})
    EXPECT_FALSE(has_name(gone)) << gone;
  // Set before the file was read: the server's own, passed on.
  EXPECT_EQ(std::count(env.begin(), env.end(), "ORV_T_OUTER=outer"), 1);
  // The child's environment is a filtered copy of the server's, not an empty one.
  EXPECT_TRUE(has_name("PATH"));
  // Sizes are unsigned, so with fewer than six entries the index below would wrap around.
  ASSERT_GE(env.size(), 6u);
  // The command's own variables come last, after the inherited ones; 7 is the first argument given
  // to to_queue_python_recipe_cmd.
  EXPECT_EQ(env[env.size() - 6], "ORV_USER_ID=7");
  EXPECT_EQ(env.back(), "PYTHONUNBUFFERED=TRUE");
  // The environment belongs to the whole process, so these names would otherwise reach the tests
  // that run later.
  for (const char* name :
       {"ORV_T_SECRET", "ORV_T_OUTER", "RESERVED_ACCOUNT_PASSWORD", "INITIAL_REGISTRATION_CODE", "UPDATE_PUBLIC_KEY"})
    ::unsetenv(name);
}

}  // namespace entry_test

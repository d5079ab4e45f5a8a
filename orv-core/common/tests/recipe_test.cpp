/*
 * Checks how a user's recipe is launched and how its output is read back, with the files kept
 * under temporary roots. A command built by SystemSettings is run by a real Python in one test and
 * handed to a recording runner in another, which shows the launch without needing the program. The
 * remaining tests mostly write output files by hand and poll them: the sizes one poll returns are
 * the offsets of the next request, and this chain keeps text from being lost or repeated.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/system/settings/recipe.hpp"
#include "common/system/system_settings.hpp"
#include "orv_test/temp_dir.hpp"
#include "orv_test/recording_runner.hpp"

namespace recipe_test {

namespace fs = std::filesystem;
using common::error::Error;
using common::system::SystemSettings;
namespace cmd_ = orv_util::command;
namespace recipe = common::system::settings::recipe;

using orv_test::slurp;
using orv_test::spit;
using orv_test::TempDir;

namespace {
SystemSettings settings_in(const TempDir& d) {
  SystemSettings s = SystemSettings::default_settings();
  s.root = d.path.string();
  s.settings.recipe.python_path = "python3";
  return s;
}

// Prints its environment and working directory, writes stderr and a log file.
const char* kRecipe = R"(import json, os, sys
keys = ["ORV_USER_ID", "ORV_TCP_ADDRESS", "ORV_TCP_PORT", "ORV_PAUSE_ON_QUEUE",
        "ORV_LOG_PATH", "ORV_SERIAL_NUMBER", "PYTHONUNBUFFERED", "ORV_TEST_INHERITED"]
print(json.dumps({"env": {k: os.environ.get(k) for k in keys}, "cwd": os.getcwd(),
                  "argv": sys.argv}))
sys.stderr.write("oops\n")
with open(os.path.join(os.environ["ORV_LOG_PATH"], "run.log"), "w") as f:
    f.write("logged")
)";
}  // namespace

TEST(RecipeProcess, RealPythonRecipeSeesItsEnvironmentAndFillsItsFiles) {
  TempDir d;
  SystemSettings s = settings_in(d);
  s.servers.tcp = {"10.0.0.5", 59001};
  s.deployment.serial_number = 4242;
  s.settings.recipe.pause_on_queue = false;
  ::setenv("ORV_TEST_INHERITED", "yes", 1);
  ::setenv("ORV_USER_ID", "stale", 1);  // replaced, not duplicated

  auto cmd = s.to_queue_python_recipe_cmd("42", kRecipe);
  ASSERT_TRUE(cmd) << cmd.error().text();
  // argv[0] is left out, since the check is on what follows the interpreter: the whole program
  // text travels as one argument after -c, with no script file.
  EXPECT_EQ(std::vector<std::string>(cmd->argv.begin() + 1, cmd->argv.end()),
            (std::vector<std::string>{"-c", kRecipe}));
  std::vector<std::string> names;
  ASSERT_TRUE(cmd->env);
  // The recipe's own variables stand at the end of the environment, after the inherited ones, so
  // the last seven entries are taken. ORV_TCP_PORT=59001 is cut at its first = to ORV_TCP_PORT. A
  // new variable means changing the 7 and the list below together.
  for (auto it = cmd->env->end() - 7; it != cmd->env->end(); ++it) names.push_back(it->substr(0, it->find('=')));
  EXPECT_EQ(names, (std::vector<std::string>{"ORV_USER_ID", "ORV_TCP_ADDRESS", "ORV_TCP_PORT", "ORV_PAUSE_ON_QUEUE",
                                             "ORV_LOG_PATH", "ORV_SERIAL_NUMBER", "PYTHONUNBUFFERED"}));

  auto files = s.user_recipe_stdout_stderr("42");
  ASSERT_TRUE(files) << files.error().text();
  cmd->out = files->stdout_file.get();
  cmd->err = files->stderr_file.get();
  auto child = cmd_::SystemRunner().spawn(*cmd);
  ASSERT_TRUE(child) << child.error().text();
  // The output files are complete only once the child has ended, so nothing may be read before
  // this wait.
  auto code = cmd_::wait_child(*child);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->exit_code, 0);

  const auto out = nlohmann::json::parse(slurp(s.user_recipe_stdout_file("42")));
  const auto& env = out["env"];
  EXPECT_EQ(env["ORV_USER_ID"], "42");
  EXPECT_EQ(env["ORV_TCP_ADDRESS"], "10.0.0.5");
  EXPECT_EQ(env["ORV_TCP_PORT"], "59001");
  EXPECT_EQ(env["ORV_PAUSE_ON_QUEUE"], "0");
  EXPECT_EQ(env["ORV_LOG_PATH"], s.user_logs_path("42").string());
  EXPECT_EQ(env["ORV_SERIAL_NUMBER"], "4242");
  EXPECT_EQ(env["PYTHONUNBUFFERED"], "TRUE");
  EXPECT_EQ(env["ORV_TEST_INHERITED"], "yes");
  // Python's getcwd gives the path with symbolic links resolved, so the expected path is made
  // canonical too; otherwise a temporary folder reached through a link would fail the test.
  EXPECT_EQ(out["cwd"], fs::canonical(s.local_lib_path()).string());
  EXPECT_EQ(out["argv"], (nlohmann::json{"-c"}));
  EXPECT_EQ(slurp(s.user_recipe_stderr_file("42")), "oops\n");
  EXPECT_EQ(s.read_user_recipe_stderr("42").value(), std::optional<std::string>("oops\n"));
  EXPECT_EQ(slurp(s.user_logs_path("42") / "run.log"), "logged");

  // Opening them for the next run keeps what the last one wrote; its start
  // empties both.
  auto again = s.user_recipe_stdout_stderr("42");
  ASSERT_TRUE(again);
  EXPECT_EQ(slurp(s.user_recipe_stderr_file("42")), "oops\n");
  again->start();
  EXPECT_EQ(fs::file_size(s.user_recipe_stdout_file("42")), 0u);
  EXPECT_EQ(fs::file_size(s.user_recipe_stderr_file("42")), 0u);
  ::unsetenv("ORV_TEST_INHERITED");
  ::unsetenv("ORV_USER_ID");
}

TEST(RecipeProcess, CommandVariants) {
  TempDir d;
  SystemSettings s = settings_in(d);
  // Defaults: pause "1", no serial number variable.
  s.settings.recipe.pause_on_queue.reset();
  auto cmd = s.to_queue_python_recipe_cmd("L", "print(1)\nprint(2)");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->argv.size(), 3u);
  bool has_serial = false;
  for (const auto& e : *cmd->env) {
    if (e.starts_with("ORV_PAUSE_ON_QUEUE=")) {
      EXPECT_EQ(e, "ORV_PAUSE_ON_QUEUE=1");
    }
    has_serial |= e.starts_with("ORV_SERIAL_NUMBER=");
  }
  EXPECT_FALSE(has_serial);

  // The empty default program is passed on; starting it fails.
  s.settings.recipe.python_path = "";
  cmd = s.to_queue_python_recipe_cmd("L", "pass");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->argv[0], "");
  EXPECT_FALSE(cmd_::SystemRunner().spawn(*cmd));

  // Absent: the queuing error, after the directories were made.
  s.settings.recipe.python_path.reset();
  auto none = s.to_queue_python_recipe_cmd("7", "pass");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Recipe Error: QueuingError - python path not set");
  EXPECT_TRUE(fs::is_directory(s.local_lib_path()));
  EXPECT_TRUE(fs::is_directory(s.user_logs_path("7")));

  // The library directory cannot be made.
  SystemSettings blocked = settings_in(d);
  spit(d.path / "file", "x");
  // With a regular file as root no folder can be created below it, whatever rights the user has,
  // so this failure does not depend on permissions.
  blocked.root = (d.path / "file").string();
  auto bad = blocked.to_queue_python_recipe_cmd("L", "pass");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::StdIo);
}

TEST(RecipeFiles, OffsetReadTable) {
  TempDir d;
  const fs::path p = d.path / "out.txt";
  // A text of none means there was no file, while an empty text means the file had nothing new
  // past the offset. The size is not compared for a missing file.
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    uint64_t offset;
    bool ok;
    std::optional<std::string> text;
    // Where the next read has to start, which is not always the file's length: "ab" plus two bytes
    // of a cut-off character is 4 bytes long but gives 2.
    uint64_t size;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // Reading "a" plus the euro sign from offset 2 leaves 82 AC, two stray continuation bytes, hence
  // two U+FFFD and size 4. In the text with E2 82 before Z those two bytes form one broken start
  // and give a single U+FFFD; from offset 4 only 82 is left, which gives one as well. The "b"
  // after the ff byte is a separate literal because the compiler would take it as another hex
  // digit.
  const Case cases[] = {
      {"missing file", std::nullopt, 0, true, std::nullopt, 0},
      {"whole file", "hello", 0, true, "hello", 5},
      {"from offset", "hello", 2, true, "llo", 5},
      {"at the end", "hello", 5, true, "", 5},
      {"past the end gives the current size", "hi", 9, true, "", 2},
      {"cut-off character held back", "ab" + euro.substr(0, 2), 1, true, "b", 2},
      {"complete character", "ab" + euro, 1, true, "b" + euro, 5},
      // Invalid sequences read as U+FFFD, each byte counted in the size.
      {"offset inside a character", "a" + euro, 2, true, "\uFFFD\uFFFD", 4},
      {"invalid byte", std::string("a\xff") + "b", 0, true, "a\uFFFDb", 3},
      {"invalid sequence between text", "ok \xE2\x82Z end", 0, true, "ok \uFFFDZ end", 10},
      {"offset inside an invalid sequence", "ok \xE2\x82Z end", 4, true, "\uFFFDZ end", 10},
      {"invalid, then a cut-off character held back", "a\xff" + euro.substr(0, 2), 0, true, "a\uFFFD", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(p);
    if (c.content) spit(p, *c.content);
    auto r = recipe::read_offset_file(p, c.offset);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().kind(), Error::Kind::StdIo);
      continue;
    }
    EXPECT_EQ(r->second, c.text);
    if (!c.content) {
      EXPECT_FALSE(r->first);
      continue;
    }
    ASSERT_TRUE(r->first);
    EXPECT_EQ(r->first->size, c.size);
    EXPECT_EQ(r->first->name, std::optional<std::string>("out.txt"));
    EXPECT_GT(r->first->modified, 0u);
  }
}

TEST(RecipeFiles, PollFollowsTheOutputWithoutRepeats) {
  TempDir d;
  SystemSettings s = settings_in(d);
  fs::create_directories(s.user_logs_path("3"));
  fs::create_directories(s.temp_user_path("3"));
  spit(s.user_logs_path("3") / "run.log", "log line\n");
  spit(s.user_recipe_stdout_file("3"), "one \xC3");  // half of "é"

  recipe::RecipeFileData req;
  // The first value is the size already read, which serves as the offset. The log entry also needs
  // a name, as it picks a file in the log folder; the two outputs need none.
  req.log = recipe::FileInfo{0, "run.log", 0};
  req.std_out = recipe::FileInfo{0, std::nullopt, 0};
  auto r = s.update_user_recipe_file_data("3", req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->log, std::optional<std::string>("log line\n"));
  // The lone C3 may be a character still being written, so it is kept back and the returned size
  // is 4, not 5. The next poll then reads C3 A9 together.
  EXPECT_EQ(r->std_out, std::optional<std::string>("one "));
  EXPECT_FALSE(r->std_err);  // not asked
  EXPECT_FALSE(r->data.std_err);
  ASSERT_TRUE(r->data.std_out);

  // The next poll starts at the returned size and gets the whole character.
  spit(s.user_recipe_stdout_file("3"), "\xA9 two", std::ios::app);
  req = r->data;
  req.std_err = recipe::FileInfo{0, std::nullopt, 0};  // no such file yet
  r = s.update_user_recipe_file_data("3", req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->std_out, std::optional<std::string>("\xC3\xA9 two"));
  // Asked again at its end, the log gives an empty text. The missing stderr file gives none and
  // drops out of data, so a caller that sends data back has to ask for it anew.
  EXPECT_EQ(r->log, std::optional<std::string>(""));
  EXPECT_FALSE(r->data.std_err);
  EXPECT_FALSE(r->std_err);

  // Nothing asked: nothing read.
  r = s.update_user_recipe_file_data("3", recipe::RecipeFileData{});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, recipe::UpdatedRecipeFileData{});

  // A log entry without a name is not read; a name leaving the folder reads as a missing file.
  req = recipe::RecipeFileData{};
  req.log = recipe::FileInfo{4, std::nullopt, 0};
  EXPECT_FALSE(s.update_user_recipe_file_data("3", req)->log);
  // The poll as a whole still succeeds for such a name; the caller sees it only from the absent
  // log entry.
  for (const char* bad : {"..", "../3/run.log", "a/b", ""}) {
    req.log = recipe::FileInfo{0, bad, 0};
    auto e = s.update_user_recipe_file_data("3", req);
    ASSERT_TRUE(e) << bad;
    EXPECT_FALSE(e->log) << bad;
    EXPECT_FALSE(e->data.log) << bad;
  }
}

// Invalid bytes in one output spoil neither output: both are served, from
// the start or from inside an invalid sequence.
TEST(RecipeFiles, PollServesOutputsWithInvalidUtf8) {
  TempDir d;
  SystemSettings s = settings_in(d);
  fs::create_directories(s.temp_user_path("3"));
  spit(s.user_recipe_stdout_file("3"), "out \xff\xfe end\n");
  spit(s.user_recipe_stderr_file("3"), "err \xF0\x9F\x98 x\n");  // a four-byte character missing its last byte
  // In the first output ff and fe are at 4 and 5, in the second F0 9F 98 are at 4 to 6. Read from
  // 0, F0 9F 98 is one broken character and gives one U+FFFD; read from 5, 9F and 98 are two stray
  // bytes and give two; from 6 one is left.
  struct Case {
    uint64_t out_offset, err_offset;
    std::string out, err;
  } cases[] = {
      {0, 0, "out \uFFFD\uFFFD end\n", "err \uFFFD x\n"},
      {5, 6, "\uFFFD end\n", "\uFFFD x\n"},
      {4, 5, "\uFFFD\uFFFD end\n", "\uFFFD\uFFFD x\n"},
  };
  for (const auto& c : cases) {
    recipe::RecipeFileData req;
    req.std_out = recipe::FileInfo{c.out_offset, std::nullopt, 0};
    req.std_err = recipe::FileInfo{c.err_offset, std::nullopt, 0};
    auto r = s.update_user_recipe_file_data("3", req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->std_out, std::optional<std::string>(c.out)) << c.out_offset;
    EXPECT_EQ(r->std_err, std::optional<std::string>(c.err)) << c.err_offset;
    ASSERT_TRUE(r->data.std_out && r->data.std_err);
    // That is 4 + 2 + 5 bytes, and 4 + 3 + 3 in the other file. U+FFFD takes three bytes itself,
    // so the first text is 15 bytes long, and an offset worked out from the text's length would be
    // wrong.
    EXPECT_EQ(r->data.std_out->size, 11u) << "byte counts of the file";
    EXPECT_EQ(r->data.std_err->size, 10u);
  }
}

TEST(RecipeFiles, PollReturnsAtMostOneMebibytePerOutputAndGoesOn) {
  TempDir d;
  SystemSettings s = settings_in(d);
  fs::create_directories(s.temp_user_path("3"));
  const std::string euro = "\xE2\x82\xAC";
  // 2.5 MiB, a three-byte character across the 1 MiB mark.
  std::string text = std::string((1 << 20) - 1, 'a') + euro + std::string((3 << 19) - 2, 'b');
  spit(s.user_recipe_stdout_file("3"), text);
  recipe::RecipeFileData req;
  req.std_out = recipe::FileInfo{0, std::nullopt, 0};
  std::string got;
  std::vector<std::size_t> sizes;
  // The first poll's 1048576 bytes would end after the first byte of the euro sign, so it returns
  // 1048575. The second returns a full 1048576 and stops at 2097151, the third the remaining
  // 524289 of 2621440. The last two show that a file read to its end goes on giving empty text.
  for (int i = 0; i < 5; ++i) {
    auto r = s.update_user_recipe_file_data("3", req);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->std_out && r->data.std_out);
    EXPECT_LE(r->std_out->size(), std::size_t(1) << 20);
    EXPECT_EQ(r->data.std_out->size, req.std_out->size + r->std_out->size());
    sizes.push_back(r->std_out->size());
    got += *r->std_out;
    req = r->data;
  }
  EXPECT_EQ(got, text);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{(1 << 20) - 1, 1 << 20, text.size() - (2 << 20) + 1, 0, 0}));
}

TEST(RecipeFiles, StderrForTheFailureDetailIsItsLastFourKibibytes) {
  TempDir d;
  SystemSettings s = settings_in(d);
  fs::create_directories(s.temp_user_path("3"));
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string content;
    std::string tail;
  };
  // Going back 4096 bytes from the end lands on the second byte of the euro sign: 2 bytes of it
  // plus 4094. Those two are dropped here, not turned into U+FFFD as in a poll, so the tail is
  // 4094 long.
  const std::string last = std::string(4094, 'z');
  const Case cases[] = {
      {"short\n", "short\n"},
      {std::string(10000, 'a') + std::string(4096, 'z'), std::string(4096, 'z')},
      // Cut inside a character: its remaining bytes are dropped.
      {std::string(100, 'a') + euro + last, last},
  };
  for (const auto& c : cases) {
    spit(s.user_recipe_stderr_file("3"), c.content);
    auto r = s.read_user_recipe_stderr("3");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value_or(""), c.tail);
  }
}

TEST(RecipeFiles, SecondsSinceEpoch) {
  using namespace std::chrono;
  // Parts of a second are cut off, not rounded: 1999 ms gives 1. A time before 1970 gives 0, as
  // the unsigned result cannot go below it.
  EXPECT_EQ(recipe::system_time_to_seconds(system_clock::time_point(milliseconds(1999))), 1u);
  EXPECT_EQ(recipe::system_time_to_seconds(system_clock::time_point(seconds(-5))), 0u);
}

TEST(RecipeProcess, LaunchThroughRunnerSeam) {
  TempDir d;
  SystemSettings s = settings_in(d);
  ::setenv("ORV_TCP_PORT", "1", 1);  // the server's own value gives way
  auto cmd = s.to_queue_python_recipe_cmd("L", "pass");
  ASSERT_TRUE(cmd);
  orv_test::RecordingRunner runner;
  runner.push_spawn(pid_t(777));
  cmd->out = 5;
  cmd->err = 6;
  auto child = runner.spawn(*cmd);
  ASSERT_TRUE(child);
  EXPECT_EQ(*child, 777);
  ASSERT_EQ(runner.launches().size(), 1u);
  const auto l = runner.launches()[0];
  EXPECT_EQ(l.argv, (std::vector<std::string>{"python3", "-c", "pass"}));
  EXPECT_EQ(l.cwd, fs::canonical(s.local_lib_path()).string());
  EXPECT_EQ((std::array{l.in, l.out, l.err}), (std::array{-1, 5, 6}));
  ASSERT_TRUE(l.env);
  const auto& env = *l.env;
  ASSERT_GE(env.size(), 6u);
  // The inherited entry must be gone, not merely followed by the new one: with two entries of the
  // same name, which one a process sees depends on how it searches.
  EXPECT_EQ(std::count(env.begin(), env.end(), "ORV_TCP_PORT=1"), 0);
  // Six entries, not seven: without a serial number in the settings its variable is left out, not
  // passed empty.
  EXPECT_EQ(std::vector<std::string>(env.end() - 6, env.end()),
            (std::vector<std::string>{"ORV_USER_ID=L", "ORV_TCP_ADDRESS=127.0.0.1", "ORV_TCP_PORT=59000",
                                      "ORV_PAUSE_ON_QUEUE=1", "ORV_LOG_PATH=" + s.user_logs_path("L").string(),
                                      "PYTHONUNBUFFERED=TRUE"}));
  // A start failure is the runner's start error.
  auto failed = runner.spawn(*cmd);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, cmd_::Error::Kind::Start);
  ::unsetenv("ORV_TCP_PORT");
}

}  // namespace recipe_test

/*
 * Exercises the file operations of SystemSettings on real files: upload into the local library,
 * listing, deletion and the listing of a user's logs. Each test points the root at its own
 * temporary directory, so the paths used by the accessors and by the direct file checks agree. The
 * library directory first appears with an upload; before that, listing and clearing fail. Names
 * and paths that lead out of the library are refused on upload and skipped on deletion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "common/fs/files.hpp"
#include "common/system/system_settings.hpp"
#include "orv_test/temp_dir.hpp"

namespace local_lib_test {

namespace fs = std::filesystem;
using common::error::Error;
using common::system::SystemSettings;

using orv_test::slurp;
using orv_test::spit;
using orv_test::TempDir;

namespace {
SystemSettings settings_in(const TempDir& d) {
  SystemSettings s = SystemSettings::default_settings();
  s.root = d.path.string();
  return s;
}
// get() yields null when the error is of another kind, so the pointer is tested before the code is
// read.
bool invalid_input(const Error& e) {
  const auto* io = e.get<Error::Kind::StdIo>();
  return io && io->code == std::errc::invalid_argument;
}
}  // namespace

TEST(LocalLib, UploadAppendsAndConfinesNames) {
  TempDir d;
  const SystemSettings s = settings_in(d);
  // The dot component is dropped, so this and the next call reach the same file, and the second
  // appends to it.
  ASSERT_TRUE(s.write_file_to_local_lib("pkg/sub/./mod.py", "a = 1\n"));
  ASSERT_TRUE(s.write_file_to_local_lib("pkg/sub/mod.py", "b = 2\n"));
  ASSERT_TRUE(s.write_file_to_local_lib("empty.py", ""));
  EXPECT_EQ(slurp(s.local_lib_path() / "pkg" / "sub" / "mod.py"), "a = 1\nb = 2\n");
  EXPECT_TRUE(fs::is_regular_file(s.local_lib_path() / "empty.py"));
  // The first two climb out of the library, the third is absolute, and the last three name no file
  // at all.
  for (const char* bad : {"../x.py", "a/../../x.py", "/etc/x.py", "", ".", "./"}) {
    auto r = s.write_file_to_local_lib(bad, "x");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(invalid_input(r.error())) << bad;
  }
  // This is where ../x.py would land, since the library is local/lib below the root.
  EXPECT_FALSE(fs::exists(d.path / "local" / "x.py"));
}

TEST(LocalLib, TreeLeavesOutCompiledFiles) {
  TempDir d;
  const SystemSettings s = settings_in(d);
  EXPECT_FALSE(s.get_local_lib_hierarchy());  // no library yet
  // Only the final extension counts, so b.pyc.txt stays. The __pycache__ directory must vanish as
  // well, not just the file in it.
  for (const char* f : {"a.py", "a.pyc", "b.pyc.txt", "pkg/__pycache__/a.cpython.pyc", "pkg/c.py"})
    ASSERT_TRUE(s.write_file_to_local_lib(f, "x"));
  auto tree = s.get_local_lib_hierarchy();
  ASSERT_TRUE(tree) << tree.error().text();
  std::vector<std::string> names;
  // Flattens the tree into paths such as pkg/c.py. It is a std::function because a lambda declared
  // with auto can't refer to itself by name.
  std::function<void(const common::fs::DirectoryInfo&, std::string)> walk = [&](const common::fs::DirectoryInfo& n,
                                                                                std::string prefix) {
    if (!n.children) return;
    for (const auto& c : *n.children) {
      names.push_back(prefix + c.name);
      walk(c, prefix + c.name + "/");
    }
  };
  walk(*tree, "");
  // Sorting keeps the test independent of the order in which the directory was read.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.py", "b.pyc.txt", "pkg", "pkg/c.py"}));
}

TEST(LocalLib, DeletionStaysInsideTheLibrary) {
  TempDir d;
  const SystemSettings s = settings_in(d);
  EXPECT_FALSE(s.delete_from_local_lib(true, std::nullopt));  // nothing to clear
  for (const char* f : {"a.py", "b.py", "pkg/c.py"}) ASSERT_TRUE(s.write_file_to_local_lib(f, "x"));
  spit(d.path / "outside.py", "x");
  const fs::path lib = s.local_lib_path();
  // One call mixes valid, outside and missing paths. It succeeds, removes the file and the whole
  // pkg directory, and passes over the rest.
  ASSERT_TRUE(s.delete_from_local_lib(
      false, std::vector<std::string>{(lib / "a.py").string(), (lib / "pkg").string(),
                                      (lib / ".." / ".." / "outside.py").string(), (d.path / "outside.py").string(),
                                      (lib / "missing.py").string()}));
  EXPECT_FALSE(fs::exists(lib / "a.py"));
  EXPECT_FALSE(fs::exists(lib / "pkg"));
  EXPECT_TRUE(fs::exists(lib / "b.py"));
  EXPECT_TRUE(fs::exists(d.path / "outside.py"));
  // With the flag false and no list there is nothing to do, which counts as success.
  ASSERT_TRUE(s.delete_from_local_lib(false, std::nullopt));
  EXPECT_TRUE(fs::exists(lib / "b.py"));

  // When the flag is true the list has no effect: everything goes, but the library directory
  // itself remains.
  ASSERT_TRUE(s.delete_from_local_lib(true, std::vector<std::string>{"ignored"}));
  EXPECT_TRUE(fs::is_directory(lib));
  EXPECT_TRUE(fs::is_empty(lib));
  ASSERT_TRUE(s.delete_from_local_lib(true, std::nullopt));  // already cleared
  // The library directory itself is no valid target: skipped.
  spit(lib / "kept.py", "x");
  ASSERT_TRUE(s.delete_from_local_lib(false, std::vector<std::string>{lib.string() + "/", lib.string()}));
  EXPECT_TRUE(fs::exists(lib / "kept.py"));
}

TEST(LocalLib, UserLogFiles) {
  TempDir d;
  const SystemSettings s = settings_in(d);
  EXPECT_FALSE(s.get_user_log_files("5"));
  fs::create_directories(s.user_logs_path("5") / "sub");
  spit(s.user_logs_path("5") / "run.log", "x");
  auto files = s.get_user_log_files("5");
  ASSERT_TRUE(files);
  // The sub directory is not counted; only the regular file is listed.
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].name, "run.log");
  EXPECT_EQ((*files)[0].user_id, std::optional<std::string>("5"));
}

}  // namespace local_lib_test

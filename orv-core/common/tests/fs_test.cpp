/*
 * Exercises the file helpers of common::fs on real files, with a fixture that gives each test its
 * own temporary root. Tests build a small tree with put, call one helper, then check both the
 * returned value or error code and what is left on disk. The listing, filtering and JSON helpers
 * are chained: a hierarchy is read once, then serialized and filtered. Several tests run their
 * steps or table rows on one shared tree, so the order of those steps is part of the test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "common/fs/files.hpp"
#include "orv_test/temp_dir.hpp"

namespace fs_test {

namespace cfs = common::fs;
namespace stdfs = std::filesystem;
using cfs::Error;

namespace {

// A fresh temporary folder per test.
class Fs : public ::testing::Test {
 protected:
  // The listing helpers return canonical paths and the tests compare them with root / name. If the
  // temporary folder sits behind a symlink, an unresolved root would make those comparisons fail.
  void SetUp() override { root = stdfs::canonical(dir.path); }
  orv_test::TempDir dir{"orv_fs"};

  // Returns the absolute path of the file it wrote. Missing parents are created and an existing
  // file is truncated. The stream is a temporary, destroyed at the end of its statement, so the
  // content is flushed before the caller reads or stats the file.
  stdfs::path put(const stdfs::path& rel, const std::string& content = "x") {
    const auto p = root / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Reads in binary so byte counts and invalid UTF-8 survive unchanged. A file that can't be
  // opened yields an empty string, the same as an empty file.
  static std::string read(const stdfs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static void set_mtime(const stdfs::path& p, stdfs::file_time_type t) { stdfs::last_write_time(p, t); }

  // Set in SetUp rather than at construction, so it is empty until then.
  stdfs::path root;
};

// A set makes the comparison independent of the order in which the directory was listed. A file
// node and an empty directory both give an empty set, so tests that must tell them apart look at
// children directly.
std::set<std::string> names(const cfs::DirectoryInfo& node) {
  std::set<std::string> out;
  if (node.children)
    for (const auto& c : *node.children) out.insert(c.name);
  return out;
}

// The node must have a children list, because it is dereferenced unchecked. The result points into
// the node and is valid only while that tree lives; an unknown name gives nullptr.
const cfs::DirectoryInfo* child(const cfs::DirectoryInfo& node, const std::string& name) {
  for (const auto& c : *node.children)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

TEST_F(Fs, DeleteFileAndDir) {
  put("file");
  put("dir/inner/f");
  struct Case {
    const char* path;
    bool dir_op;
    std::error_code expected;
    bool gone;
  };
  // The rows run in order on one tree. The two wrong-kind rows come before the rows that really
  // delete "file" and "dir", since they need both to exist still. A missing path counts as success
  // for both operations.
  const Case cases[] = {
      {"missing", false, {}, true},
      {"missing", true, {}, true},
      {"dir", false, Error::NotAFile, false},
      {"file", true, Error::NotADirectory, false},
      {"file", false, {}, true},
      {"dir", true, {}, true},
  };
  for (const auto& c : cases) {
    const auto p = root / c.path;
    auto r = c.dir_op ? cfs::delete_dir(p) : cfs::delete_file(p);
    // Success is mapped to a default error_code, so one comparison covers rows that expect success
    // and rows that expect an error.
    EXPECT_EQ(r ? std::error_code{} : r.error(), c.expected) << c.path << " " << c.dir_op;
    EXPECT_EQ(!stdfs::exists(p), c.gone) << c.path;
  }
  EXPECT_EQ(make_error_code(Error::NotAFile).message(), "NotAFile");
  EXPECT_EQ(make_error_code(Error::DoesNotExist).message(), "DoesNotExist");
}

TEST_F(Fs, CreateWriteAndCopyFiles) {
  // create_file makes parents, truncates, and buffers large writes correctly.
  put("a/b/new.txt", "old content that is longer");
  {
    auto w = cfs::create_file(root / "a/b/new.txt");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write("head "));
    // A large block between two short writes shows that pending bytes and the block reach the file
    // in call order.
    ASSERT_TRUE(w->write(std::string(20000, 'z')));
    ASSERT_TRUE(w->write(" tail"));
    ASSERT_TRUE(w->close());
  }
  EXPECT_EQ(read(root / "a/b/new.txt"), "head " + std::string(20000, 'z') + " tail");
  {
    // No close here: the writer goes out of scope at the brace, and the read after it relies on
    // the destructor having flushed.
    auto w = cfs::create_file(root / "deep/er/f");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write("flushed by destructor"));
  }
  EXPECT_EQ(read(root / "deep/er/f"), "flushed by destructor");

  ASSERT_TRUE(cfs::write_to_file(root / "deep/er/f", "short"));
  EXPECT_EQ(read(root / "deep/er/f"), "short");
  // Unlike create_file, write_to_file does not make the parent folder and reports the system error
  // instead.
  auto no_parent = cfs::write_to_file(root / "nowhere/f", "x");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error(), std::errc::no_such_file_or_directory);

  put("dest/existing", "old");
  // The first copy replaces an existing file, the second has to create "made/on" first.
  ASSERT_TRUE(cfs::copy_file(root / "deep/er/f", root / "dest/existing"));
  ASSERT_TRUE(cfs::copy_file(root / "deep/er/f", root / "made/on/copy"));
  EXPECT_EQ(read(root / "dest/existing"), "short");
  EXPECT_EQ(read(root / "made/on/copy"), "short");
  EXPECT_FALSE(cfs::copy_file(root / "missing", root / "dest/x"));
}

TEST_F(Fs, CopyDirCopiesOnlyStaticTrees) {
  // The source mixes a real "static" folder with a sibling folder and a file named static.txt, so
  // neither a full copy nor a match on the name's start would pass.
  put("src/static/index.html", "new index");
  put("src/static/js/app.js", "new app");
  put("src/other/skip.txt");
  put("src/static.txt");
  put("plain/a.txt");
  put("srcfile");

  EXPECT_EQ(cfs::copy_dir(root / "missing", root / "d0", true).error(), Error::DoesNotExist);
  EXPECT_EQ(cfs::copy_dir(root / "srcfile", root / "d0", true).error(), Error::NotADirectory);

  // No "static" subdirectory: nothing copied, success.
  ASSERT_TRUE(cfs::copy_dir(root / "plain", root / "d1", false));
  EXPECT_FALSE(stdfs::exists(root / "d1/a.txt"));

  // Existing destination without overwrite: refused before anything is created.
  put("d2/static/keep.txt", "mine");
  // keep.txt already makes d2/static exist, which is enough for a refusal when overwrite is false.
  auto refused = cfs::copy_dir(root / "src", root / "d2", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::file_exists);
  EXPECT_FALSE(stdfs::exists(root / "d2/static/index.html"));

  put("d2/static/index.html", "old index");
  // Overwriting merges: index.html is replaced, js/app.js is added, and keep.txt, which the source
  // lacks, stays.
  ASSERT_TRUE(cfs::copy_dir(root / "src", root / "d2", true));
  EXPECT_EQ(read(root / "d2/static/index.html"), "new index");
  EXPECT_EQ(read(root / "d2/static/js/app.js"), "new app");
  EXPECT_EQ(read(root / "d2/static/keep.txt"), "mine");
  EXPECT_FALSE(stdfs::exists(root / "d2/other"));
  EXPECT_FALSE(stdfs::exists(root / "d2/static.txt"));

  // A missing destination is created under new parents.
  ASSERT_TRUE(cfs::copy_dir(root / "src", root / "p/q/d3", false));
  EXPECT_EQ(read(root / "p/q/d3/static/js/app.js"), "new app");
}

TEST_F(Fs, FindNewestFile) {
  EXPECT_FALSE(cfs::find_newest_file({}));
  const auto t = stdfs::file_time_type::clock::now();
  // b and c share the largest offset, 5 seconds, so the expected answer also fixes the tie rule:
  // the earlier entry wins.
  const std::pair<const char*, int> files[] = {{"a", 0}, {"b", 5}, {"c", 5}, {"d", 1}};
  std::vector<cfs::EntryMetadata> entries;
  for (auto [name, secs] : files) {
    const auto p = put(name);
    // The time must be set before stat, because the entry carries the stat result captured below.
    set_mtime(p, t + std::chrono::seconds(secs));
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    entries.emplace_back(stdfs::directory_entry(p), st);
  }
  auto newest = cfs::find_newest_file(entries);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->first.path().filename(), "b");  // equal times keep the first
}

TEST_F(Fs, ReadFileFromSeek) {
  const auto p = put("text", "ab\xC3\xA9z");  // "abéz", 5 bytes
  struct Case {
    std::uint64_t offset;
    const char* text;  // nullptr: invalid UTF-8
  };
  // The two-byte é occupies offsets 2 and 3. Starting at 2 is valid, while 3 lands on its second
  // byte and is refused. Offset 5 is the end of the file; that, 6 and the largest 64-bit value
  // give empty text, not an error.
  const Case cases[] = {
      {0, "ab\xC3\xA9z"}, {2, "\xC3\xA9z"}, {3, nullptr}, {4, "z"}, {5, ""}, {6, ""}, {~0ull, ""},
  };
  for (const auto& c : cases) {
    auto r = cfs::read_file_from_seek(p, c.offset);
    if (c.text) {
      ASSERT_TRUE(r) << c.offset << ": " << r.error().message();
      EXPECT_EQ(*r, c.text) << c.offset;
    } else {
      ASSERT_FALSE(r) << c.offset;
      EXPECT_EQ(r.error(), std::errc::illegal_byte_sequence);
    }
  }
  EXPECT_EQ(cfs::read_file_from_seek(root / "missing", 0).error(), std::errc::no_such_file_or_directory);
}

TEST_F(Fs, FindFilesInDirectoryListsOwnRegularFiles) {
  put("logs/one.log");
  put("logs/two.log");
  put("logs/sub/nested.log");
  stdfs::create_symlink(root / "logs/one.log", root / "logs/link.log");
  // Backdating one file proves that the timestamp comes from the file: its age must exceed 59
  // minutes while two.log stays under one.
  set_mtime(root / "logs/one.log", stdfs::file_time_type::clock::now() - std::chrono::hours(1));

  auto without = cfs::find_files_in_directory(root / "logs/./", std::nullopt);
  ASSERT_TRUE(without);
  std::set<std::string> listed;
  for (const auto& f : *without) {
    listed.insert(f.name);
    EXPECT_EQ(f.path, root / "logs" / f.name);  // canonical
    EXPECT_FALSE(f.user_id);
    const auto age = orv_util::time::now() - f.timestamp;
    if (f.name == "one.log") {
      EXPECT_GT(age, std::chrono::minutes(59));
    } else {
      EXPECT_LT(age, std::chrono::minutes(1));
    }
    auto j = cfs::to_json(f);
    ASSERT_TRUE(j);
    EXPECT_TRUE((*j)["user_id"].is_null());
  }
  // The nested file and the symlink are absent, although the link points to a regular file in the
  // same folder.
  EXPECT_EQ(listed, (std::set<std::string>{"one.log", "two.log"}));

  // The user id given by the caller is attached to each listed file.
  auto with = cfs::find_files_in_directory(root / "logs", "7");
  ASSERT_TRUE(with);
  for (const auto& f : *with) EXPECT_EQ(f.user_id, "7");
  EXPECT_FALSE(cfs::find_files_in_directory(root / "missing", std::nullopt));
}

TEST_F(Fs, FileInfoJson) {
  using namespace std::chrono;
  cfs::FileInfo info{"r.log", orv_util::time::DateTimeUtc{sys_days{2024y / 5 / 1} + 12h + 250ms}, "/data/r.log", "L"};
  auto j = cfs::to_json(info);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"name":"r.log","timestamp":"2024-05-01T12:00:00.250Z","path":"/data/r.log","user_id":"L"})");
  // The byte 0xFF can't occur in UTF-8, so the conversion must fail rather than emit altered text.
  info.path = "/data/\xFF.log";
  auto bad = cfs::to_json(info);
  ASSERT_FALSE(bad);
  EXPECT_EQ(cfs::to_string(bad.error()), "path contains invalid UTF-8 characters");
}

TEST_F(Fs, DirectoryHierarchyAndFilter) {
  put("lib/a.py");
  put("lib/b.pyc");
  put("lib/C.PYC");
  put("lib/.pyc");
  put("lib/pkg/c.py");
  put("lib/pkg/d.pyc");
  put("lib/pkg/__pycache__/e.py");
  put("lib/__pycache__/f.pyc");
  stdfs::create_directories(root / "lib/empty");
  // Both links, one to a folder and one to a file, must be missing from the tree below.
  stdfs::create_symlink(root / "lib/pkg", root / "lib/linkdir");
  stdfs::create_symlink(root / "lib/a.py", root / "lib/link.py");

  // Taken after the tree was built, so a timestamp at or past it can't be the folder's own
  // modification time.
  const auto before = orv_util::time::now();
  auto tree = cfs::get_directory_hierarchy(root / "lib");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->name, "lib");
  EXPECT_EQ(tree->path, root / "lib");
  EXPECT_GE(tree->timestamp, before);  // time of listing
  EXPECT_EQ(names(*tree), (std::set<std::string>{"a.py", "b.pyc", "C.PYC", ".pyc", "pkg", "__pycache__", "empty"}));
  const auto* file = child(*tree, "a.py");
  EXPECT_EQ(file->path, root / "lib/a.py");
  // A file has no children value, while an empty folder has an empty list. The JSON keeps the
  // difference as null against [].
  EXPECT_FALSE(file->children);
  const auto* empty = child(*tree, "empty");
  ASSERT_TRUE(empty->children);
  EXPECT_TRUE(empty->children->empty());

  auto j = cfs::to_json(*tree);
  ASSERT_TRUE(j);
  const auto& first = (*j)["children"][0];
  std::vector<std::string> keys;
  // Collects the keys in iteration order, which makes the field order of the output part of the
  // check.
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "timestamp", "path", "user_id", "children"}));
  EXPECT_TRUE(first["user_id"].is_null());
  for (const auto& c : (*j)["children"]) {
    if (c["name"] == "a.py") {
      EXPECT_TRUE(c["children"].is_null());
    }
    if (c["name"] == "empty") {
      EXPECT_EQ(c["children"], nlohmann::ordered_json::array());
    }
  }

  // Extension matching is case-sensitive, so C.PYC stays. A file called just ".pyc" stays too:
  // std::filesystem treats a leading dot as part of the stem, not as an extension. The filter also
  // descends, removing d.pyc and the inner __pycache__ from pkg.
  const auto filtered = cfs::filter_directory_info(*tree, {".pyc"}, {"__pycache__"});
  EXPECT_EQ(names(filtered), (std::set<std::string>{"a.py", "C.PYC", ".pyc", "pkg", "empty"}));
  EXPECT_EQ(names(*child(filtered, "pkg")), (std::set<std::string>{"c.py"}));
  EXPECT_EQ(filtered.name, "lib");

  auto file_node = cfs::filter_directory_info(*file, {".py"}, {"a.py"});
  EXPECT_EQ(file_node.name, "a.py");  // a node without children is unchanged
  EXPECT_FALSE(cfs::get_directory_hierarchy(root / "missing"));
}

TEST_F(Fs, DeleteFilesStopsAtFirstFailure) {
  const auto a = put("logs/u/a"), c = put("logs/u/c");
  // b doesn't exist. a is already gone when the call fails and is not restored; c, listed after b,
  // is left alone.
  auto r = cfs::delete_files(root / "logs", {a.string(), (root / "logs/u/b").string(), c.string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(stdfs::exists(a));
  EXPECT_TRUE(stdfs::exists(c));

  const auto d = put("logs/u/d");
  auto ok = cfs::delete_files(root / "logs", {c.string(), (root / "logs/./u/../u/d").string()});
  ASSERT_TRUE(ok);
  // The returned paths are the strings as passed in, including the "./" and "../" parts, not their
  // resolved forms.
  EXPECT_EQ(*ok, (std::vector<std::string>{c.string(), (root / "logs/./u/../u/d").string()}));
  EXPECT_FALSE(stdfs::exists(d));
}

TEST_F(Fs, PathsAreConfinedToTheirBase) {
  put("base/inside.txt", "inside");
  put("base/sub/deeper.txt", "deeper");
  const auto secret = put("secret.txt", "secret");
  put("base2/x.txt");
  stdfs::create_symlink(secret, root / "base/link.txt");
  stdfs::create_symlink(root, root / "base/up");

  const auto base = root / "base";
  struct Case {
    stdfs::path path;
    const char* content;                               // nullptr: refused
    std::errc refused = std::errc::permission_denied;  // outside; a link below the base is never followed
  };
  // Dot segments are allowed as long as the result stays inside: "./sub/../inside.txt" is
  // accepted, "sub/../../secret.txt" climbs out. Links get their own error code, whether the link
  // is the last component or a folder on the way.
  const Case cases[] = {
      {base / "inside.txt", "inside"},
      {base / "./sub/../inside.txt", "inside"},
      {base / "sub/./deeper.txt", "deeper"},
      {base / "../secret.txt", nullptr},
      {base / "sub/../../secret.txt", nullptr},
      {base / "link.txt", nullptr, std::errc::too_many_symbolic_link_levels},
      {base / "up/secret.txt", nullptr, std::errc::too_many_symbolic_link_levels},
      {root / "base2/x.txt", nullptr},  // shares the base's name as a prefix
  };
  for (const auto& c : cases) {
    auto r = cfs::read_file_content_and_filename(base, c.path);
    if (c.content) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      EXPECT_EQ(r->first, c.content);
      EXPECT_EQ(r->second, c.path.filename().string());
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.refused) << c.path;
      // Deletion must refuse the same paths with the same error; the checks after the loop confirm
      // that two of the targets still exist.
      auto d = cfs::delete_files(base, {c.path.string()});
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error(), c.refused);
    }
  }
  EXPECT_TRUE(stdfs::exists(secret));
  EXPECT_TRUE(stdfs::exists(root / "base2/x.txt"));

  put("base/bad.txt", "\xFF");
  EXPECT_EQ(cfs::read_file_content_and_filename(base, base / "bad.txt").error(), std::errc::illegal_byte_sequence);
}

}  // namespace fs_test

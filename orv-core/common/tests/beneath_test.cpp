// Files below the application's folders: planted links and FIFOs against
// every operation that reads, writes, creates or deletes there.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>

#include "common/fs/app/update.hpp"
#include "common/fs/beneath.hpp"
#include "common/fs/files.hpp"
#include "common/fs/python.hpp"
#include "common/system/settings/recipe.hpp"
#include "common/system/system_settings.hpp"
#include "orv_test/temp_dir.hpp"

namespace beneath_test {

using orv_test::slurp;
using orv_test::TempDir;

namespace {

namespace fs = std::filesystem;
namespace beneath = common::fs::beneath;
using common::system::SystemSettings;
namespace recipe = common::system::settings::recipe;

// Every entry below `dir`: its kind and, for files, the content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Links are recorded by their target text and never followed, so a link's target can't change
  // the result. A FIFO falls to "other" and isn't opened, since reading one here would block. Keys
  // are relative and the map is ordered, so two snapshots compare equal whatever order the
  // directory is walked in.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto st = it->symlink_status();
    const auto rel = fs::relative(it->path(), dir).string();
    if (fs::is_symlink(st))
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (fs::is_regular_file(st))
      out[rel] = "file:" + slurp(it->path());
    else if (fs::is_directory(st))
      out[rel] = "dir";
    else
      out[rel] = "other";
  }
  return out;
}

// These three look at the entry itself, not at what it points to: a link to a regular file is a
// link and not a file. A missing path gives false in all three rather than throwing.
bool is_link(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }
bool is_file(const fs::path& p) { return fs::is_regular_file(fs::symlink_status(p)); }
bool is_dir(const fs::path& p) { return fs::is_directory(fs::symlink_status(p)); }

// One fresh application root beside an `outside` folder that no operation may touch. The member
// order matters: `app` and `outside` are built from `d`, and the settings from `app`, so each must
// be declared after what it uses.
struct Tree {
  TempDir d;
  fs::path app = d.path / "app";
  fs::path outside = d.path / "outside";
  // The inner `s` hides the member while it is being built. The root is set here because the
  // constructor body already asks the settings for the paths it creates.
  SystemSettings s = [&] {
    SystemSettings s = SystemSettings::default_settings();
    s.root = app.string();
    s.settings.recipe.python_path = "python3";
    return s;
  }();

  Tree() {
    // Only user "U" gets real log and temp folders. "V" and "W" don't exist until a case plants
    // them, so a link can stand for the whole per-user folder.
    for (const auto& p : {s.local_lib_path(), s.local_logs_path() / "U", s.temp_path() / "U", outside / "dir"})
      fs::create_directories(p);
    std::ofstream(outside / "secret") << "keep";
    std::ofstream(outside / "dir" / "f") << "inner";
    std::ofstream(s.local_lib_path() / "own.py") << "A = 1\n";
  }
  // Creating a symlink fails when the name is taken, so whatever is there goes first. remove_all
  // deletes a link itself, not its target, so planting over an earlier link leaves `outside`
  // alone.
  void link(const fs::path& at, const fs::path& to) const {
    fs::create_directories(at.parent_path());
    fs::remove_all(at);
    fs::create_symlink(to, at);
  }
  // The ASSERT ends only this helper, not the test that called it; a failed mkfifo is still
  // recorded as a failure.
  void fifo(const fs::path& at) const {
    fs::create_directories(at.parent_path());
    fs::remove_all(at);
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  }
};

// Runs `act`, failing instead of hanging when it blocks on a FIFO.
void without_blocking(const std::vector<fs::path>& fifos, const std::function<void()>& act) {
  // The work needs its own thread so that the wait can time out. A future from std::async also
  // joins in its destructor, so returning early from a blocked run would hang anyway; the blocked
  // thread has to be released first.
  auto done = std::async(std::launch::async, act);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return done.get();
  ADD_FAILURE() << "blocked on a FIFO";
  for (const auto& f : fifos) {
    // A non-blocking open for writing succeeds only when a reader has the FIFO open or is waiting
    // in open. That wakes the reader, and the close then gives it end of file. With no reader the
    // open fails with -1 and there is nothing to release.
    const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  done.get();
}

// Gives nullopt for every kind but StdIo, so a comparison with an errc also fails when the error
// is of the wrong kind. On POSIX the errc values equal errno, which is what makes the cast
// meaningful.
std::optional<std::errc> io_code(const common::error::Error& e) {
  const auto* io = e.get<common::error::Error::Kind::StdIo>();
  if (!io) return std::nullopt;
  return static_cast<std::errc>(io->code.value());
}

const char* kWheel = "pkg-1.0-py3-none-any.whl";

TEST(Beneath, PlantedLinksAndFifosNeverReachOutside) {
  // `plant` runs on the test thread before the outside snapshot is taken; `act` runs on a worker
  // thread under the timeout. Whether anything outside changed is checked once after each case, so
  // `act` asserts only the answers and the state inside the root.
  struct Case {
    const char* name;
    std::function<void(Tree&)> plant;
    std::function<void(Tree&)> act;  // asserts the answer
  };
  const Case cases[] = {
      {"library delete through a linked folder",
       [](Tree& t) { t.link(t.s.local_lib_path() / "linked", t.outside / "dir"); },
       [](Tree& t) {
         // One path passes through the link and the other names the link itself. The call succeeds
         // for both and removes neither.
         const auto lib = t.s.local_lib_path();
         ASSERT_TRUE(t.s.delete_from_local_lib(
             false, std::vector<std::string>{(lib / "linked" / "f").string(), (lib / "linked").string()}));
         EXPECT_TRUE(is_link(lib / "linked"));  // skipped, as a path outside
       }},
      {"library delete of the library itself, then clearing it",
       [](Tree& t) { t.link(t.s.local_lib_path() / "linked", t.outside / "dir"); },
       [](Tree& t) {
         const auto lib = t.s.local_lib_path();
         // Both spellings name the library root, and neither may delete it. Clearing comes second
         // because it removes own.py, which the first check needs; it must also take away the
         // planted link, or the folder would not be empty.
         ASSERT_TRUE(t.s.delete_from_local_lib(false, std::vector<std::string>{lib.string(), (lib / ".").string()}));
         EXPECT_TRUE(is_file(lib / "own.py"));
         ASSERT_TRUE(t.s.delete_from_local_lib(true, std::nullopt));
         EXPECT_TRUE(is_dir(lib));
         EXPECT_TRUE(fs::is_empty(lib));
       }},
      {"library upload below a linked folder and onto a linked file",
       [](Tree& t) {
         t.link(t.s.local_lib_path() / "sub", t.outside / "dir");
         t.link(t.s.local_lib_path() / "up.py", t.outside / "secret");
       },
       [](Tree& t) {
         const auto lib = t.s.local_lib_path();
         // A link in the middle of the path and a link at its end are treated differently: the
         // folder link gives way to a real folder, while the file link makes the write fail.
         ASSERT_TRUE(t.s.write_file_to_local_lib("sub/new.py", "N = 1\n"));
         EXPECT_TRUE(is_dir(lib / "sub"));  // a real folder in place of the link
         EXPECT_EQ(slurp(lib / "sub" / "new.py"), "N = 1\n");
         auto w = t.s.write_file_to_local_lib("up.py", "x");
         ASSERT_FALSE(w);
         EXPECT_EQ(io_code(w.error()), std::errc::too_many_symbolic_link_levels);
       }},
      {"library upload onto a FIFO", [](Tree& t) { t.fifo(t.s.local_lib_path() / "pipe.py"); },
       [](Tree& t) { EXPECT_FALSE(t.s.write_file_to_local_lib("pipe.py", "x")); }},
      {"library tree without links and FIFOs",
       [](Tree& t) {
         t.link(t.s.local_lib_path() / "linked", t.outside / "dir");
         t.fifo(t.s.local_lib_path() / "pipe.py");
       },
       [](Tree& t) {
         auto tree = t.s.get_local_lib_hierarchy();
         ASSERT_TRUE(tree);
         // The library holds three entries at this point: own.py, a link and a FIFO. A count of
         // one shows that the other two are left out, not listed as empty nodes.
         ASSERT_EQ(tree->children->size(), 1u);
         EXPECT_EQ(tree->children->front().name, "own.py");
       }},
      {"wheel chunk appended to a linked file",
       [](Tree& t) { t.link(t.s.python_package_temp_dir() / kWheel, t.outside / "secret"); },
       [](Tree& t) {
         const common::fs::python::PythonSetup setup{"python3", false, t.s.python_package_temp_dir()};
         // The append has to be tried before the create, because the create puts a regular file
         // where the link was and the refusal could no longer be seen.
         auto w = common::fs::python::append_to_python_package_install_archive(setup, kWheel);
         ASSERT_FALSE(w);
         EXPECT_EQ(io_code(w.error()), std::errc::too_many_symbolic_link_levels);
         // The first chunk replaces the link.
         ASSERT_TRUE(common::fs::python::clear_and_create_python_package_install_archive(setup, kWheel));
         EXPECT_TRUE(is_file(t.s.python_package_temp_dir() / kWheel));
       }},
      {"wheel folder linked", [](Tree& t) { t.link(t.s.python_package_temp_dir(), t.outside / "dir"); },
       [](Tree& t) {
         const common::fs::python::PythonSetup setup{"python3", false, t.s.python_package_temp_dir()};
         // Here the link is one level higher, at the folder that holds the archive. Appending is
         // refused, and the create call replaces the folder link with a real directory.
         EXPECT_FALSE(common::fs::python::append_to_python_package_install_archive(setup, kWheel));
         ASSERT_TRUE(common::fs::python::clear_and_create_python_package_install_archive(setup, kWheel));
         EXPECT_TRUE(is_dir(t.s.python_package_temp_dir()));
       }},
      {"update archive chunk appended to a linked file, then a linked work folder",
       [](Tree& t) { t.link(t.s.app_update_archive_path(), t.outside / "secret"); },
       [](Tree& t) {
         common::fs::app::UpdatePaths paths;
         paths.update_dir = t.s.app_update_dir();
         paths.archive = t.s.app_update_archive_path();
         auto w = common::fs::app::append_to_app_update_archive(paths);
         ASSERT_FALSE(w);
         EXPECT_EQ(io_code(w.error()), std::errc::too_many_symbolic_link_levels);
         // The second half reuses the same paths with the work folder itself linked. After the
         // clear has made it a real folder, the append that failed above succeeds.
         t.link(t.s.app_update_dir(), t.outside / "dir");
         ASSERT_TRUE(common::fs::app::clear_and_create_upload_app_path(paths));
         EXPECT_TRUE(is_dir(t.s.app_update_dir()));
         ASSERT_TRUE(common::fs::app::append_to_app_update_archive(paths));
       }},
      {"recipe output files over links",
       [](Tree& t) {
         t.link(t.s.user_recipe_stdout_file("U"), t.outside / "secret");
         t.fifo(t.s.user_recipe_stderr_file("U"));
         t.link(t.s.temp_user_path("V"), t.outside / "dir");
       },
       [](Tree& t) {
         // "U" has a link and a FIFO at the file names, "V" a link in place of its whole temp
         // folder. Both must end with regular files at both names.
         for (const char* user : {"U", "V"}) {
           auto files = t.s.user_recipe_stdout_stderr(user);
           ASSERT_TRUE(files) << user;
           EXPECT_TRUE(is_file(t.s.user_recipe_stdout_file(user)));
           EXPECT_TRUE(is_file(t.s.user_recipe_stderr_file(user)));
           // Writing through the returned descriptor and reading back by path shows that the two
           // refer to the same file. The content is exactly "o", so nothing of the linked "keep"
           // is carried over.
           EXPECT_EQ(::write(files->stdout_file.get(), "o", 1), 1);
         }
         EXPECT_EQ(slurp(t.s.user_recipe_stdout_file("U")), "o");
       }},
      {"recipe data through links and FIFOs",
       [](Tree& t) {
         t.link(t.s.user_logs_path("U") / "run.log", t.outside / "secret");
         t.fifo(t.s.user_logs_path("U") / "pipe.log");
         t.link(t.s.user_recipe_stdout_file("U"), t.outside / "secret");
         t.fifo(t.s.user_recipe_stderr_file("U"));
         t.link(t.s.user_logs_path("W"), t.outside / "dir");
       },
       [](Tree& t) {
         // In order: a linked file, a FIFO, a file below a linked folder, a name that climbs out
         // and back in, and an empty name. None is an error; each gives the same
         // default-constructed answer, so the caller can't tell them apart.
         const std::pair<const char*, const char*> logs[] = {
             {"U", "run.log"}, {"U", "pipe.log"}, {"W", "f"}, {"U", "../U/run.log"}, {"U", ""}};
         for (const auto& [user, name] : logs) {
           recipe::RecipeFileData req;
           req.log = recipe::FileInfo{0, std::string(name), 0};
           req.std_out = recipe::FileInfo{0, std::nullopt, 0};
           req.std_err = recipe::FileInfo{0, std::nullopt, 0};
           auto r = t.s.update_user_recipe_file_data(user, req);
           ASSERT_TRUE(r) << user << "/" << name;
           EXPECT_EQ(*r, recipe::UpdatedRecipeFileData{}) << user << "/" << name;
         }
         // The monitor's read of standard error.
         auto err = t.s.read_user_recipe_stderr("U");
         // Two levels are checked: the call itself succeeds, and the value it holds is empty,
         // because standard error is a FIFO here.
         ASSERT_TRUE(err);
         EXPECT_FALSE(*err);
       }},
      {"a linked per-user log folder", [](Tree& t) { t.link(t.s.user_logs_path("W"), t.outside / "dir"); },
       [](Tree& t) {
         // The order carries the case: listing refuses the linked folder, queuing a command
         // replaces it with a real one, and only then does listing work. The empty result shows
         // that `f` from the link's target isn't picked up.
         EXPECT_FALSE(t.s.get_user_log_files("W"));
         ASSERT_TRUE(t.s.to_queue_python_recipe_cmd("W", "pass"));
         EXPECT_TRUE(is_dir(t.s.user_logs_path("W")));
         auto files = t.s.get_user_log_files("W");
         ASSERT_TRUE(files);
         EXPECT_TRUE(files->empty());
       }},
      {"log listing without links and FIFOs",
       [](Tree& t) {
         std::ofstream(t.s.user_logs_path("U") / "a.log") << "a";
         t.link(t.s.user_logs_path("U") / "run.log", t.outside / "secret");
         t.fifo(t.s.user_logs_path("U") / "pipe.log");
       },
       [](Tree& t) {
         auto files = t.s.get_user_log_files("U");
         ASSERT_TRUE(files);
         ASSERT_EQ(files->size(), 1u);
         EXPECT_EQ(files->front().name, "a.log");
         // The listing gives resolved paths, so the expected one is made canonical too; otherwise
         // a temp directory reached through a link would not match.
         EXPECT_EQ(files->front().path, fs::canonical(t.s.user_logs_path("U") / "a.log"));
       }},
      {"reads and deletes confined to a base",
       [](Tree& t) {
         t.link(t.s.user_logs_path("U") / "run.log", t.outside / "secret");
         t.link(t.s.user_logs_path("W"), t.outside / "dir");
         t.fifo(t.s.user_logs_path("U") / "pipe.log");
       },
       [](Tree& t) {
         const auto base = t.s.local_logs_path();
         // A link gives the same code whether it is the last part of the path or a folder on the
         // way. A FIFO reads as missing, and a path outside the base is denied.
         const std::pair<fs::path, std::errc> paths[] = {
             {base / "U" / "run.log", std::errc::too_many_symbolic_link_levels},
             {base / "W" / "f", std::errc::too_many_symbolic_link_levels},
             {base / "U" / "pipe.log", std::errc::no_such_file_or_directory},
             {t.outside / "secret", std::errc::permission_denied},
         };
         for (const auto& [path, code] : paths) {
           auto read = common::fs::read_file_content_and_filename(base, path);
           ASSERT_FALSE(read) << path;
           EXPECT_EQ(read.error(), code) << path;
           // The FIFO's expected code applies to reading only, so the delete check is skipped for
           // it.
           if (code == std::errc::no_such_file_or_directory) continue;
           auto del = common::fs::delete_files(base, {path.string()});
           ASSERT_FALSE(del) << path;
           EXPECT_EQ(del.error(), code) << path;
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    c.plant(t);
    // Taken after planting, so only what `act` does can make a difference.
    const auto before = snapshot(t.outside);
    // Collected before `act`, which may replace a FIFO with a regular file. The walk doesn't
    // descend into linked folders, so it stays below the application root.
    std::vector<fs::path> fifos;
    for (const auto& e : fs::recursive_directory_iterator(t.app))
      if (fs::is_fifo(e.symlink_status())) fifos.push_back(e.path());
    without_blocking(fifos, [&] { c.act(t); });
    EXPECT_EQ(snapshot(t.outside), before);
  }
}

TEST(Beneath, WholeReadsAreBounded) {
  TempDir d;
  {
    // The inner block closes the stream, which flushes it, before the file is read. The limit is
    // inclusive: exactly kMaxWholeRead bytes are returned, and one byte more fails instead of
    // being cut short.
    std::ofstream big(d.path / "big.log", std::ios::binary);
    big << std::string(beneath::kMaxWholeRead, 'a');
  }
  auto at_limit = beneath::read_whole(d.path, "big.log");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), beneath::kMaxWholeRead);
  std::ofstream(d.path / "big.log", std::ios::app) << "b";
  auto over = beneath::read_whole(d.path, "big.log");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), std::errc::file_too_large);
}

TEST(Beneath, PathsLexicallyBelowARoot) {
  TempDir d;
  fs::create_directories(d.path / "real" / "lib");
  fs::create_symlink(d.path / "real", d.path / "via");
  const auto root = d.path / "via" / "lib";
  // The root is spelled through the link `via`, yet a path through `real` also counts as below it.
  // ".." is resolved first, so x/../a.py gives a.py, and the root itself gives ".". Whole
  // components are compared: lib2 begins with the text "lib" but is not below lib.
  const std::pair<fs::path, std::optional<fs::path>> cases[] = {
      {root / "a.py", fs::path("a.py")},
      {root / "x" / ".." / "a.py", fs::path("a.py")},
      {d.path / "real" / "lib" / "b" / "c.py", fs::path("b/c.py")},  // the real path of the root
      {root, fs::path(".")},
      {root / "..", std::nullopt},
      {root / ".." / "lib2" / "a.py", std::nullopt},
      {d.path / "real" / "lib2", std::nullopt},
      {"/etc/passwd", std::nullopt},
  };
  for (const auto& [path, rel] : cases) EXPECT_EQ(beneath::lexically_below(root, path), rel) << path;
}

// A control character anywhere in a path: "..\0" would be opened as "..",
// so every operation refuses it before touching a file, and no path holding
// one lies below a root.
TEST(Beneath, ControlCharactersNameNothing) {
  Tree t;
  const auto lib = t.s.local_lib_path();
  std::ofstream(lib / ".." / "sentinel") << "keep";
  // Built by count, because a "\0" literal would be read as a C string and give an empty one.
  const std::string nul(1, '\0');
  const std::string names[] = {".." + nul,   ".." + nul + "/sentinel", ".." + nul + "x", "a" + nul + "b", "\x01",
                               "own.py\x7F", "sub\x1F/own.py"};
  // Covers the whole temp directory, not only `outside`, because the sentinel lies one level above
  // the library, where a name cut at the NUL would lead.
  const auto before = snapshot(t.d.path);
  const auto denied = std::make_error_code(std::errc::permission_denied);
  // Success maps to an empty error code, which differs from `denied`, so an operation that wrongly
  // succeeds fails the comparison.
  auto code = [](const auto& r) { return r ? std::error_code() : std::error_code(r.error()); };
  for (const auto& name : names) {
    SCOPED_TRACE(::testing::PrintToString(name));
    const fs::path rel(name);
    EXPECT_EQ(beneath::lexically_below(lib, lib / rel), std::nullopt);
    // Normalizing keeps a "..\0" component, as it isn't equal to "..", so the refusal must hold
    // for the normalized path too.
    EXPECT_EQ(beneath::lexically_below(lib, (lib / rel).lexically_normal()), std::nullopt);
    EXPECT_EQ(code(beneath::open_read(lib, rel)), denied);
    EXPECT_EQ(code(beneath::read_whole(lib, rel)), denied);
    EXPECT_EQ(code(beneath::stat_of(lib, rel)), denied);
    EXPECT_EQ(code(beneath::open_dir(lib, rel, true)), denied);
    EXPECT_EQ(code(beneath::list_files(lib, rel, std::nullopt)), denied);
    EXPECT_EQ(code(beneath::clear_dir(lib, rel)), denied);
    for (auto mode : {beneath::Write::Append, beneath::Write::Continue, beneath::Write::Fresh, beneath::Write::Reuse})
      EXPECT_EQ(code(beneath::open_write(lib, rel, mode)), denied);
    for (auto what : {beneath::Remove::File, beneath::Remove::Any})
      EXPECT_EQ(code(beneath::remove(lib, rel, what)), denied);
    EXPECT_FALSE(t.s.write_file_to_local_lib(name, "x"));
    EXPECT_FALSE(common::fs::read_file_content_and_filename(lib, lib / rel));
    EXPECT_FALSE(common::fs::delete_files(lib, {(lib / rel).string()}));
    // Unlike delete_files just above, this call reports success and skips the name; the snapshot
    // after the loop shows that nothing was deleted.
    ASSERT_TRUE(t.s.delete_from_local_lib(false, std::vector<std::string>{(lib / rel).string()}));
  }
  EXPECT_EQ(snapshot(t.d.path), before);
  // The control: a plain name inside the root.
  EXPECT_EQ(beneath::lexically_below(lib, lib / "own.py"), fs::path("own.py"));
  auto read = beneath::read_whole(lib, "own.py");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "A = 1\n");
}

}  // namespace

}  // namespace beneath_test

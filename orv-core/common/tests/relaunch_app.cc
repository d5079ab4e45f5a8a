// A stand-in main binary for the self-update chain: it takes the same
// relaunch decisions as the server's entry and logs each generation to
// chain.log next to itself. Each generation waits for the next one.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/fs/app/update.hpp"
#include "common/system/power.hpp"

extern char** environ;
namespace stdfs = std::filesystem;
using namespace common::fs::app;
namespace power = common::system::power;

namespace {

// Starts exe with at most one argument and waits for it, so the exit code of the last generation
// travels back through the whole chain. A failed start or a death by signal counts as 1.
int run(const stdfs::path& exe, const char* flag) {
  const std::string prog = exe.string();
  char* argv[] = {const_cast<char*>(prog.c_str()), const_cast<char*>(flag), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) return 1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

// With an update pending the chain is: no flag, then -bu makes the backup, then the backup runs
// with -up and applies the update, then the main binary runs without a flag and logs "normal".
int main(int argc, char** argv) {
  const stdfs::path self = stdfs::read_symlink("/proc/self/exe");
  const stdfs::path root = self.parent_path();
  UpdatePaths p{root,
                root / "temp/.update",
                root / "temp/.update/build.zip",
                root / "temp/.update/extracted",
                root / "app.exe",
                root / "app.bkup.exe"};
  std::ofstream log(root / "chain.log", std::ios::app);
  const std::string flag = argc > 1 ? argv[1] : "";
  log << self.filename().string() << " " << (flag.empty() ? "-" : flag);
  if (flag.empty() && is_update_pending(p)) {
    log << " relaunch\n";
    // The child appends to the same file, so this line must be flushed first to keep the
    // generations in order.
    log.close();
    return run(self, "-bu");
  }
  if (flag == "-bu") {
    if (power::make_backup_binary(self, p.backup_bin_path)) {
      log << " backup\n";
      log.close();
      return run(p.backup_bin_path, "-up");
    }
    log << " backup-failed\n";
  } else if (flag == "-up") {
    if (apply_application_update(p, nullptr)) {
      log << " applied\n";
      log.close();
      // A null flag ends argv early, so the new generation checks for a pending update again; the
      // chain ends only if it finds none.
      return run(p.bin_path, nullptr);
    }
    log << " apply-failed\n";
  } else {
    (void)common::fs::delete_file(p.backup_bin_path);
    std::ifstream in(self, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    log << " normal " << (bytes.ends_with("NEW-VERSION") ? "new" : "old") << "\n";
  }
  return 0;
}

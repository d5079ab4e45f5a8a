#pragma once
// A device controller (fake_controller.py) on the master end of a fresh pty
// pair; the link opens the slave end. What it read, from its log, and what
// the lab was told of commands that were not sent.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orv_bg::testing {

// One frame the controller read: when (monotonic seconds), to which device,
// its command and message id; a pinch valve's set_position its position.
struct Seen {
  double t;
  int device, command, message_id;
  std::optional<double> position;
};

// A flooding controller's line: its frames written so far, as the message id.
constexpr int kFloodCount = -1;

inline std::vector<Seen> read_log(const std::string& path) {
  std::vector<Seen> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Seen s{};
    if (!(fields >> s.t >> s.device >> s.command >> s.message_id)) continue;
    if (double p; fields >> p) s.position = p;
    out.push_back(s);
  }
  return out;
}

// The unsent commands of one device the lab's reports tell of: one for each
// report, plus the ones it counts. Every text must be such a report.
inline std::size_t reported(const std::vector<std::string>& texts, int device) {
  static const std::regex one(
      R"(device (\d+) (?:command \d+ not sent: [a-z0-9 ]+?|is missing)(?: \((\d+) more before it\))?)");
  static const std::regex more(R"(device (\d+): (\d+) more commands? not sent: [a-z0-9 ]+)");
  std::size_t n = 0;
  for (const auto& t : texts) {
    std::smatch m;
    if (std::regex_match(t, m, one) && std::stoi(m[1]) == device)
      n += 1 + (m[2].matched ? std::stoul(m[2]) : 0);
    else if (std::regex_match(t, m, more) && std::stoi(m[1]) == device)
      n += std::stoul(m[2]);
    else
      EXPECT_TRUE(std::regex_match(t, one) || std::regex_match(t, more)) << t;
  }
  return n;
}

struct Controller {
  std::string slave;
  pid_t pid = -1;
};

// One controller per comma-separated random id, all announcing as `kind` (a
// model code); the first asks for `requested` when given.
inline Controller start_controllers(const std::string& log, const std::string& random_ids, int interval_ms,
                                    const std::string& kind = "TEST", std::optional<int> requested = std::nullopt) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(::grantpt(master), 0);
  EXPECT_EQ(::unlockpt(master), 0);
  termios t{};
  ::tcgetattr(master, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(master, TCSANOW, &t);
  Controller c{::ptsname(master), -1};
  const std::string script = std::string(ORV_TEST_DIR) + "/fake_controller.py";
  const std::string fd = std::to_string(master), rid = random_ids, iv = std::to_string(interval_ms),
                    req = requested ? std::to_string(*requested) : std::string();
  c.pid = ::fork();
  if (c.pid == 0) {
    if (requested)
      ::execlp("python3", "python3", script.c_str(), fd.c_str(), log.c_str(), kind.c_str(), rid.c_str(), iv.c_str(),
               req.c_str(), static_cast<char*>(nullptr));
    else
      ::execlp("python3", "python3", script.c_str(), fd.c_str(), log.c_str(), kind.c_str(), rid.c_str(), iv.c_str(),
               static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(master);
  return c;
}

inline Controller start_controller(const std::string& log, std::uint32_t random_id, int interval_ms,
                                   const std::string& kind = "TEST", std::optional<int> requested = std::nullopt) {
  return start_controllers(log, std::to_string(random_id), interval_ms, kind, requested);
}

// The last controller of the line stops answering anything.
inline void silence_last(const Controller& c) { ::kill(c.pid, SIGUSR1); }

// Every controller of the line writes corrupted frames from now on.
inline void add_noise(const Controller& c) { ::kill(c.pid, SIGUSR2); }

inline void stop_controller(Controller& c) {
  if (c.pid <= 0) return;
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, nullptr, 0);
  c.pid = -1;
}

}  // namespace orv_bg::testing

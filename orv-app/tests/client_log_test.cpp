// Lines that any HTTP client can cause are written through the per-source
// limit, keyed by the client's address: a flood of signed-out logouts from
// four connections writes at most the limit's lines a second, and the lines
// left out are counted in summary lines.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "orv_test/log.hpp"
#include "orv_test/net.hpp"
#include "orv_test/server.hpp"

namespace client_log_test {

namespace {

using Clock = std::chrono::steady_clock;

// Sends one cookieless logout and reads its reply; false when none came.
bool logout(orv_test::Client& c) {
  c.send("POST /api/auth/logout HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  std::string in;
  while (in.find("\"logged out user\"") == std::string::npos) {
    auto more = c.read_n(1, std::chrono::milliseconds(10'000));
    if (more.empty()) return false;
    in += more;
  }
  return true;
}

}  // namespace

TEST(ClientLogLines, SignedOutLogoutsAreLimitedPerAddress) {
  orv_test::Db d;
  auto running = orv_test::serve(d, nullptr);
  ASSERT_TRUE(running);
  orv_test::LogCapture log("app::api::handlers::auth", spdlog::level::err);

  std::atomic<int> sent{0};
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::milliseconds(1500);
  std::vector<std::thread> flooders;
  for (int i = 0; i < 4; ++i)
    flooders.emplace_back([&] {
      orv_test::Client c(running->port());
      while (Clock::now() < end && logout(c)) ++sent;
    });
  for (auto& t : flooders) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // The next window: this one's line says how many were left out before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  orv_test::Client last(running->port());
  ASSERT_TRUE(logout(last));
  ++sent;

  const std::regex summary("error ([0-9]+) similar lines from 127\\.0\\.0\\.1 left out");
  int written = 0, summaries = 0;
  long left_out = 0;
  for (const auto& line : log.lines()) {
    std::smatch m;
    if (std::regex_match(line, m, summary)) {
      ++summaries;
      left_out += std::stol(m[1]);
    } else if (line.rfind("error ", 0) == 0 && line.find("UserSessionNotFound") != std::string::npos) {
      ++written;
    } else {
      ADD_FAILURE() << line;
    }
  }
  ASSERT_GT(sent, 100) << "no flood";
  // 10 lines a second, in windows that start with a line.
  const int windows = static_cast<int>(seconds) + 2;
  EXPECT_LE(written, 10 * windows) << sent << " sent in " << seconds << " s";
  EXPECT_LE(summaries, windows + 1);
  EXPECT_EQ(written + left_out, sent.load());
}

}  // namespace client_log_test

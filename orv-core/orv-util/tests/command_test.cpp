#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "orv_util/command/runner.hpp"

using namespace orv_util::command;
using namespace std::chrono_literals;

namespace {
Invocation inv(std::vector<std::string> argv, const std::string* input = nullptr,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
  Invocation i;
  i.argv = std::move(argv);
  if (input) i.input = *input;
  if (timeout.count() > 0) i.timeout = timeout;
  return i;
}
}  // namespace

TEST(SystemRunner, CapturesOutputsAndStatus) {
  SystemRunner r;
  struct Case {
    std::vector<std::string> argv;
    std::string out, err;
    int code, signal;
  } cases[] = {
      {{"/bin/echo", "a b", "$HOME;`x`"}, "a b $HOME;`x`\n", "", 0, 0},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "out\n", "err\n", 3, 0},
      {{"sh", "-c", "kill -9 $$"}, "", "", 0, 9},
      {{"true"}, "", "", 0, 0},
  };
  for (const auto& c : cases) {
    auto res = r.run(inv(c.argv));
    ASSERT_TRUE(res) << c.argv[0];
    EXPECT_EQ(res->out, c.out);
    EXPECT_EQ(res->err, c.err);
    EXPECT_EQ(res->exit_code, c.code);
    EXPECT_EQ(res->signal, c.signal);
    EXPECT_EQ(res->success(), c.code == 0 && c.signal == 0);
  }
}

TEST(SystemRunner, StandardInput) {
  SystemRunner r;
  // Input larger than a pipe buffer, echoed back.
  std::string big(300000, 'x');
  auto res = r.run(inv({"cat"}, &big));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->out, big);
  // Without input the program reads an empty stream.
  res = r.run(inv({"cat"}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->out, "");
  // A program that never reads its input does not hurt the runner.
  const std::string unread(1 << 20, 'y');
  res = r.run(inv({"true"}, &unread));
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->success());
}

TEST(SystemRunner, StartFailureAndTimeout) {
  SystemRunner r;
  auto res = r.run(inv({"/nonexistent/program"}));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Error::Kind::Start);
  EXPECT_EQ(res.error().os_errno, ENOENT);
  EXPECT_FALSE(r.run(inv({})));

  const auto t0 = std::chrono::steady_clock::now();
  res = r.run(inv({"sleep", "10"}, nullptr, 200ms));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Error::Kind::TimedOut);
  // The child closed its outputs but keeps running.
  res = r.run(inv({"sh", "-c", "exec >/dev/null 2>&1; sleep 10"}, nullptr, 200ms));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Error::Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  res = r.run(inv({"echo", "quick"}, nullptr, 5000ms));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->out, "quick\n");
}

TEST(RecordingRunner, RecordsAndScripts) {
  RecordingRunner r;
  r.push_output("first", 0);
  r.push(orv_util::err(Error{Error::Kind::Start, ENOENT}));
  r.set_handler([](const Invocation& i) -> RunResult {
    Output o;
    o.out = i.argv.back();
    return o;
  });
  EXPECT_EQ(r.run(inv({"a", "1"}))->out, "first");
  const std::string in = "in";
  EXPECT_FALSE(r.run(inv({"b"}, &in)));
  EXPECT_EQ(r.run(inv({"c", "echoed"}))->out, "echoed");
  const std::vector<std::vector<std::string>> want = {{"a", "1"}, {"b"}, {"c", "echoed"}};
  EXPECT_EQ(r.argvs(), want);
  EXPECT_EQ(r.calls()[1].input, "in");
}

// A failed reply write: one line for a real error, none when the client went away.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "orv_test/log.hpp"
#include "orv_app_lib/server/write_fail.hpp"

namespace write_fail_test {

namespace error = boost::asio::error;
using boost::system::error_code;
using orv_app_lib::server::server::fail;

TEST(WriteFail, AnErrorIsLoggedOnceAndANormalCloseNot) {
  struct Case {
    error_code ec;
    bool logged;
  };
  const std::vector<Case> cases{
      {{}, false},
      {error::eof, false},
      {error::connection_reset, false},
      {error::broken_pipe, false},
      {error::connection_aborted, false},
      {error::operation_aborted, false},
      {boost::beast::http::error::end_of_stream, false},
      {boost::beast::error::timeout, true},
      {error::no_buffer_space, true},
      {error::message_size, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    orv_test::LogCapture log("orv_app_lib::server", spdlog::level::info);
    // A peer of its own per case: the rate limit never hides a line.
    const std::string peer = "10.9.8." + std::to_string(++n);
    fail(c.ec, "a reply", peer);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u) << c.ec.message() << ": " << log.text();
    if (c.logged) {
      EXPECT_NE(lines[0].find("a reply to " + peer), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(c.ec.message()), std::string::npos) << lines[0];
    }
  }
}

}  // namespace write_fail_test

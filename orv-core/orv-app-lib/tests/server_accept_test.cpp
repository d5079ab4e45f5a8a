#include <gtest/gtest.h>

#include <cerrno>

#include <boost/asio/error.hpp>

#include "orv_app_lib/server/accept.hpp"

using orv_app_lib::server::accept::out_of_resources;

TEST(AcceptLoop, PausesOnlyWhenResourcesRanOut) {
  const auto sys = [](int e) { return boost::system::error_code(e, boost::system::system_category()); };
  struct Case {
    boost::system::error_code ec;
    bool pause;
  };
  const Case cases[] = {
      {sys(EMFILE), true},
      {sys(ENFILE), true},
      {sys(ENOBUFS), true},
      {sys(ENOMEM), true},
      {boost::asio::error::no_descriptors, true},
      {sys(ECONNABORTED), false},
      {sys(EPERM), false},
      {boost::asio::error::operation_aborted, false},
      {boost::asio::error::eof, false},  // another category
  };
  for (const auto& c : cases) EXPECT_EQ(out_of_resources(c.ec), c.pause) << c.ec.message();
}

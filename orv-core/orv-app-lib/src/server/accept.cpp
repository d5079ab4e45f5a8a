#include "orv_app_lib/server/accept.hpp"

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orv_app_lib::server::accept {

bool out_of_resources(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

boost::asio::awaitable<void> pause_after_error(const boost::system::error_code& ec) {
  if (!out_of_resources(ec)) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kResourceBackoff);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace orv_app_lib::server::accept

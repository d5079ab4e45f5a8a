/*
 * Logs failed socket writes as warnings, after dropping the codes that a peer hanging up or a
 * local shutdown produces in ordinary use.
 */
#include "orv_app_lib/server/write_fail.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "orv_util/log.hpp"

ORV_LOG_TARGET("orv_app_lib::server");

namespace orv_app_lib::server::server {

// operation_aborted is what a pending write gets when this side cancels it or closes the socket,
// so it counts as an ordinary close too.
bool normal_close(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  return ec == error::eof || ec == error::connection_reset || ec == error::broken_pipe ||
         ec == error::connection_aborted || ec == error::not_connected || ec == error::operation_aborted ||
         ec == error::bad_descriptor || ec == boost::beast::http::error::end_of_stream;
}

void fail(const boost::system::error_code& ec, std::string_view what, std::string_view peer) {
  if (!ec || normal_close(ec)) return;
  orv_util::log::from_source(*ORV_LOG, spdlog::level::warn, peer, "Error writing {} to {}: {}", what, peer,
                             ec.message());
}

}  // namespace orv_app_lib::server::server

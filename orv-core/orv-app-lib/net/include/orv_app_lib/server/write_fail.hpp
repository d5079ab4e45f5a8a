#pragma once
// The end of a reply write that did not complete.

#include <string_view>

#include <boost/system/error_code.hpp>

namespace orv_app_lib::server::server {

// The client went away (reset, broken pipe, end of stream), or the server
// closed the stream itself: nothing worth a line.
bool normal_close(const boost::system::error_code& ec);

// Logs a failed write of `what` to `peer` once, through the per-client rate
// limit, unless `ec` is no error or a normal close.
void fail(const boost::system::error_code& ec, std::string_view what, std::string_view peer);

}  // namespace orv_app_lib::server::server

#pragma once
// What an accept loop does after a failed accept.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>

namespace orv_app_lib::server::accept {

inline constexpr std::chrono::milliseconds kResourceBackoff{50};

// The accept failed for want of file descriptors (process or system limit)
// or kernel memory: retrying at once would fail the same way.
bool out_of_resources(const boost::system::error_code& ec);

// Pauses for kResourceBackoff when resources ran out, so the loop does not
// spin while the limit lasts; returns at once after any other error.
boost::asio::awaitable<void> pause_after_error(const boost::system::error_code& ec);

}  // namespace orv_app_lib::server::accept

#pragma once
// Synchronising the clock with a time server: the server sends one Datetime
// as JSON and closes; the controller sends nothing.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_app_lib/system/datetime.hpp"
#include "orv_util/command/runner.hpp"
#include "orv_util/result.hpp"

namespace orv_bg::bg::time_sync {

using orv_app_lib::system::datetime::Datetime;

struct Timeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds read{10000};
};

// Connects to `address` ("host:port"), reads to the end of the stream and
// parses one Datetime. The error is the text to log.
boost::asio::awaitable<orv_util::Result<Datetime, std::string>> ping_time_server(std::string address,
                                                                                 Timeouts timeouts = {});

// What the periodic step works with.
struct Context {
  orv_app_lib::system::datetime::TimeSync* sync = nullptr;
  orv_app_lib::system::datetime::SyncPeriods periods;
  bool rpi = false;
  orv_util::command::CommandRunner* runner = nullptr;
  // The `time_sync_address` of the settings row (none without row or value);
  // the error is its debug form.
  std::function<orv_util::Result<std::optional<std::string>, std::string>()> address;
  // Stores the audit event of a synchronisation; the error is its display text.
  std::function<orv_util::Status<std::string>()> log_synced;
  Timeouts timeouts;
};

enum class Outcome { NotDue, SettingsError, NoAddress, PingFailed, ClockError, Synced, SyncedLogFailed };

// One check: when due and configured, asks the server and records the result.
boost::asio::awaitable<Outcome> step(Context& ctx);

}  // namespace orv_bg::bg::time_sync

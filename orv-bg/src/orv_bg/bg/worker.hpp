#pragma once
// The maintenance worker: the database start hook, stored parameter values
// moved into the in-memory recordables, the recipe monitor, trimming of the
// recordables, clock synchronisation, and the recordable clearing events.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_app_lib/state/state.hpp"
#include "orv_app_lib/system/datetime.hpp"
#include "orv_bg/bg/time_sync.hpp"
#include "orv_events/events.hpp"
#include "orv_util/command/runner.hpp"
#include "orv_util/result.hpp"

namespace orv_bg::bg {

struct WorkerOptions {
  std::chrono::milliseconds stored_period{2000};
  std::chrono::milliseconds monitor_period{1000};
  std::chrono::milliseconds trim_period{30000};
  std::chrono::milliseconds sync_period{60000};
  // The clock synchronisation bookkeeping and the runner of the clock
  // command; the worker makes its own when none is given.
  std::shared_ptr<orv_app_lib::system::datetime::TimeSync> sync;
  std::shared_ptr<orv_util::command::CommandRunner> runner;
  time_sync::Timeouts timeouts;
};

struct Trimmed {
  std::size_t lab = 0;
  std::size_t sim = 0;
};

class BgWorker {
 public:
  explicit BgWorker(orv_app_lib::state::AppState state, WorkerOptions options = {});

  // Runs until Shutdown on the broadcast; subscribes to `tx` at once. The
  // error is "Unable to connect to database!" and the connection error.
  boost::asio::awaitable<orv_util::Status<std::string>> run(orv_events::events::Sender tx);

  // Moves every stored parameter value into its user's recordables.
  void move_stored_params() const;
  // Keeps each list within the configured limits.
  Trimmed trim() const;

 private:
  void move_user_stored_params(const common::types::user::UserId& user,
                               const orv_app_lib::state::UserAppState& user_state) const;
  orv_app_lib::state::AppState state_;
  WorkerOptions options_;
};

}  // namespace orv_bg::bg

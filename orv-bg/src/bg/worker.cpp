/*
 * Runs the periodic upkeep of the service: recorded values move from each user's setup into the
 * recordable stores, the stores are cut to their limits, recipe processes are checked and the
 * clock is synchronised. Requests to clear recordables arrive as broadcast events and are served
 * in between. These jobs are coroutines on one strand, so no two of them run at the same moment.
 * The event loop decides the lifetime: once it ends, on Shutdown or a closed channel, the timed
 * jobs are cancelled and the database is closed.
 */
#include "orv_bg/bg/worker.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/system/system_settings.hpp"
#include "orv_app_lib/db/app_settings.hpp"
#include "orv_app_lib/db/log_event.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_bg/bg/monitor.hpp"
#include "orv_bg/lib/every.hpp"
#include "orv_entity/db.hpp"
#include "orv_events/broadcast_asio.hpp"
#include "orv_util/log.hpp"
#include "orv_util/check.hpp"

ORV_LOG_TARGET("orv_bg::bg");

namespace orv_bg::bg {

namespace asio = boost::asio;
namespace msg = orv_events::events::messages;
using common::types::user::UserId;
using orv_app_lib::state::recordable::Row;
using orv_app_lib::state::recordable::Rows;
using orv_events::events::GlobalEvent;

namespace {

// A starting capacity for the row lists, not a cap: a pass moves whatever is held.
constexpr std::size_t kRowsPerPass = 1000;

// The limit applies to the device and user lists separately. With a limit of 100, 150 device rows
// and 80 user rows, the device list alone is cut.
std::size_t limit_lists(const orv_app_lib::state::recordable::UserRecordableStateInner& store, std::size_t limit) {
  std::size_t dropped = 0;
  if (store.device()->size() > limit) dropped += store.limit_device(limit);
  if (store.user()->size() > limit) dropped += store.limit_user(limit);
  return dropped;
}

}  // namespace

// The sync state and the command runner get defaults here because the sync context later takes
// plain pointers to them and step() dereferences both.
BgWorker::BgWorker(orv_app_lib::state::AppState state, WorkerOptions options)
    : state_(std::move(state)), options_(std::move(options)) {
  if (!options_.sync) options_.sync = std::make_shared<orv_app_lib::system::datetime::TimeSync>();
  if (!options_.runner) options_.runner = std::make_shared<orv_util::command::SystemRunner>();
}

// Moves the values of all users in one go without yielding; the timed job in run() calls the
// per-user method instead, to give way between users.
void BgWorker::move_stored_params() const {
  for (const auto& [user, user_state] : state_.user()) move_user_stored_params(user, user_state);
}

// Drains one user's pending values into rows and inserts them in a single call. Each `stored`
// handle is given up at the end of its block, so the device and user values are not held together,
// nor during the insert.
void BgWorker::move_user_stored_params(const UserId& user, const orv_app_lib::state::UserAppState& user_state) const {
  Rows device_rows, user_rows;
  user_rows.reserve(kRowsPerPass);
  auto setup = user_state.setup();
  {
    auto stored = setup.stored_device_params().write();
    // Room for every row at once: a busy user's pass is not moved as it grows.
    std::size_t rows = 0;
    for (const auto& [id, names] : *stored)
      for (const auto& [name, values] : names) rows += values.size();
    // For example, 1200 pending values reserve 1200 rows, while 300 still reserve 1000.
    device_rows.reserve(std::max(kRowsPerPass, rows));
    for (auto& [id, names] : *stored)
      for (auto& [name, values] : names) {
        for (auto& [ts, value] : values)
          device_rows.push_back(Row{id, name, ts, orv_entity::sorted_json(std::move(value))});
        // Empties the list but keeps its id and name in the map. The values were moved from, so
        // leaving them would insert hollow rows at the next pass.
        values.clear();
      }
  }
  {
    auto stored = setup.stored_user_params().write();
    for (auto& [name, values] : *stored) {
      // User values belong to no device, hence the empty id in their rows.
      for (auto& [ts, value] : values)
        user_rows.push_back(Row{std::nullopt, name, ts, orv_entity::sorted_json(std::move(value))});
      values.clear();
    }
  }
  state_.user_recordables(user).insert(std::move(device_rows), std::move(user_rows));
}

Trimmed BgWorker::trim() const {
  namespace app = common::system::settings::app;
  const auto& limits = state_.settings()->settings.app;
  Trimmed out;
  // The built-in limit applies when the app settings are absent as well as when they leave this
  // one unset.
  const auto lab_limit = static_cast<std::size_t>(limits && limits->lab_recordable_limit ? *limits->lab_recordable_limit
                                                                                         : app::kLabRecordableLimit);
  out.lab = limit_lists(state_.user_recordables(UserId::lab()), lab_limit);
  const auto sim_limit = static_cast<std::size_t>(limits && limits->sim_recordable_limit ? *limits->sim_recordable_limit
                                                                                         : app::kSimRecordableLimit);
  // Each simulation user has the full limit to itself; the count is the sum over them.
  for (const auto& [user, store] : state_.recordables())
    if (!user.is_lab()) out.sim += limit_lists(store.recordables(), sim_limit);
  ORV_LOG->debug("Deleted {} lab recordables and {} sim recordables.", out.lab, out.sim);
  return out;
}

namespace {

using Status = orv_util::Status<std::string>;

// Must list each kind the event loop in run() acts on: the receiver is not woken for others, so a
// new branch there needs its kind added here.
constexpr auto kServed = orv_events::events::kind_bits(
    {GlobalEvent::Kind::ClearDeviceRecordables, GlobalEvent::Kind::ClearUserRecordables, GlobalEvent::Kind::Shutdown});

// The context holds plain pointers into `options`, which must keep its sync state and runner for
// as long as the context is used. The periods are fixed here, whereas the address is looked up
// again at each due ping, so a changed address takes effect without a restart.
time_sync::Context sync_context(const orv_app_lib::state::AppState& state,
                                const common::system::SystemSettings& settings, const WorkerOptions& options) {
  time_sync::Context sync;
  sync.sync = options.sync.get();
  sync.periods = orv_app_lib::system::datetime::SyncPeriods::from(settings);
  sync.rpi = settings.deployment.rpi;
  sync.runner = options.runner.get();
  sync.timeouts = options.timeouts;
  sync.address = [state]() -> orv_util::Result<std::optional<std::string>, std::string> {
    auto conn = orv_entity::DatabaseConnection::connect(state.settings()->database_url());
    if (!conn) return orv_util::err(conn.error().debug());
    auto row = orv_app_lib::db::app_settings::get_app_settings_from_db(*conn);
    // Closed before the result is examined, so the error path releases the connection too.
    conn->close();
    if (!row) return orv_util::err(row.error().debug());
    // No settings row is not an error: the empty address makes the step end with NoAddress.
    if (!*row) return std::optional<std::string>{};
    return (*row)->time_sync_address;
  };
  sync.log_synced = [state]() -> orv_util::Status<std::string> {
    namespace sys = orv_app_lib::db::log_event::system;
    orv_app_lib::handlers::HandlerResponse events;
    events.push_system_log_event({sys::SystemLogEventType::TimeSyncedFromServer, std::nullopt});
    if (auto q = events.queue_log_events(state.audit_queue()); !q) return orv_util::err(q.error().display());
    return orv_util::Ok{};
  };
  return sync;
}

// Clears pending values first, then stored ones. `all` takes precedence over a list of ids; with
// neither given, the pending values stay and the message still goes to the store.
void clear_device_recordables(const orv_app_lib::state::AppState& state, const msg::ClearDeviceRecordableMessage& m) {
  // Values not yet moved would come back at the next pass otherwise.
  if (m.message.all.value_or(false)) {
    state.setup(m.user_id).stored_device_params().clear();
  } else if (m.message.ids) {
    for (auto id : *m.message.ids) state.clear_stored_device_params(m.user_id, id);
  }
  auto n = state.clear_stored_device_recordables(m.user_id, m.message);
  if (n)
    ORV_LOG->debug("Deleted {} device recordables for user_id: {}", *n, m.user_id.debug());
  else
    ORV_LOG->error("Error deleting device recordables for user_id: {}, {}", m.user_id.debug(), n.error().debug());
}

// Pending values go first here as well, or the next pass would move them into the store just
// cleared. An absent `all` counts as false.
void clear_user_recordables(const orv_app_lib::state::AppState& state, const msg::ClearUserRecordableMessage& u) {
  const bool all = u.all.value_or(false);
  state.setup(u.user_id).clear_stored_user_params(all, u.params);
  auto n = state.clear_stored_user_recordables(u.user_id, all, u.params);
  if (n)
    ORV_LOG->debug("Deleted {} user recordables for user_id: {}", *n, u.user_id.debug());
  else
    ORV_LOG->error("Error deleting user recordables for user_id: {}, {}", u.user_id.debug(), n.error().debug());
}

// One check of the recipe processes; its audit events go to the audit
// queue, which waits for the database when it cannot be written.
void monitor_recipes(const orv_app_lib::state::AppState& state, monitor::ProcessInformation& info) {
  orv_app_lib::handlers::HandlerResponse events;
  std::unique_lock lock(info.lock());
  auto r = monitor::monitor_recipe(state, info, events);
  // The lock covers the check alone and is released before the audit events are handed on.
  lock.unlock();
  if (!r) ORV_LOG->error("Error monitor_recipe: {}", r.error().debug());
  // Runs after a failed check too, so run ends noted before the error still reach the audit queue.
  events.record_log_events(state.audit_queue(), "monitor_recipe");
}

}  // namespace

// Returns early just when the database cannot be opened; otherwise it stays suspended until the
// event loop ends and the start hook is done.
asio::awaitable<Status> BgWorker::run(orv_events::events::Sender tx) {
  ORV_LOG->info("BgWorker worker starting...");
  // Subscribing comes before the database work so that events published during start-up wait in
  // the receiver.
  auto rx = tx.subscribe();
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const auto settings = state_.settings();
  auto db = orv_entity::DatabaseConnection::connect(settings->database_url());
  if (!db) co_return Status(orv_util::err("Unable to connect to database! " + db.error().debug()));
  // The start hook runs off the loop; the database stays open until it is done.
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Room for one entry lets the hook report completion before anyone is receiving; try_send would
  // otherwise fail and the wait at the end would not finish.
  auto hook_done = std::make_shared<Done>(strand, 1);
  // Posted to the executor beneath the strand, so a slow hook does not hold up the jobs on the
  // strand.
  asio::post(strand.get_inner_executor(),
             [hook = *db, hook_done, file = settings->local_root() / orv_app_lib::db::user::kReservedPasswordFile] {
               orv_app_lib::db::on_start(hook, file);
               (void)hook_done->try_send(boost::system::error_code{});
             });
  auto sync = sync_context(state_, *settings, options_);
  auto info = std::make_shared<monitor::ProcessInformation>();
  // Woken only for the kinds it serves; publishers that can wait are paced by it.
  rx.serve(kServed);

  // The events and each timed task are coroutines on one strand: the strand
  // takes them in turn, and Shutdown, ending the first, cancels the others.
  const auto events = [&, this]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await orv_events::broadcast::async_recv(rx, asio::use_awaitable);
      if (r.status == orv_events::broadcast::RecvStatus::Closed) co_return;
      if (r.status == orv_events::broadcast::RecvStatus::Lagged) {
        // The missed events are gone; the loop logs how many and carries on with the next one.
        orv_util::log::from_source(*ORV_LOG, spdlog::level::err, "event bus receiver of the maintenance worker",
                                   "Error Lagged({})", r.missed);
        continue;
      }
      if (r.status != orv_events::broadcast::RecvStatus::Ok) continue;
      const auto& ev = *r.value;
      if (ev.kind() == GlobalEvent::Kind::Shutdown) {
        state_.shutdown();
        ORV_LOG->info("BgWorker worker shutting down...");
        co_return;
      }
      if (const auto* m = ev.get<msg::ClearDeviceRecordableMessage>())
        clear_device_recordables(state_, *m);
      else if (const auto* u = ev.get<msg::ClearUserRecordableMessage>())
        clear_user_recordables(state_, *u);
    }
  };
  using Due = std::chrono::steady_clock::time_point;
  // The jobs are named variables because a lambda coroutine reads its captures through the lambda
  // object, which has to outlive it. They live in this coroutine's frame, which waits for them
  // below.
  const auto stored = [&, this](Due) -> asio::awaitable<void> {
    // One user at a time: the events get their turn in between.
    for (const auto& [user, user_state] : state_.user()) {
      move_user_stored_params(user, user_state);
      // Goes to the back of the strand's queue, so a waiting clear request can run before the next
      // user's values are moved.
      co_await asio::post(strand, asio::use_awaitable);
    }
  };
  const auto monitor = [&, this](Due) -> asio::awaitable<void> {
    // Has no suspension point, so the check runs to its end before another job gets the strand.
    monitor_recipes(state_, *info);
    co_return;
  };
  const auto trimming = [this](Due) -> asio::awaitable<void> {
    (void)trim();
    co_return;
  };
  // The outcome can be dropped since step() logs its own errors.
  const auto syncing = [&](Due) -> asio::awaitable<void> { (void)co_await time_sync::step(sync); };

  using namespace asio::experimental::awaitable_operators;
  // Awaited rather than detached: the jobs refer to locals of this coroutine, such as `rx`, `sync`
  // and `info`.
  co_await asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        co_await (events() || lib::every(options_.stored_period, stored) ||
                  lib::every(options_.monitor_period, monitor) || lib::every(options_.trim_period, trimming) ||
                  lib::every(options_.sync_period, syncing));
      },
      asio::use_awaitable);
  (void)co_await hook_done->async_receive(asio::as_tuple(asio::use_awaitable));
  // Closed after the hook's signal, even when Shutdown came while the hook was still working with
  // its handle.
  db->close();
  co_return Status(orv_util::Ok{});
}

}  // namespace orv_bg::bg

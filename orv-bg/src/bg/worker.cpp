#include "orv_bg/bg/worker.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <random>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/system/system_settings.hpp"
#include "orv_app_lib/db/app_settings.hpp"
#include "orv_app_lib/db/log_event.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_bg/bg/monitor.hpp"
#include "orv_bg/lib/event_queue.hpp"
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

constexpr std::size_t kRowsPerPass = 1000;

// Broadcast items as the loop sees them: an event, or the number missed.
using Item = std::variant<std::shared_ptr<const GlobalEvent>, std::uint64_t>;

std::size_t limit_lists(const orv_app_lib::state::recordable::UserRecordableStateInner& store, std::size_t limit) {
  std::size_t dropped = 0;
  if (store.device()->size() > limit) dropped += store.limit_device(limit);
  if (store.user()->size() > limit) dropped += store.limit_user(limit);
  return dropped;
}

}  // namespace

BgWorker::BgWorker(orv_app_lib::state::AppState state, WorkerOptions options)
    : state_(std::move(state)), options_(std::move(options)) {
  if (!options_.sync) options_.sync = std::make_shared<orv_app_lib::system::datetime::TimeSync>();
  if (!options_.runner) options_.runner = std::make_shared<orv_util::command::SystemRunner>();
}

void BgWorker::move_stored_params() const {
  for (const auto& [user, user_state] : state_.user()) move_user_stored_params(user, user_state);
}

void BgWorker::move_user_stored_params(const UserId& user, const orv_app_lib::state::UserAppState& user_state) const {
  Rows device_rows, user_rows;
  device_rows.reserve(kRowsPerPass);
  user_rows.reserve(kRowsPerPass);
  auto setup = user_state.setup();
  {
    auto stored = setup.stored_device_params().write();
    for (auto& [id, names] : *stored)
      for (auto& [name, values] : names) {
        for (auto& [ts, value] : values)
          device_rows.push_back(Row{id, name, ts, orv_entity::sorted_json(std::move(value))});
        values.clear();
      }
  }
  {
    auto stored = setup.stored_user_params().write();
    for (auto& [name, values] : *stored) {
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
  const auto lab_limit = static_cast<std::size_t>(limits && limits->lab_recordable_limit ? *limits->lab_recordable_limit
                                                                                         : app::kLabRecordableLimit);
  out.lab = limit_lists(state_.user_recordables(UserId::lab()), lab_limit);
  const auto sim_limit = static_cast<std::size_t>(limits && limits->sim_recordable_limit ? *limits->sim_recordable_limit
                                                                                         : app::kSimRecordableLimit);
  for (const auto& [user, store] : state_.recordables())
    if (!user.is_lab()) out.sim += limit_lists(store.recordables(), sim_limit);
  ORV_LOG->debug("Deleted {} lab recordables and {} sim recordables.", out.lab, out.sim);
  return out;
}

namespace {

using Status = orv_util::Status<std::string>;
using Clock = std::chrono::steady_clock;
using Queue = lib::EventQueue<Item>;

// The loop's five sources, in the order in which they are tried.
enum class Source : std::size_t { Events, StoredParams, Monitor, Trim, TimeSync };
constexpr std::size_t kSources = 5;
constexpr std::size_t kTimed = kSources - 1;

// When each timed source is next due, and which ready source a pass serves.
class Schedule {
 public:
  Schedule(const WorkerOptions& o, Clock::time_point start)
      : periods_{o.stored_period, o.monitor_period, o.trim_period, o.sync_period}, pick_(std::random_device{}()) {
    due_.fill(start);  // every timer's first tick is due at once
  }

  // The source this pass serves, a chosen timer moved on by one period (so a
  // timer that fell behind catches up tick by tick); none when nothing is
  // ready. The sources are tried from a random one on, with wrap-around: with
  // a fixed first source, one that stays ready (a stream of events, a timer
  // catching up) would always be served before the others.
  std::optional<Source> next(bool events_ready, Clock::time_point now) {
    std::array<bool, kSources> ready{events_ready};
    for (std::size_t t = 0; t < kTimed; ++t) ready[t + 1] = due_[t] <= now;
    const std::size_t first = pick_() % kSources;
    for (std::size_t i = 0; i < kSources; ++i) {
      const std::size_t k = (first + i) % kSources;
      if (!ready[k]) continue;
      if (k > 0) due_[k - 1] += periods_[k - 1];
      return static_cast<Source>(k);
    }
    return std::nullopt;
  }

  Clock::time_point earliest_due() const { return *std::min_element(due_.begin(), due_.end()); }

 private:
  std::array<std::chrono::milliseconds, kTimed> periods_;
  std::array<Clock::time_point, kTimed> due_;
  std::mt19937 pick_;
};

constexpr auto kServed = orv_events::events::kind_bits(
    {GlobalEvent::Kind::ClearDeviceRecordables, GlobalEvent::Kind::ClearUserRecordables, GlobalEvent::Kind::Shutdown});

// The kinds the loop serves reach it through a queue; the pump ends on
// Shutdown. The pump is woken for those kinds only, and paces the publishers
// that can wait.
std::shared_ptr<Queue> start_event_queue(Queue::Strand strand, orv_events::events::Receiver rx) {
  rx.wake_for(kServed);
  rx.pace_publishers(true);
  return Queue::start(
      std::move(strand), std::move(rx),
      [](const orv_events::events::RecvResult& r) -> Queue::Taken {
        switch (r.status) {
          case orv_events::broadcast::RecvStatus::Closed: return {std::nullopt, true};
          case orv_events::broadcast::RecvStatus::Lagged: return {Item(r.missed), false};
          case orv_events::broadcast::RecvStatus::Ok:
            if ((orv_events::events::kind_bits({r.value->kind()}) & kServed) == 0) return {};
            return {Item(r.value), r.value->kind() == GlobalEvent::Kind::Shutdown};
          default: return {};
        }
      },
      orv_util::LogEscaped(ORV_LOG, "BgWorker"));
}

time_sync::Context sync_context(const orv_app_lib::state::AppState& state,
                                const common::system::SystemSettings& settings, const WorkerOptions& options,
                                const orv_entity::DatabaseConnection& db) {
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
    conn->close();
    if (!row) return orv_util::err(row.error().debug());
    if (!*row) return std::optional<std::string>{};
    return (*row)->time_sync_address;
  };
  sync.log_synced = [conn = db]() -> orv_util::Status<std::string> {
    namespace sys = orv_app_lib::db::log_event::system;
    auto r = sys::SystemLogEvent{sys::SystemLogEventType::TimeSyncedFromServer, std::nullopt}.log(conn);
    if (!r) return orv_util::err(r.error().message());
    return orv_util::Ok{};
  };
  return sync;
}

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

void clear_user_recordables(const orv_app_lib::state::AppState& state, const msg::ClearUserRecordableMessage& u) {
  const bool all = u.all.value_or(false);
  state.setup(u.user_id).clear_stored_user_params(all, u.params);
  auto n = state.clear_stored_user_recordables(u.user_id, all, u.params);
  if (n)
    ORV_LOG->debug("Deleted {} user recordables for user_id: {}", *n, u.user_id.debug());
  else
    ORV_LOG->error("Error deleting user recordables for user_id: {}, {}", u.user_id.debug(), n.error().debug());
}

// One check of the recipe processes; its audit events are saved off the loop.
void monitor_recipes(const orv_app_lib::state::AppState& state, monitor::ProcessInformation& info,
                     const Queue::Strand& strand, const orv_entity::DatabaseConnection& db) {
  orv_app_lib::handlers::HandlerResponse events;
  std::unique_lock lock(info.lock());
  auto r = monitor::monitor_recipe(state, info, events);
  lock.unlock();
  if (!r) {
    ORV_LOG->error("Error monitor_recipe: {}", r.error().debug());
    return;
  }
  asio::post(strand.get_inner_executor(), [events = std::move(events), conn = db]() mutable {
    if (auto s = events.save_log_events(conn); !s) ORV_LOG->error("Error monitor_recipe: {}", s.error().debug());
  });
}

}  // namespace

asio::awaitable<Status> BgWorker::run(orv_events::events::Sender tx) {
  ORV_LOG->info("BgWorker worker starting...");
  auto rx = tx.subscribe();
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const auto settings = state_.settings();
  auto db = orv_entity::DatabaseConnection::connect(settings->database_url());
  if (!db) co_return Status(orv_util::err("Unable to connect to database! " + db.error().debug()));
  asio::post(strand.get_inner_executor(),
             [hook = *db, file = settings->local_root() / orv_app_lib::db::user::kReservedPasswordFile] {
               orv_app_lib::db::on_start(hook, file);
             });
  auto queue = start_event_queue(strand, std::move(rx));
  auto sync = sync_context(state_, *settings, options_, *db);
  auto info = std::make_shared<monitor::ProcessInformation>();

  // The loop runs on the queue's strand, so it and the pump never run at once.
  co_return co_await asio::co_spawn(
      strand,
      [&, this]() -> asio::awaitable<Status> {
        Schedule schedule(options_, Clock::now());
        for (;;) {
          const auto source = schedule.next(!queue->empty(), Clock::now());
          if (!source) {
            co_await queue->wait_until(schedule.earliest_due());
            continue;
          }
          switch (*source) {
            case Source::Events: {
              auto item = queue->pop();
              if (const auto* missed = std::get_if<std::uint64_t>(&item)) {
                orv_util::log::from_source(*ORV_LOG, spdlog::level::err, "event bus receiver of the maintenance worker",
                                           "Error Lagged({})", *missed);
                break;
              }
              const auto& ev = *std::get<0>(item);
              if (ev.kind() == GlobalEvent::Kind::Shutdown) {
                state_.shutdown();
                ORV_LOG->info("BgWorker worker shutting down...");
                db->close();
                co_return Status(orv_util::Ok{});
              }
              if (const auto* m = ev.get<msg::ClearDeviceRecordableMessage>())
                clear_device_recordables(state_, *m);
              else if (const auto* u = ev.get<msg::ClearUserRecordableMessage>())
                clear_user_recordables(state_, *u);
              break;
            }
            case Source::StoredParams:
              // One user at a time: the events pump gets its turn in between.
              for (const auto& [user, user_state] : state_.user()) {
                move_user_stored_params(user, user_state);
                co_await asio::post(strand, asio::use_awaitable);
              }
              break;
            case Source::Monitor: monitor_recipes(state_, *info, strand, *db); break;
            case Source::Trim: (void)trim(); break;
            case Source::TimeSync: (void)co_await time_sync::step(sync); break;
          }
        }
      },
      asio::use_awaitable);
}

}  // namespace orv_bg::bg

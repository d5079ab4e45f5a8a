#include "orv_bg/bg/worker.hpp"

#include <algorithm>
#include <array>
#include <mutex>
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

namespace orv_bg::bg {

namespace asio = boost::asio;
namespace msg = orv_events::events::messages;
using common::types::user::UserId;
using orv_app_lib::state::recordable::Row;
using orv_app_lib::state::recordable::Rows;
using orv_events::events::GlobalEvent;

namespace {

auto& log() {
  static auto l = orv_util::log::logger("orv_bg::bg");
  return l;
}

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
  for (const auto& [user, user_state] : state_.user()) {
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
}

Trimmed BgWorker::trim() const {
  namespace app = common::system::settings::app;
  const auto& limits = state_.settings()->settings.app;
  Trimmed out;
  const auto lab_limit = static_cast<std::size_t>(
      limits && limits->lab_recordable_limit ? *limits->lab_recordable_limit : app::kLabRecordableLimit);
  out.lab = limit_lists(state_.user_recordables(UserId::lab()), lab_limit);
  const auto sim_limit = static_cast<std::size_t>(
      limits && limits->sim_recordable_limit ? *limits->sim_recordable_limit : app::kSimRecordableLimit);
  for (const auto& [user, store] : state_.recordables())
    if (!user.is_lab()) out.sim += limit_lists(store.recordables(), sim_limit);
  log()->debug("Deleted {} lab recordables and {} sim recordables.", out.lab, out.sim);
  return out;
}

asio::awaitable<orv_util::Status<std::string>> BgWorker::run(orv_events::events::Sender tx) {
  using Status = orv_util::Status<std::string>;
  log()->info("BgWorker worker starting...");
  auto rx = tx.subscribe();
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto info = std::make_shared<monitor::ProcessInformation>();
  const auto settings = state_.settings();
  const auto url = settings->database_url();

  auto db = orv_entity::DatabaseConnection::connect(url);
  if (!db) co_return Status(orv_util::err("Unable to connect to database! " + db.error().debug()));
  asio::post(strand.get_inner_executor(),
             [hook = *db, file = settings->local_root() / orv_app_lib::db::user::kReservedPasswordFile] {
               orv_app_lib::db::on_start(hook, file);
             });

  // Broadcast items reach the loop through a queue; the pump ends on Shutdown.
  using Queue = lib::EventQueue<Item>;
  auto queue = Queue::start(
      strand, std::move(rx),
      [](const orv_events::events::RecvResult& r) -> Queue::Taken {
        switch (r.status) {
          case orv_events::broadcast::RecvStatus::Closed: return {std::nullopt, true};
          case orv_events::broadcast::RecvStatus::Lagged: return {Item(r.missed), false};
          case orv_events::broadcast::RecvStatus::Ok:
            return {Item(r.value), r.value->kind() == GlobalEvent::Kind::Shutdown};
          default: return {};
        }
      },
      orv_util::LogEscaped(log(), "BgWorker"));

  time_sync::Context sync;
  sync.sync = options_.sync.get();
  sync.periods = orv_app_lib::system::datetime::SyncPeriods::from(*settings);
  sync.rpi = settings->deployment.rpi;
  sync.runner = options_.runner.get();
  sync.timeouts = options_.timeouts;
  sync.address = [state = state_]() -> orv_util::Result<std::optional<std::string>, std::string> {
    auto conn = orv_entity::DatabaseConnection::connect(state.settings()->database_url());
    if (!conn) return orv_util::err(conn.error().debug());
    auto row = orv_app_lib::db::app_settings::get_app_settings_from_db(*conn);
    conn->close();
    if (!row) return orv_util::err(row.error().debug());
    if (!*row) return std::optional<std::string>{};
    return (*row)->time_sync_address;
  };
  sync.log_synced = [conn = *db]() -> orv_util::Status<std::string> {
    namespace sys = orv_app_lib::db::log_event::system;
    auto r = sys::SystemLogEvent{sys::SystemLogEventType::TimeSyncedFromServer, std::nullopt}.log(conn);
    if (!r) return orv_util::err(r.error().message());
    return orv_util::Ok{};
  };

  // The loop runs on the queue's strand, so it and the pump never run at once.
  co_return co_await asio::co_spawn(
      strand,
      [&, this]() -> asio::awaitable<Status> {
        using clock = std::chrono::steady_clock;
        const std::array<std::chrono::milliseconds, 4> periods{options_.stored_period, options_.monitor_period,
                                                               options_.trim_period, options_.sync_period};
        std::array<clock::time_point, 4> due;
        due.fill(clock::now());
        std::mt19937 pick(std::random_device{}());

        for (;;) {
          const auto now = clock::now();
          std::array<bool, 5> ready{!queue->empty(), due[0] <= now, due[1] <= now, due[2] <= now, due[3] <= now};
          int chosen = -1;
          const int start = static_cast<int>(pick() % ready.size());
          for (int i = 0; i < 5 && chosen < 0; ++i)
            if (ready[static_cast<std::size_t>((start + i) % 5)]) chosen = (start + i) % 5;
          if (chosen < 0) {
            co_await queue->wait_until(*std::min_element(due.begin(), due.end()));
            continue;
          }
          if (chosen > 0) due[static_cast<std::size_t>(chosen - 1)] += periods[static_cast<std::size_t>(chosen - 1)];
          switch (chosen) {
            case 0: {
              auto item = queue->pop();
              if (const auto* missed = std::get_if<std::uint64_t>(&item)) {
                log()->error("Error Lagged({})", *missed);
                break;
              }
              const auto& ev = *std::get<0>(item);
              if (ev.kind() == GlobalEvent::Kind::Shutdown) {
                state_.shutdown();
                log()->info("BgWorker worker shutting down...");
                db->close();
                co_return Status(orv_util::Ok{});
              }
              if (const auto* m = ev.get<msg::ClearDeviceRecordableMessage>()) {
                // Values not yet moved would come back at the next pass otherwise.
                if (m->message.all.value_or(false)) {
                  state_.setup(m->user_id).stored_device_params().clear();
                } else if (m->message.ids) {
                  for (auto id : *m->message.ids) state_.clear_stored_device_params(m->user_id, id);
                }
                auto n = state_.clear_stored_device_recordables(m->user_id, m->message);
                if (n)
                  log()->debug("Deleted {} device recordables for user_id: {}", *n, m->user_id.debug());
                else
                  log()->error("Error deleting device recordables for user_id: {}, {}", m->user_id.debug(),
                               n.error().debug());
              } else if (const auto* u = ev.get<msg::ClearUserRecordableMessage>()) {
                const bool all = u->all.value_or(false);
                state_.setup(u->user_id).clear_stored_user_params(all, u->params);
                auto n = state_.clear_stored_user_recordables(u->user_id, all, u->params);
                if (n)
                  log()->debug("Deleted {} user recordables for user_id: {}", *n, u->user_id.debug());
                else
                  log()->error("Error deleting user recordables for user_id: {}, {}", u->user_id.debug(),
                               n.error().debug());
              }
              break;
            }
            case 1: move_stored_params(); break;
            case 2: {
              orv_app_lib::handlers::HandlerResponse events;
              std::unique_lock lock(info->lock());
              auto r = monitor::monitor_recipe(state_, *info, events);
              lock.unlock();
              if (!r) {
                log()->error("Error monitor_recipe: {}", r.error().debug());
                break;
              }
              asio::post(strand.get_inner_executor(), [events = std::move(events), conn = *db]() mutable {
                if (auto s = events.save_log_events(conn); !s)
                  log()->error("Error monitor_recipe: {}", s.error().debug());
              });
              break;
            }
            case 3: (void)trim(); break;
            case 4: (void)co_await time_sync::step(sync); break;
            default: break;
          }
        }
      },
      asio::use_awaitable);
}

}  // namespace orv_bg::bg

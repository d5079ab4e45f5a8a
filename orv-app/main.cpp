#include <malloc.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "common/fs/beneath.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app/entry.hpp"
#include "orv_app/manager.hpp"
#include "orv_app/services.hpp"
#include "orv_app_lib/jobs/queue.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_app_lib/system/status.hpp"
#include "orv_events/events.hpp"
#include "orv_util/log.hpp"

ORV_LOG_TARGET("app");

namespace {

[[noreturn]] void finish(int status) {
  spdlog::default_logger()->flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

// Runs the queued jobs for at most `bound`, without waiting on a job that
// overruns it.
void drain_for(std::shared_ptr<orv_app_lib::jobs::QueueSet> queues, std::chrono::milliseconds bound) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([queues, bound, done] {
    queues->drain(bound);
    done->set_value();
  }).detach();
  (void)finished.wait_for(bound + std::chrono::milliseconds(100));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orv_app;
  // Before anything else: a stop signal from here on ends the start as
  // cleanly as it ends a running server.
  manager::StopSignals signals;
#if defined(__GLIBC__)
  // Blocks from 128 KiB (request bodies, large replies) are mapped on their
  // own and go back to the system when freed. Left to itself the allocator
  // raises that threshold to the largest block freed so far, and then keeps
  // freed bodies in the arenas of the threads that held them: resident size
  // passes the total held in bodies.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  std::error_code ec;
  entry::load_dotenv(std::filesystem::current_path(ec));
  orv_util::log::init_console();
  const auto stopped = [&signals] { return signals.requested(); };
  // Between the steps of the start: a signal that came ends it here.
  const auto end_if_stopped = [&] {
    if (!stopped()) return;
    ORV_LOG->info("ctrl-c received...");
    ORV_LOG->info("Exiting manager thread...");
    finish(0);
  };
  // A start that cannot serve ends with one line on standard error.
  const auto cannot_serve = [&](const std::string& line) {
    end_if_stopped();
    std::fprintf(stderr, "%s\n", line.c_str());
    finish(1);
  };

  auto settings = common::system::SystemSettings::read_or_create_default();
  if (!settings) cannot_serve("Cannot read or create settings.toml: " + settings.error().text());
  end_if_stopped();
  // One server per application root, taken before the relaunch decision
  // and before any service binds.
  if (std::string why; !entry::lock_application_root(*settings, std::chrono::seconds(10), why, stopped))
    cannot_serve(why);
  end_if_stopped();
  std::vector<std::string> args(argv, argv + argc);
  auto launch = entry::on_launch(*settings, args, stopped);
  if (!launch) cannot_serve(launch.error());
  end_if_stopped();
  if (auto target = *launch) entry::restart(target->path, target->arg);
  // What the last run could not store is stored before anything serves;
  // then the journal's room is reserved for this run.
  if (auto kept = entry::store_kept_events(*settings); !kept) cannot_serve(kept.error());
  end_if_stopped();
  services::Shared shared;
  shared.queues = std::make_shared<orv_app_lib::jobs::QueueSet>();
  const auto journal = settings->local_root() / orv_app_lib::jobs::kJournalFile;
  if (auto reserved = shared.queues->backlog()->keep_in(journal); !reserved) cannot_serve(reserved.error());
  shared.state = std::make_shared<orv_app_lib::state::AppState>(4096, *settings);
  shared.state->set_audit_queue(services::audit_queue(shared));
  entry::end_left_over_runs(*settings, shared.state->audit_queue());

  // The folders whose files the routes reach, taken before any recipe runs.
  for (const auto& root : {settings->local_lib_path(), settings->local_logs_path(), settings->temp_path(),
                           settings->static_root() / "spa"})
    (void)common::fs::beneath::real_root(root);

  const auto build = entry::load_build_info();
  shared.state->status()->assign_build_info({build.version, build.git_version});
  shared.sessions = services::sessions(*settings);
  auto channels = shared.state->channels();
  end_if_stopped();

  // The first stop signal begins the stop: no recipe process starts from
  // then on. A second one ends every recipe process group at once, runs the
  // audit events already queued for at most 1 s and ends the server with 1.
  signals.on_stop([state = shared.state] { state->begin_stop(); },
                  [state = shared.state, queues = shared.queues] {
                    ORV_LOG->info("Stopping at once...");
                    state->shutdown();
                    drain_for(queues, std::chrono::seconds(1));
                    finish(1);
                  });
  manager::Services threads;
  threads.hal = [shared] { return services::device_service(shared); };
  threads.server = [s = *settings, shared](manager::ServerShutdownHandle h) {
    return services::http_server(s, std::move(h), {}, shared);
  };
  threads.ws = [s = *settings, shared](manager::ServerShutdownHandle h) {
    return services::ws_server(s, std::move(h), shared);
  };
  auto data = manager::launch(threads);
  auto outcome = manager::run(data, channels.clone(), &signals);
  // Every user's recipe process ends with the server, whether or not the
  // maintenance worker got to its own shutdown.
  shared.state->shutdown();
  // The servers' queues have stopped; what the others still hold runs now.
  drain_for(shared.queues, std::chrono::seconds(3));
  const auto& backlog = shared.queues->backlog();
  if (const size_t kept = backlog->kept(); kept > 0)
    ORV_LOG->warn("{} audit events wait in {} for the next start", kept, journal.string());
  const size_t unstored = backlog->unstored();
  if (unstored > 0) ORV_LOG->error("{} audit events could not be stored before the stop", unstored);
  if (outcome == manager::Outcome::Failed) finish(1);
  if (outcome == manager::Outcome::Restart) {
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      std::fprintf(stderr, "Failed to get current executable path\n");
      finish(1);
    }
    entry::restart(exe, std::nullopt);
  }
  finish(unstored > 0 ? 1 : 0);
}

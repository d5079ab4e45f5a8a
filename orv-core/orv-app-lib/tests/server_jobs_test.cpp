// Audit events queued through a request are written by the job workers, and
// the queues are drained when the server stops.
#include <cstdlib>

#include <gtest/gtest.h>

#include "orv_test/db.hpp"
#include "orv_app_lib/db/jobs.hpp"
#include "orv_app_lib/db/log_event.hpp"
#include "orv_app_lib/jobs/queue.hpp"
#include "orv_app_lib/server/server.hpp"
#include "orv_app_lib/web/request/db.hpp"
#include "orv_app_lib/web/request/jobs.hpp"
#include "orv_app_lib/web/request/render.hpp"

namespace server_jobs_test {

using namespace orv_app_lib;

TEST(ServerJobs, QueuedAuditEventsAreWrittenByStop) {
  orv_test::Db d;
  server::server::ServerSettings s;
  // Port 0 lets the system pick a free port, so parallel runs don't collide; the client asks
  // `running->port()` for the real one.
  s.port = 0;
  s.database_url = "sqlite:///" + d.path.string();
  server::server::Server srv;
  srv.register_state(nullptr)
      .register_settings(s)
      .register_jobs(jobs::configure)
      .register_service([](orv_app_lib::server::router::Scope& root) {
        // The handler answers with an error when the request has no pool or no queue, which the
        // client then sees as a failed call.
        root.post("/event", [](web::Request& r) -> web::HandlerResult {
          auto pool = web::request::db::db(r);
          if (!pool) return orv_util::err(pool.error());
          auto q = web::request::jobs::queue_handle(r);
          if (!q) return orv_util::err(error::Error::generic("no queue"));
          db::log_event::LogEvent ev{db::log_event::system::SystemLogEvent{
              db::log_event::system::SystemLogEventType::RecipeCompleted, std::nullopt}};
          // The pushes only queue the events, so the 200 reply says nothing about rows being
          // written yet.
          for (int i = 0; i < 25; ++i) (*q)->push(std::string(jobs::kLogEventJob), ev.to_payload());
          return web::request::render::json(r, web::success_message("queued"), 200);
        });
      });
  auto running = srv.start();
  ASSERT_TRUE(running) << running.error().debug();
  // The client is a separate process; its assert turns any status but 200 into a non-zero exit
  // code, which `std::system` returns.
  std::string cmd = "python3 -c \"import http.client as h; c=h.HTTPConnection('127.0.0.1'," +
                    std::to_string(running->port()) +
                    "); c.request('POST','/event',body=b''); "
                    "r=c.getresponse(); assert r.status==200, r.status\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Stopping has to come before the count, since it drains the queue; counting earlier could find
  // fewer than 25 rows.
  running->stop();
  // One row of three columns: 25 events, a lowest kind of 1, and 1 for a null `user_id`, from the
  // event's `nullopt`.
  EXPECT_EQ(d.sql("SELECT count(*), min(kind), max(user_id IS NULL) FROM log_event"), "25|1|1\n");
}

}  // namespace server_jobs_test

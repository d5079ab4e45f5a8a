// 200 WebSocket clients in 100 rooms, 20 simulated devices per room's user,
// live pushes every 100 ms: server CPU (share of one core) and the p99
// deviation of the push interval seen by the clients (Node.js `ws`).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/server/session.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_app_lib/web/auth.hpp"
#include "orv_db/bootstrap.hpp"
#include "orv_entity/db.hpp"
#include "orv_ws/server.hpp"
#include "bench_proc.hpp"

namespace {

using common::types::user::UserId;
namespace session = orv_app_lib::server::session;

constexpr int kRooms = 100;
constexpr int kClientsPerRoom = 2;
constexpr int kDevices = 20;

using bench_proc::cpu_seconds;
using bench_proc::sh;

void BM_WsRooms(benchmark::State& st) {
  spdlog::set_level(spdlog::level::off);
  // The process id keeps the folders of runs going on at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / ("bench-ws-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto db_path = dir / "app.db";
  if (!orv_db::create_or_migrate(db_path)) {
    st.SkipWithError("database");
    return;
  }
  {
    // Ids 1 to 100 have to match the UserId values, cookies and client entries made further down.
    // The block drops this connection before the server is given the same file.
    auto db = orv_entity::DatabaseConnection::connect(db_path.string());
    for (int i = 1; i <= kRooms; ++i)
      (void)db->execute("INSERT INTO user (id, username, password_hash, role, locked) VALUES (" + std::to_string(i) +
                        ", 'u" + std::to_string(i) + "', 'x', 1, 0)");
  }
  orv_app_lib::state::AppState state(4096, common::system::SystemSettings::default_settings());
  const char* kinds[] = {"temperature_probe", "ph_probe", "balance", "pressure_transducer", "mass_flow_meter"};
  int added = 0;
  // Each user gets four devices of each of the five kinds, as d runs from 0 to 19 and d % 5 picks
  // the kind. Every successful add counts 1, so the total must be 100 * 20 = 2000; anything less
  // would measure a lighter load than stated.
  for (int u = 1; u <= kRooms; ++u)
    for (int d = 0; d < kDevices; ++d)
      added += state.setup(UserId::user(u)).add_sim_device(kinds[d % 5], UserId::user(u), true).has_value();
  if (added != kRooms * kDevices) {
    st.SkipWithError("devices");
    return;
  }

  // Shared with the server through its settings, so the cookies signed below are checked with the
  // same random key.
  const auto sessions = std::make_shared<const session::Sessions>(session::random_key(), nullptr);
  orv_ws::server::ServerSettings s;
  s.port = 0;
  s.database_url = db_path.string();
  s.sessions = sessions;
  auto server = orv_ws::server::Server().register_state(state).register_settings(s).start();
  if (!server) {
    st.SkipWithError("server");
    return;
  }
  common::json::Json clients = common::json::Json::array();
  for (int u = 1; u <= kRooms; ++u) {
    orv_app_lib::web::auth::User user{u, "u" + std::to_string(u), false, false};
    const std::string cookie = "sessionid=" + sessions->signed_in(user);
    // Both clients of a room present the same cookie, and each entry carries the user number
    // twice, as text.
    for (int c = 0; c < kClientsPerRoom; ++c) clients.push_back({cookie, std::to_string(u), std::to_string(u)});
  }
  const std::string root = ORV_BENCH_SOURCE_DIR;
  const int duration_ms = 5000;
  // The arguments for the client script are its URL, the duration in milliseconds and the whole
  // client list as one JSON string. sh() is applied to the parts that the shell must take as
  // single words.
  const std::string cmd = "NODE_PATH=" + sh(root + "/tests/node/node_modules") + " node " +
                          sh(root + "/bench/ws_rooms_clients.js") + " " +
                          sh("ws://127.0.0.1:" + std::to_string(server->port()) + "/ws/") + " " +
                          std::to_string(duration_ms) + " " + sh(clients.dump());
  for (auto _ : st) {
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[1 << 16];
    // Blocks until the script prints its first line. The CPU and wall clocks start only after
    // that, which leaves the start-up of Node.js out of the figures.
    std::string ready = std::fgets(line, sizeof line, p) ? line : "";
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::string out;
    std::size_t n;
    while ((n = std::fread(line, 1, sizeof line, p)) > 0) out.append(line, n);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    ::pclose(p);
    // With exceptions turned off, malformed output gives a discarded value, which the is_object()
    // test below rejects.
    auto r = common::json::Json::parse(out, nullptr, false);
    if (ready != "ready\n" || !r.is_object()) {
      st.SkipWithError("clients");
      break;
    }
    std::vector<double> jitter;
    // Early and late pushes count alike: a gap of 97 ms and one of 103 ms both give 3.
    for (const auto& g : r["gaps"]) jitter.push_back(std::fabs(g.get<double>() - 100.0));
    std::sort(jitter.begin(), jitter.end());
    // With 200 gaps the index is 200 * 99 / 100 = 198, the second largest deviation. No gaps at
    // all gives -1, which can't be mistaken for a real deviation.
    const double p99 = jitter.empty() ? -1 : jitter[std::min(jitter.size() - 1, jitter.size() * 99 / 100)];
    // 2.5 CPU seconds over 5 seconds of wall time give 50. Several busy threads can push this
    // above 100.
    st.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
    st.counters["p99_jitter_ms"] = p99;
    st.counters["clients_joined"] = r["joined"].get<double>();
    st.counters["frames_per_s"] = r["frames"].get<double>() / wall;
  }
  // The server works on the database in dir, so it stops before the folder is removed.
  server->stop();
  std::filesystem::remove_all(dir);
}

// Real time is reported because this thread spends the run waiting for the client process.
BENCHMARK(BM_WsRooms)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

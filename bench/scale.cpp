// The largest simulated lab the whole process serves within one core at the
// 100 ms tick with nothing lost. Each lab is users x 254 recording
// temperature probes (device ids are 8-bit); the first user's last device is
// a pinch valve on a serial link, the output of a PID controller ticking every
// 200 ms. Two python3 recipes of the first user ask "get_device_live" and
// "update_user_params" in turn on the recipe socket, and every user's room
// has one Node.js WebSocket client. A lab holds when, over the measured
// window, the process used less than one core, no bus receiver reported a
// lag, every recipe request was answered within 100 ms, and the p99 gap
// between two PID outputs is within 10% of the period.
//
// Labs of 16, 32, 48, 64, 79, 96, 112, 128 and 160 users are tried in turn
// until one fails twice in a row (ORV_SCALE_USERS="16,79" tries those only). Prints a line
// per lab, then max_devices=<n> and the CPU at 4,064 devices.
// ORV_BENCH_SECONDS sets the measured window of each lab (default 10).

#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/json/json.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/server/session.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_app_lib/web/auth.hpp"
#include "orv_bg/comm/event_channel.hpp"
#include "orv_bg/device_hal/hal.hpp"
#include "orv_bg/tcp/server.hpp"
#include "orv_db/bootstrap.hpp"
#include "orv_devices/devices.hpp"
#include "orv_entity/db.hpp"
#include "orv_ws/server.hpp"
#include "bench_proc.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace session = orv_app_lib::server::session;
using common::device::kinds::DeviceMapping;
using common::device::kinds::Type;
using common::types::user::UserId;
using orv_events::events::GlobalEvent;
using clock_type = std::chrono::steady_clock;

constexpr int kPerUser = 254;
constexpr auto kPidPeriod = std::chrono::milliseconds(200);

// Counts the lag reports of the process's loggers (and the lines the
// rate-limited log left out of a receiver's reports).
class LagSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<long> lags{0};
  std::string first;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    const bool lag = text.find("Lagged") != std::string_view::npos;
    const bool left = text.find("left out") != std::string_view::npos &&
                      text.find("receiver") != std::string_view::npos;
    if (!lag && !left) return;
    if (lags++ == 0) first = std::string(text);
  }
  void flush_() override {}
};

std::shared_ptr<LagSink> install_sink() {
  static const auto sink = [] {
    auto s = std::make_shared<LagSink>();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench", s));
    spdlog::set_level(spdlog::level::err);
    return s;
  }();
  return sink;
}

using bench_proc::cpu_seconds;
using bench_proc::sh;

std::string read_all(FILE* p) {
  std::string out;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return out;
}

struct Lab {
  int users = 0;
  double cpu_pct = 0;
  long lags = 0;
  std::string first_lag;
  long recipe_asked = 0, recipe_answered = 0, recipe_late = 0;
  double recipe_max_ms = 0;
  double pid_p99_gap_dev_ms = -1, pid_max_gap_ms = 0;
  std::size_t pid_outputs = 0;
  int ws_joined = 0;
  double ws_p99_jitter_ms = -1;
  bool clients_ok = false;

  bool holds() const {
    return clients_ok && cpu_pct < 100.0 && lags == 0 && recipe_asked > 0 && recipe_answered == recipe_asked &&
           recipe_late == 0 && pid_outputs > 1 && pid_p99_gap_dev_ms <= 0.1 * double(kPidPeriod.count()) &&
           ws_joined == users;
  }
};

Lab run_lab(int users, std::chrono::seconds window) {
  auto sink = install_sink();
  Lab lab;
  lab.users = users;
  const auto dir = fs::temp_directory_path() / ("bench-scale-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto db_path = dir / "app.db";
  if (!orv_db::create_or_migrate(db_path)) return lab;
  {
    auto db = orv_entity::DatabaseConnection::connect(db_path.string());
    for (int i = 1; i <= users; ++i)
      (void)db->execute("INSERT INTO user (id, username, password_hash, role, locked) VALUES (" + std::to_string(i) +
                        ", 'u" + std::to_string(i) + "', 'x', 1, 0)");
  }

  auto settings = common::system::SystemSettings::default_settings();
  if (!settings.settings.app) settings.settings.app.emplace();
  settings.settings.app->pid_tick_ms = kPidPeriod.count();
  orv_app_lib::state::AppState state(orv_events::events::GlobalChannels::kServerCapacity, settings);
  std::uint8_t probe = 0, valve = 0;
  for (int u = 1; u <= users; ++u) {
    auto setup = state.setup(UserId::user(u));
    for (int d = 0; d < kPerUser - (u == 1); ++d) {
      auto id = setup.add_sim_device("temperature_probe", UserId::user(u), true);
      if (!id) return lab;
      if (u == 1 && d == 0) probe = *id;
    }
  }
  {
    orv_types::device::AddDeviceMessage m;
    m.user_id = UserId::user(1);
    m.mapping = DeviceMapping{Type::PinchValve, 1, 0};
    m.interface = common::interface::Interface::Serial;
    auto id = state.setup(UserId::user(1)).add_device(m);
    if (!id) return lab;
    valve = *id;
    orv_types::pid::Controller c;
    c.name = "scale";
    c.input = {3, 0, probe, common::device::kinds::to_wire(Type::TemperatureProbe), 1, 0};
    c.output = {9, 0, valve, common::device::kinds::to_wire(Type::PinchValve), 1, 0};
    c.pid.enabled = true;
    c.pid.update_interval = std::chrono::nanoseconds(0);
    c.pid.schedule.emplace_back();
    state.get_pid_controller_list(UserId::user(1)).insert(1, c);
  }

  // The service's runtime: one thread per core, at least two.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (unsigned i = 0, n = std::max(2u, std::thread::hardware_concurrency()); i < n; ++i)
    threads.emplace_back([&io] { io.run(); });

  auto tx = state.channels().sender;
  // The PID's outputs leave as SendInterfaceData for the serial valve.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<clock_type::time_point> outputs;
  auto observer_rx = state.channels().receiver;
  std::thread observer([&] {
    while (!stop.load()) {
      auto r = observer_rx.recv_for(std::chrono::milliseconds(20));
      if (r.status == orv_events::broadcast::RecvStatus::Ok &&
          r.value->kind() == GlobalEvent::Kind::SendInterfaceData) {
        std::lock_guard lock(mu);
        outputs.push_back(clock_type::now());
      }
    }
  });

  auto hal = std::make_shared<orv_bg::device_hal::DeviceHal>(state);
  auto hal_ch = orv_bg::comm::make_event_channel(io.get_executor(), orv_bg::device_hal::kHalChannelCapacity);
  auto hal_done = asio::co_spawn(io, hal->run(tx, hal_ch, hal_ch), asio::use_future);
  auto recipe_server = orv_bg::tcp::server::Server::bind(io.get_executor(), "127.0.0.1:0", "bench");
  const auto sessions = std::make_shared<const session::Sessions>(session::random_key(), nullptr);
  orv_ws::server::ServerSettings ws;
  ws.port = 0;
  ws.database_url = db_path.string();
  ws.sessions = sessions;
  auto ws_server = orv_ws::server::Server().register_state(state).register_settings(ws).start();

  if (recipe_server && ws_server) {
    recipe_server->start(tx);
    const auto recipe_port = recipe_server->local_endpoint().port();
    common::json::Json clients = common::json::Json::array();
    for (int u = 1; u <= users; ++u) {
      orv_app_lib::web::auth::User user{u, "u" + std::to_string(u), false, false};
      clients.push_back({"sessionid=" + sessions->signed_in(user), std::to_string(u), std::to_string(u)});
    }
    const std::string root = ORV_BENCH_SOURCE_DIR;
    const auto window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
    // ORV_SCALE_CLIENT_CPUS (a taskset list) keeps the clients off the cores the process is pinned to.
    const char* client_cpus = std::getenv("ORV_SCALE_CLIENT_CPUS");
    const std::string pin = client_cpus ? "taskset -c " + sh(client_cpus) + " " : "";
    const std::string ws_cmd = "NODE_PATH=" + sh(root + "/tests/node/node_modules") + " " + pin + "node " +
                               sh(root + "/bench/ws_rooms_clients.js") + " " +
                               sh("ws://127.0.0.1:" + std::to_string(ws_server->port()) + "/ws/") + " " +
                               std::to_string(window_ms) + " " + sh(clients.dump());
    const auto recipe_cmd = [&](const char* name) {
      return pin + "python3 " + sh(root + "/bench/scale_recipe_client.py") + " " + std::to_string(recipe_port) + " 1 " +
             std::to_string(double(window_ms) / 1000.0) + " " + name + " " + std::to_string(kPerUser - 1);
    };
    FILE* ws_clients = ::popen(ws_cmd.c_str(), "r");
    char line[256];
    const bool ready = ws_clients && std::fgets(line, sizeof line, ws_clients) && std::string(line) == "ready\n";
    // Every probe has recorded and the rooms push before the window opens.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long lags0 = sink->lags.load();
    const double cpu0 = cpu_seconds();
    const auto t0 = clock_type::now();
    FILE* a = ::popen(recipe_cmd("scale_a").c_str(), "r");
    FILE* b = ::popen(recipe_cmd("scale_b").c_str(), "r");
    const std::string ra = a ? read_all(a) : "", rb = b ? read_all(b) : "";
    const std::string rw = ws_clients ? read_all(ws_clients) : "";
    const auto t1 = clock_type::now();
    const double cpu = cpu_seconds() - cpu0;
    if (a) ::pclose(a);
    if (b) ::pclose(b);
    if (ws_clients) ::pclose(ws_clients);
    lab.cpu_pct = 100.0 * cpu / std::chrono::duration<double>(t1 - t0).count();
    lab.lags = sink->lags.load() - lags0;
    lab.first_lag = sink->first;
    bool parsed = ready;
    for (const auto* text : {&ra, &rb}) {
      auto r = common::json::Json::parse(*text, nullptr, false);
      if (!r.is_object()) {
        parsed = false;
        continue;
      }
      lab.recipe_asked += r["asked"].get<long>();
      lab.recipe_answered += r["answered"].get<long>();
      lab.recipe_late += r["late"].get<long>();
      lab.recipe_max_ms = std::max(lab.recipe_max_ms, r["max_ms"].get<double>());
    }
    auto w = common::json::Json::parse(rw, nullptr, false);
    if (w.is_object()) {
      lab.ws_joined = w["joined"].get<int>();
      std::vector<double> jitter;
      for (const auto& g : w["gaps"]) jitter.push_back(std::fabs(g.get<double>() - 100.0));
      std::sort(jitter.begin(), jitter.end());
      if (!jitter.empty()) lab.ws_p99_jitter_ms = jitter[std::min(jitter.size() - 1, jitter.size() * 99 / 100)];
    } else {
      parsed = false;
    }
    lab.clients_ok = parsed;
    std::vector<double> dev;
    {
      std::lock_guard lock(mu);
      for (std::size_t i = 1; i < outputs.size(); ++i) {
        if (outputs[i - 1] < t0 || outputs[i] > t1) continue;
        const double gap = std::chrono::duration<double, std::milli>(outputs[i] - outputs[i - 1]).count();
        lab.pid_max_gap_ms = std::max(lab.pid_max_gap_ms, gap);
        dev.push_back(std::fabs(gap - double(kPidPeriod.count())));
        if (std::getenv("ORV_SCALE_VERBOSE")) std::printf("pid gap %.1f ms\n", gap);
      }
    }
    lab.pid_outputs = dev.size() + 1;
    std::sort(dev.begin(), dev.end());
    if (!dev.empty()) lab.pid_p99_gap_dev_ms = dev[std::min(dev.size() - 1, dev.size() * 99 / 100)];
  }

  if (ws_server) ws_server->stop();
  (void)orv_events::events::send(tx, GlobalEvent::shutdown());
  hal_done.wait_for(std::chrono::seconds(10));
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  stop = true;
  observer.join();
  fs::remove_all(dir);
  return lab;
}

std::vector<int> labs_to_try() {
  std::vector<int> out;
  if (const char* env = std::getenv("ORV_SCALE_USERS")) {
    std::stringstream in(env);
    std::string item;
    while (std::getline(in, item, ','))
      if (const int n = std::atoi(item.c_str()); n > 0) out.push_back(n);
  }
  if (out.empty()) out = {16, 32, 48, 64, 79, 96, 112, 128, 160};
  return out;
}

void BM_Scale(benchmark::State& st) {
  orv_devices::register_types();
  const char* env = std::getenv("ORV_BENCH_SECONDS");
  const auto window = std::chrono::seconds(env ? std::max(1, std::atoi(env)) : 10);
  for (auto _ : st) {
    int max_devices = 0;
    double cpu_at_4064 = -1;
    for (const int users : labs_to_try()) {
      auto lab = run_lab(users, window);
      // A lab that fails is tried once more: one stall of a shared machine is not the lab's.
      if (!lab.holds()) lab = run_lab(users, window);
      const int devices = users * kPerUser;
      if (devices == 4064) cpu_at_4064 = lab.cpu_pct;
      std::printf(
          "users=%d devices=%d cpu_pct=%.1f lags=%ld recipe=%ld/%ld late=%ld max_ms=%.1f pid_outputs=%zu "
          "pid_p99_gap_dev_ms=%.1f pid_max_gap_ms=%.1f ws_joined=%d ws_p99_jitter_ms=%.1f holds=%d%s%s\n",
          users, devices, lab.cpu_pct, lab.lags, lab.recipe_answered, lab.recipe_asked, lab.recipe_late,
          lab.recipe_max_ms, lab.pid_outputs, lab.pid_p99_gap_dev_ms, lab.pid_max_gap_ms, lab.ws_joined,
          lab.ws_p99_jitter_ms, lab.holds() ? 1 : 0,
          lab.first_lag.empty() ? "" : " first lag: ", lab.first_lag.c_str());
      std::fflush(stdout);
      if (!lab.holds()) break;
      max_devices = devices;
    }
    std::printf("max_devices=%d\ncpu_pct_at_4064=%.1f\n", max_devices, cpu_at_4064);
    std::fflush(stdout);
    st.counters["max_devices"] = max_devices;
    st.counters["cpu_pct_at_4064"] = cpu_at_4064;
  }
}
BENCHMARK(BM_Scale)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

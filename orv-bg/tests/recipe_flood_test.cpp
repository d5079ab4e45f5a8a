#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "orv_test/log.hpp"
#include "orv_test/net.hpp"
#include "orv_bg/device_hal/hal.hpp"
#include "orv_bg/tcp/server.hpp"
#include "orv_devices/devices.hpp"

namespace recipe_flood_test {

namespace {

using namespace std::chrono_literals;
using orv_events::events::GlobalEvent;
using orv_events::request::Request;
using orv_test::Client;

const std::string kRegistered = R"(["registered_user","{\"application_version\":\"v9\"}"])";

// The recipe socket and the device loop serving it, as the running service
// has them. "get_setup" answers ["r",<its payload>]; "get_device" and
// "pause_recipe" are counted, their payloads checked to come in order, the
// first acknowledged, the second refused (no reply).
struct RecipeFlood : ::testing::Test {
  RecipeFlood() {
    orv_devices::register_types();
    orv_bg::device_hal::Hooks hooks;
    hooks.tcp = {
        {Request::GetSetup,
         [](orv_app_lib::handlers::HandlerMessage m) -> orv_app_lib::handlers::HandlerResult {
           orv_app_lib::handlers::HandlerResponse r;
           r.reply = "[\"r\"," + common::json::dump(m.request.payload) + "]";
           return r;
         }},
        {Request::GetDevice,
         [this](orv_app_lib::handlers::HandlerMessage m) -> orv_app_lib::handlers::HandlerResult {
           if (m.request.payload.get<int>() != 2 * answered + 1) ++out_of_order;
           ++answered;
           return orv_app_lib::handlers::HandlerResponse{};
         }},
        {Request::PauseRecipe, [this](orv_app_lib::handlers::HandlerMessage m) -> orv_app_lib::handlers::HandlerResult {
           if (m.request.payload.get<int>() != paused) ++out_of_order;
           ++paused;
           return orv_util::err(orv_app_lib::error::Error::other("refused by the test"));
         }}};
    hooks.check = nullptr;
    hooks.missing_lab_device = nullptr;
    hal = std::make_shared<orv_bg::device_hal::DeviceHal>(state, std::move(hooks));
    auto ch = orv_bg::comm::make_event_channel(rt.io().get_executor(), orv_bg::device_hal::kHalChannelCapacity);
    done = boost::asio::co_spawn(rt.io(), hal->run(channels.sender, ch, ch), boost::asio::use_future);
    auto s = orv_bg::tcp::server::Server::bind(rt.io().get_executor(), "127.0.0.1:0", "v9");
    EXPECT_TRUE(s);
    port = s->local_endpoint().port();
    s->start(channels.sender);
  }
  ~RecipeFlood() override {
    (void)channels.send(GlobalEvent::shutdown());
    done.wait_for(5s);
  }

  orv_test::Runtime rt{4};
  orv_app_lib::state::AppState state{4096};
  orv_events::events::GlobalChannels channels = state.channels();
  std::shared_ptr<orv_bg::device_hal::DeviceHal> hal;
  std::future<void> done;
  unsigned short port = 0;
  std::atomic<int> answered{0};
  std::atomic<int> paused{0};
  std::atomic<int> out_of_order{0};
};

// A recipe that writes `count` requests `request(i)` as fast as the socket
// takes them and never reads.
struct Flooder {
  Flooder(unsigned short port, int count, std::string (*request)(int)) : conn(port) {
    thread = std::thread([this, count, request] {
      std::string batch = "[0,1]";
      for (int i = 0; i < count && !stop; ++i) {
        batch += request(i);
        if (batch.size() < 16384 && i + 1 < count) continue;
        for (std::size_t off = 0; off < batch.size() && !stop;) {
          const auto n = ::send(conn.fd(), batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
          if (n <= 0) return;
          off += static_cast<std::size_t>(n);
        }
        batch.clear();
      }
    });
  }
  ~Flooder() {
    stop = true;
    ::shutdown(conn.fd(), SHUT_RDWR);
    thread.join();
  }

  Client conn;
  std::atomic<bool> stop{false};
  std::thread thread;
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Two recipes write 100,000 requests each without reading a reply: one whose
// requests are answered (half of them by no handler), one whose requests are
// refused without a reply. Another recipe, asking one request at a time
// meanwhile, gets every reply within 5 s; no receiver falls behind the bus;
// every request read is served, in order (unless the server closes the
// first for 1,000 replies unread); the error lines of the flood stay bounded.
TEST_F(RecipeFlood, AnotherRecipeGetsEveryReply) {
  orv_test::LogCapture hal_log("orv_bg::device_hal", spdlog::level::err);
  orv_test::LogCapture tcp_log("orv_bg::tcp::server", spdlog::level::warn);
  Client quiet(port);
  quiet.send("[0,2]");
  ASSERT_EQ(quiet.read_n(kRegistered.size()), kRegistered);

  const auto start = std::chrono::steady_clock::now();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Still five rings of the bus and twenty budgets; the full flood would take
  // a sanitizer build minutes.
  constexpr int kRequests = 20000;
#else
  constexpr int kRequests = 100000;
#endif
  Flooder first(port, kRequests, [](int i) {
    return "[2,[\"" + std::string(i % 2 ? "get_device" : "no_such_request") + "\"," + std::to_string(i) + "]]";
  });
  Flooder second(port, kRequests, [](int i) { return "[2,[\"pause_recipe\"," + std::to_string(i) + "]]"; });
  ASSERT_TRUE(first.conn.ok() && second.conn.ok());
  auto first_closed = [&] { return tcp_log.text().find("Closing recipe socket connection") != std::string::npos; };
  int trips = 0;
  const auto deadline = start + 120s;
  while ((paused < kRequests || (answered < kRequests / 2 && !first_closed()) || trips < 50) &&
         std::chrono::steady_clock::now() < deadline) {
    const std::string want = "[\"r\"," + std::to_string(trips) + "]";
    quiet.send("[2,[\"get_setup\"," + std::to_string(trips) + "]]");
    const auto got = quiet.read_n(want.size(), 5000ms);
    ASSERT_EQ(got, want) << "round trip " << trips << " with " << paused << " refused requests served";
    ++trips;
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(paused.load(), kRequests) << trips << " round trips in " << seconds << " s";
  if (!first_closed()) {
    EXPECT_EQ(answered.load(), kRequests / 2);
  }
  EXPECT_EQ(out_of_order.load(), 0);

  const auto hal_text = hal_log.text();
  const auto tcp_text = tcp_log.text();
  EXPECT_EQ(hal_text.find("Lagged"), std::string::npos) << hal_text.substr(0, 2000);
  EXPECT_EQ(tcp_text.find("Lagged"), std::string::npos) << tcp_text.substr(0, 2000);
  // Ten lines a second for each flooder at its site, and counts of the rest.
  for (const std::string site : {"DeviceHal: GlobalEvent::RxTcpSocket error for msg", "refused by the test"}) {
    const auto lines = count_of(hal_text, site);
    EXPECT_GE(lines, 10u) << site;
    EXPECT_LE(lines, static_cast<std::size_t>(10 * (seconds + 2))) << site << ", " << seconds << " s";
  }
}

}  // namespace

}  // namespace recipe_flood_test

/*
 * Checks how a recipe client's socket text becomes a request, a handler call and a reply. The
 * fixture supplies stub handlers that record their calls, a stub pid check and an event channel,
 * and the tests compare the value returned by handle_tcp_request with what was published for the
 * client. Later tests cover the limit on error lines, the storing of audit events, the refusal
 * while the audit queue is full, and adding a device to a user's setup.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <thread>

#include "common/json/json.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/db/jobs.hpp"
#include "orv_app_lib/db/user.hpp"
#include "orv_test/full_queue.hpp"
#include "orv_bg/device_hal/dispatch.hpp"
#include "orv_db/bootstrap.hpp"
#include "orv_devices/devices.hpp"
#include "orv_entity/db.hpp"
#include "orv_test/log.hpp"
#include "orv_test/net.hpp"
#include "orv_test/temp_dir.hpp"

namespace dispatch_test {

namespace {

using orv_bg::device_hal::dispatch::handle_tcp_request;
using orv_bg::device_hal::dispatch::Handlers;
using orv_events::events::GlobalChannels;
using orv_events::events::SocketAddress;
using orv_events::events::messages::RxTcpSocketMessage;
using orv_events::events::messages::TxTcpSocketMessage;
using orv_events::request::Request;
using HR = orv_app_lib::handlers::HandlerResponse;
using UserId = common::types::user::UserId;

const SocketAddress kClient{.bytes = {127, 0, 0, 1}, .port = 40000};

// A new fixture is made for each test, so the recorded calls, the channel and the device lists
// start out empty. Tests may replace handlers or check for their own needs.
struct Dispatch : ::testing::Test {
  Dispatch() { orv_devices::register_types(); }
  RxTcpSocketMessage rx(std::string data, UserId user = UserId::user(3)) { return {kClient, user, std::move(data)}; }
  // The reply published for the client, if any.
  std::optional<std::string> published() {
    // Takes at most one message from the channel, so a test has to call this after each request or
    // it reads an older reply later.
    auto r = channels.receiver.try_recv();
    if (r.status != orv_events::broadcast::RecvStatus::Ok) return std::nullopt;
    const auto* m = r.value->get<TxTcpSocketMessage>();
    // The reply must be addressed to the client that asked, and carry text only.
    EXPECT_EQ(m->client_address, kClient);
    EXPECT_FALSE(m->response);
    return m->payload;
  }
  orv_app_lib::state::AppState state{4096};
  GlobalChannels channels = state.channels();
  std::vector<std::string> calls;
  // The stubs stand for the three outcomes of a handler: a reply text that is sent as it is, an
  // error that leaves the client without an answer, and an empty response that turns into an
  // acknowledgement with the request's name.
  Handlers handlers = {
      {Request::GetSetup,
       [this](orv_app_lib::handlers::HandlerMessage m) -> orv_app_lib::handlers::HandlerResult {
         calls.push_back("get_setup " + common::json::dump(m.request.payload));
         HR r;
         r.reply = "SETUP";
         return r;
       }},
      {Request::PauseRecipe,
       [this](orv_app_lib::handlers::HandlerMessage) -> orv_app_lib::handlers::HandlerResult {
         calls.push_back("pause");
         return orv_util::err(orv_app_lib::error::Error::other("refused"));
       }},
      {Request::RegisterProcess,
       [this](orv_app_lib::handlers::HandlerMessage) -> orv_app_lib::handlers::HandlerResult {
         calls.push_back("register");
         return HR{};
       }},
  };
  // Accepts pid 42 alone, whatever the address, so tests choose the outcome through the pid in the
  // payload.
  orv_bg::device_hal::dispatch::PidCheck check = [](std::uint64_t pid,
                                                    const SocketAddress&) -> orv_util::Status<std::string> {
    if (pid == 42) return orv_util::Ok{};
    return orv_util::err(std::string("not the peer"));
  };
};

TEST_F(Dispatch, RepliesAcknowledgementsAndSilence) {
  struct Case {
    std::string data;
    std::optional<std::string> reply;
  };
  // Whitespace around the message is ignored, here including a UTF-8 no-break space. Requests
  // without a handler, and names that are not known at all, are acknowledged under the name as
  // sent; text that is not JSON has no name to give, so it gets an empty one.
  const std::vector<Case> cases = {
      {" \n [\"get_setup\", {\"a\": 1}] \r\n\xC2\xA0", "SETUP"},
      {R"({"request":"get_setup","payload":null,"x":1})", "SETUP"},
      {"not json", R"(["","ack"])"},
      {R"(["no_such_request",1])", R"(["no_such_request","ack"])"},
      {R"(["join",{}])", R"(["join","ack"])"},
      {R"(["missing_lab_deivce",{}])", R"(["missing_lab_deivce","ack"])"},
      {R"(["pause_recipe",null])", std::nullopt},
      {R"(["register_process",{"pid":42}])", R"(["register_process","ack"])"},
      {R"(["register_process",{"pid":7}])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handle_tcp_request(rx(c.data), state, channels.sender, handlers, check), c.reply) << c.data;
    // The return value and the published message must agree, including when both are absent.
    EXPECT_EQ(published(), c.reply) << c.data;
  }
  // Only four of the nine messages reach a handler. The register_process with pid 7 is missing
  // here because the check stops it first.
  const std::vector<std::string> expected = {"get_setup {\"a\":1}", "get_setup null", "pause", "register"};
  EXPECT_EQ(calls, expected);
}

// The pid check reads the message as the handler does: every form of the
// request and of its payload is checked.
TEST_F(Dispatch, RegisterProcessPidCheckedInEveryForm) {
  std::vector<std::uint64_t> checked;
  // Replaces the fixture's check with one that also notes the pid it was asked about, so a form of
  // the request that slipped past the check would show.
  check = [&checked](std::uint64_t pid, const SocketAddress&) -> orv_util::Status<std::string> {
    checked.push_back(pid);
    if (pid == 42) return orv_util::Ok{};
    return orv_util::err(std::string("not the peer"));
  };
  // The test's own process id: a pid that certainly exists must still be refused when the check
  // does not accept it.
  const std::uint64_t server = static_cast<std::uint64_t>(::getpid());
  for (std::uint64_t pid : {std::uint64_t{42}, std::uint64_t{7}, server}) {
    const std::string n = std::to_string(pid);
    // Three pids, two payload forms and two message forms make twelve requests. For pid 42 the
    // payloads are {"pid":42} and [42], each sent both as an array message and as an object with
    // request and payload.
    for (const std::string& payload : {R"({"pid":)" + n + "}", "[" + n + "]"}) {
      for (const std::string& data :
           {R"(["register_process",)" + payload + "]", R"({"request":"register_process","payload":)" + payload + "}"}) {
        calls.clear();
        checked.clear();
        const auto reply = handle_tcp_request(rx(data), state, channels.sender, handlers, check);
        // Exactly one check per request, with the pid as it was sent.
        EXPECT_EQ(checked, std::vector<std::uint64_t>{pid}) << data;
        if (pid == 42) {
          EXPECT_EQ(reply, R"(["register_process","ack"])") << data;
          EXPECT_EQ(calls, std::vector<std::string>{"register"}) << data;
        } else {
          EXPECT_EQ(reply, std::nullopt) << data;
          // A refusal has to come before the handler runs, not merely suppress its reply.
          EXPECT_TRUE(calls.empty()) << data;
        }
        EXPECT_EQ(published(), reply) << data;
      }
    }
  }
}

// Error lines a client's requests cause: ten a second per client and call
// site, then a count of the rest; another client's lines still go out.
TEST_F(Dispatch, ErrorLinesAreLimitedPerClientAndSite) {
  using namespace std::chrono_literals;
  orv_test::LogCapture log("orv_bg::device_hal", spdlog::level::err);
  // The two clients share an address and differ only in the port, which shows that the limit is
  // kept per port as well.
  const SocketAddress flooder{.bytes = {127, 0, 0, 2}, .port = 40001};
  const SocketAddress other{.bytes = {127, 0, 0, 2}, .port = 40002};
  struct Site {
    std::string data;
    std::string line;  // a text of the site's line alone
  };
  // Each message provokes the error line of a different call site: an unknown request, a refused
  // pid and a handler that fails.
  const std::vector<Site> sites = {
      {R"(["no_such_request",1])", "DeviceHal: GlobalEvent::RxTcpSocket error for msg"},
      {R"(["register_process",{"pid":7}])", "Refused register_process of pid 7"},
      {R"(["pause_recipe",null])", "refused"},
  };
  auto send = [&](const SocketAddress& from, const Site& site) {
    (void)handle_tcp_request({from, UserId::user(3), site.data}, state, channels.sender, handlers, check);
  };
  for (const auto& site : sites) {
    // Of these 30 lines ten are written and 20 left out, provided that they all fall within the
    // same second.
    for (int i = 0; i < 30; ++i) send(flooder, site);
    send(other, site);
  }
  // Longer than the one-second window, so the flooder's next line is let through again.
  std::this_thread::sleep_for(1100ms);
  for (const auto& site : sites) send(flooder, site);
  const auto text = log.text();
  auto count = [&text](const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  };
  // Ten from the burst, one from the other client and one after the pause make twelve.
  for (const auto& site : sites) EXPECT_EQ(count(site.line), 12u) << site.line;
  // The 20 lines left out per site are reported in two notes, one for 1 and one for 19, and three
  // sites give three of each. The level in front of the number keeps the search from matching the
  // tail of a longer number such as 11.
  EXPECT_EQ(count("error 1 similar lines from recipe client 127.0.0.2:40001 left out\n"), 3u) << text;
  EXPECT_EQ(count("error 19 similar lines from recipe client 127.0.0.2:40001 left out\n"), 3u) << text;
  // One line per site is far below the limit, so nothing of this client's may be reported as left
  // out.
  EXPECT_EQ(count("127.0.0.2:40002 left out"), 0u);
}

// A recipe-process request's events are stored through the audit queue, in
// order: a takeover's kill for the slot's account and a replaced run's end;
// a kill for a slot number that names no account is refused alone.
TEST_F(Dispatch, EveryEventOfARequestIsStored) {
  namespace log_event = orv_app_lib::db::log_event;
  orv_test::TempDir root;
  auto settings = common::system::SystemSettings::default_settings();
  // Puts the database into the temporary directory, so the test leaves nothing behind and touches
  // no real data.
  settings.root = root.path.string();
  // The schema has to exist before the connection below is used.
  ASSERT_TRUE(orv_db::create_or_migrate(settings.database_path()));
  auto db = orv_entity::DatabaseConnection::connect(settings.database_path().string());
  ASSERT_TRUE(db);
  orv_app_lib::db::on_start(*db, root.path / "reserved-password");  // accounts 1 and 2
  // A second state made with these settings; the fixture's own state has neither this root nor an
  // audit queue. Replies still go through the fixture's channel.
  orv_app_lib::state::AppState with_db(4096, settings);
  auto queue = std::make_shared<orv_app_lib::jobs::Queue>();
  auto config = orv_app_lib::jobs::configure(orv_app_lib::jobs::WorkerConfig{});
  // A single worker, so that the stored order can be compared with the order in which the events
  // were pushed.
  config.set_workers("default", 1);
  queue->start(std::move(config), orv_app_lib::jobs::JobState::make("dispatch", *db));
  with_db.set_audit_queue(queue);
  // Returns three events from one request: one for account 1, one for 77, which does not exist,
  // and a system event. The bad one sits in the middle to show that it does not take the event
  // after it down too.
  handlers[Request::RegisterProcess] =
      [](orv_app_lib::handlers::HandlerMessage) -> orv_app_lib::handlers::HandlerResult {
    HR r;
    r.push_user_log_event(log_event::user::UserLogEvent{1, log_event::user::UserLogEventType::KilledRecipe, "audit"});
    r.push_user_log_event(log_event::user::UserLogEvent{77, log_event::user::UserLogEventType::KilledRecipe, "none"});
    r.push_system_log_event(
        log_event::system::SystemLogEvent{log_event::system::SystemLogEventType::RecipeFailed, "ended run"});
    return r;
  };
  EXPECT_EQ(handle_tcp_request(rx(R"(["register_process",{"pid":42}])"), with_db, channels.sender, handlers, check),
            R"(["register_process","ack"])");
  // The state lets go of the queue before it is stopped, and the queue is stopped before the table
  // is read, since the events are written by its worker and not by the request itself.
  with_db.set_audit_queue(nullptr);
  queue->stop();
  std::vector<std::string> details;
  ASSERT_TRUE(db->query("SELECT detail FROM log_event ORDER BY id", {},
                        [&](const orv_entity::Row& row) -> orv_entity::DbStatus {
                          if (auto v = row.get("detail", orv_entity::ColumnKind::String))
                            if (const auto* t = std::get_if<std::string>(&v->storage())) details.push_back(*t);
                          return orv_util::Ok{};
                        }));
  // The entry for account 77 is absent, and the others kept their order.
  EXPECT_EQ(details, (std::vector<std::string>{"audit", "ended run"}));
}

// While the audit trail's backlog is full, a recipe process taking over its
// slot is refused with the socket's error reply before anything is done;
// other requests (pause, stops) are served.
TEST_F(Dispatch, AFullAuditTrailRefusesATakeover) {
  auto queue = orv_test::full_audit_queue();
  // Makes sure that the helper's queue really refuses work; otherwise the test would pass through
  // the normal path.
  ASSERT_FALSE(queue->admits());
  state.set_audit_queue(queue);
  const auto reply = handle_tcp_request(rx(R"(["register_process",{"pid":42}])"), state, channels.sender, handlers,
                                        check);
  ASSERT_TRUE(reply);
  // The refusal comes before the handler, so no recipe has been replaced without a record of it.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(published(), reply);
  auto frame = common::json::parse(*reply);
  ASSERT_TRUE(frame && frame->is_array() && frame->size() == 2u) << *reply;
  EXPECT_EQ((*frame)[0], "error");
  // The second element is itself JSON text inside a string, so it is parsed again before the
  // message can be compared.
  auto text = common::json::parse((*frame)[1].get<std::string>());
  ASSERT_TRUE(text) << *reply;
  EXPECT_EQ(*text, "Generic(\"audit trail full: storage unavailable\")");
  // No reply is expected here because the pause stub returns an error, not because of the full
  // queue. The recorded call on the next line proves that the request was let through.
  EXPECT_FALSE(handle_tcp_request(rx(R"(["pause_recipe",{}])"), state, channels.sender, handlers, check));
  EXPECT_EQ(calls, std::vector<std::string>{"pause"});
  // Detached from the state before being stopped, as the fixture's state outlives this test body.
  state.set_audit_queue(nullptr);
  queue->stop(std::chrono::milliseconds(0));
}

TEST_F(Dispatch, AddDeviceGoesStraightIntoTheSetup) {
  // Another user than the fixture's default, so the device must land in the list of the user who
  // sent the request.
  const auto user = UserId::user(8);
  auto ok = handle_tcp_request(
      rx(R"(["add_device",{"device_type":"pinch_valve","size":1,"kind":6,"interface":0}])", user), state,
      channels.sender, handlers, check);
  // The fixture has no handler for add_device, so both the acknowledgement and the new list entry
  // come from the dispatch itself.
  EXPECT_EQ(ok, R"(["add_device","ack"])");
  EXPECT_EQ(state.get_device_list(user).size(), 1u);
  // Without a device_type the request gets no reply, and the list keeps its single device.
  EXPECT_FALSE(handle_tcp_request(rx(R"(["add_device",{"size":1,"kind":6,"interface":0}])", user), state,
                                  channels.sender, handlers, check));
  EXPECT_EQ(state.get_device_list(user).size(), 1u);
}

}  // namespace

}  // namespace dispatch_test

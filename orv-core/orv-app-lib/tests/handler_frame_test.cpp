/*
 * Covers what a message handler gives back and the helpers around it. A response gathers one reply
 * and a list of log events, and the events are then handed to the job queue, which writes them to
 * the database. Other tests build the frames sent to browsers and pass them through the broadcast
 * channel. The last group reads numbers, flags and user ids out of loosely typed payloads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/json/json.hpp"
#include "orv_test/db.hpp"
#include "orv_test/log.hpp"
#include "orv_app_lib/db/jobs.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/handlers/frame.hpp"
#include "orv_app_lib/handlers/utils.hpp"

namespace handler_frame_test {

using namespace orv_app_lib::handlers;
using common::json::Json;
namespace u = orv_app_lib::handlers::utils;

namespace {

// Text that does not parse is recorded as a failure and replaced by a default value, so the
// calling test can go on.
Json parse(std::string_view text) {
  auto v = common::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// The name "x" is a filler; the helpers under test are given only the payload to read from.
RequestMessage req(std::string_view payload) { return RequestMessage{"x", parse(payload)}; }

UserLogEvent user_event(orv_app_lib::db::log_event::user::UserLogEventType k) {
  return UserLogEvent{3, k, std::nullopt};
}

}  // namespace

TEST(HandlerResponse, AckReplacesTheReply) {
  HandlerResponse r;
  r.ack(Request::GetSetup);
  r.ack(Request::ClearSetup);
  // One reply slot: the second ack overwrites the first, and the request is named in snake case.
  EXPECT_EQ(r.reply, std::optional<std::string>(R"(["clear_setup","ack"])"));
}

TEST(HandlerResponse, EventsKeepPushOrderAndAreQueuedAsJobs) {
  using orv_app_lib::db::log_event::user::UserLogEventType;
  // The event given to the constructor comes first in the list and sets no reply, so the two
  // pushed below make three.
  HandlerResponse r(user_event(UserLogEventType::QueuedRecipe));
  EXPECT_FALSE(r.reply);
  r.push_system_log_event(SystemLogEvent{orv_app_lib::db::log_event::system::SystemLogEventType::RecipeFailed, "x"});
  r.push_user_log_event(user_event(UserLogEventType::KilledRecipe));
  ASSERT_EQ(r.log_events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<SystemLogEvent>(r.log_events[1].event));

  auto queue = std::make_shared<orv_app_lib::jobs::Queue>();  // not started: holds what it is given
  ASSERT_TRUE(r.queue_log_events(queue));
  // Queued events leave the response, so a second call cannot store them twice.
  EXPECT_TRUE(r.log_events.empty());
  EXPECT_EQ(queue->pending(), 3u);

  HandlerResponse empty;
  // With no events the call succeeds and adds no job, so the count stays at 3.
  EXPECT_TRUE(empty.queue_log_events(queue));
  EXPECT_EQ(queue->pending(), 3u);
  queue->stop(std::chrono::milliseconds(0));
}

TEST(HandlerResponse, StoppedQueueKeepsTheEvents) {
  using orv_app_lib::db::log_event::user::UserLogEventType;
  auto queue = std::make_shared<orv_app_lib::jobs::Queue>();
  queue->stop(std::chrono::milliseconds(0));
  HandlerResponse r(user_event(UserLogEventType::StartedRecipe));
  r.push_user_log_event(user_event(UserLogEventType::PausedRecipe));
  // A refused hand-over leaves both events in the response, so the caller still has them to
  // report.
  EXPECT_FALSE(r.queue_log_events(queue));
  EXPECT_EQ(r.log_events.size(), 2u);
}

// A recorder that answers no one hands its events to the queue, which
// stores them in order; a stopped queue's are logged as lost.
TEST(HandlerResponse, RecordedEventsBecomeRowsInOrder) {
  using orv_app_lib::db::log_event::system::SystemLogEventType;
  // Declared before the queue, so the database is destroyed after this test's hold on the queue.
  orv_test::Db d;
  auto queue = std::make_shared<orv_app_lib::jobs::Queue>();
  auto config = orv_app_lib::jobs::configure(orv_app_lib::jobs::WorkerConfig{});
  // A single worker runs the jobs one after another; with more, the order of the rows could vary.
  config.set_workers("default", 1);
  queue->start(std::move(config), orv_app_lib::jobs::JobState::make("test", d.db));
  HandlerResponse r;
  r.push_system_log_event(SystemLogEvent{SystemLogEventType::RecipeFailed, std::nullopt});
  r.push_system_log_event(SystemLogEvent{SystemLogEventType::RecipeCompleted, "done"});
  r.record_log_events(queue, "test");
  EXPECT_TRUE(r.log_events.empty());
  // Stopping waits for the worker and must come before the query, or the rows might not be written
  // yet. The 0 says that no job was left over.
  EXPECT_EQ(queue->stop(), 0u);
  // The columns are separated by bars, and the first row ends in one because its detail is null.
  EXPECT_EQ(d.sql("SELECT kind, event, detail FROM log_event ORDER BY id"),
            "1|recipe failed|\n1|recipe completed|done\n");
  // From here on the queue is stopped, so the next event cannot be stored, and the capture sees
  // only what that second call logs.
  orv_test::LogCapture log("orv_app_lib::handlers", spdlog::level::err);
  r.push_system_log_event(SystemLogEvent{SystemLogEventType::RecipeFailed, std::nullopt});
  r.record_log_events(queue, "test");
  // Unlike queue_log_events, this call empties the list even when the queue refuses, since nobody
  // is left to try again.
  EXPECT_TRUE(r.log_events.empty());
  EXPECT_NE(log.text().find("test: 1 audit events lost (job queue stopped)"), std::string::npos) << log.text();
}

TEST(WebSocketFrame, PayloadTextIsEmbeddedAsAJsonString) {
  struct Case {
    std::string name, payload, frame;
  };
  const Case cases[] = {
      {"joined", R"({"user_id":"3"})", R"(["joined","{\"user_id\":\"3\"}"])"},
      {"missing_lab_device", R"({"user_id":"L","device_id":3})",
       R"(["missing_lab_device","{\"user_id\":\"L\",\"device_id\":3}"])"},
      {"error", "a\tb\nc", R"(["error","a\tb\nc"])"},
      {"error", std::string("trace \x1b[31mred\x01"), R"(["error","trace \u001b[31mred\u0001"])"},
  };
  for (const auto& c : cases) {
    auto f = generate_websocket_tx_message(c.name, c.payload);
    ASSERT_TRUE(f) << c.payload;
    EXPECT_EQ(*f, c.frame);
    const Json back = parse(*f);
    EXPECT_EQ(back[1].get<std::string>(), c.payload);  // the browser gets the text back unchanged
  }
}

TEST(WebSocketFrame, SendReachesTheBroadcastOrFailsWithoutReceivers) {
  orv_app_lib::state::AppState s(16, common::system::SystemSettings::default_settings());
  // The receiver has to exist before the send, because the message goes to those listening at that
  // moment.
  auto ch = s.channels();
  ASSERT_TRUE(send_websocket_tx_message("joined", "{}", UserId::user(3), s.channels().sender));
  auto r = ch.receiver.try_recv();
  ASSERT_EQ(r.status, orv_events::broadcast::RecvStatus::Ok);
  // Yields null if the event holds another type, hence the check before it is used.
  const auto* m = r.value->get<orv_events::events::messages::TxWebSocketMessage>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->user_id, UserId::user(3));
  EXPECT_EQ(m->payload, R"(["joined","{}"])");

  // The only receiver is moved into a block and destroyed there, so the send that follows has no
  // one to reach and must fail.
  auto [tx, rx] = orv_events::broadcast::channel<orv_events::events::GlobalEvent>(4);
  { auto gone = std::move(rx); }
  auto e = send_websocket_tx_message("joined", "{}", UserId::lab(), tx);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), Error::Kind::OrvEvents);
  EXPECT_EQ(e.error().display(), "channel closed");
}

TEST(PayloadHelpers, ExtractU8AndUsize) {
  struct Case {
    const char* json;
    std::optional<std::uint8_t> u8;
    std::optional<std::uint64_t> usize;
  };
  // Strings and numbers differ for u8: the string "256" is refused, while the number 300 is cut to
  // eight bits, 300 - 256 = 44. The last row is 2 to the power 64, one more than 64 bits can hold.
  const Case cases[] = {
      {R"("255")", 255, 255},
      {R"("256")", std::nullopt, 256},
      {"300", 44, 300},
      {"-1", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {R"("x")", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {R"("")", std::nullopt, std::nullopt},
      {R"("18446744073709551616")", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u::extract_u8(parse(c.json)), c.u8) << c.json;
    EXPECT_EQ(u::extract_usize(parse(c.json)), c.usize) << c.json;
  }
}

TEST(PayloadHelpers, ExtractAsBool) {
  struct Case {
    const char* payload;
    bool expected;
  };
  // Only true and the integer 1 count as set. Anything else is false and not an error, including a
  // missing member and a payload that is no object.
  for (const auto& c : {Case{R"({"f":true})", true}, Case{R"({"f":1})", true}, Case{R"({"f":2})", false},
                        Case{R"({"f":"true"})", false}, Case{R"({"f":1.0})", false}, Case{R"({"f":null})", false},
                        Case{R"({})", false}, Case{"[1]", false}})
    EXPECT_EQ(u::extract_as_bool("f", req(c.payload)), c.expected) << c.payload;
}

TEST(PayloadHelpers, ExtractUserId) {
  // An id that is already known wins, and the payload's "L" is not used.
  EXPECT_EQ(*u::extract_user_id(UserId::user(1), req(R"({"user_id":"L"})")), UserId::user(1));
  struct Case {
    const char* payload;
    std::optional<UserId> expected;
  };
  // "L" stands for the lab, and a user id may be a number or a string of digits. Negative,
  // fractional and missing ids are errors.
  for (const auto& c : {Case{R"({"user_id":"L"})", UserId::lab()}, Case{R"({"user_id":7})", UserId::user(7)},
                        Case{R"({"user_id":"7"})", UserId::user(7)}, Case{R"({"user_id":-7})", std::nullopt},
                        Case{R"({"user_id":1.5})", std::nullopt}, Case{R"({})", std::nullopt}}) {
    auto r = u::extract_user_id(std::nullopt, req(c.payload));
    if (c.expected) {
      ASSERT_TRUE(r) << c.payload;
      EXPECT_EQ(*r, *c.expected);
    } else {
      EXPECT_FALSE(r) << c.payload;
    }
  }
}

}  // namespace handler_frame_test

/*
 * Calls the user parameter handlers directly with built messages and checks the returned result,
 * the published events and, for the plain update, the values left in the state. Each test owns a
 * Fixture whose events() drains the listener, so every event count covers just what was published
 * since the previous drain. Sent payloads are compared as whole strings, which pins key order and
 * explicit nulls as well as values.
 */
#include <gtest/gtest.h>

#include "handlers_support.hpp"
#include "orv_app_lib/handlers/params.hpp"

namespace handlers_params_test {

using namespace handlers_test;
using namespace orv_app_lib::handlers::params;
using namespace orv_events::events::messages;

TEST(UserParams, UpdateReplacesByNameAndTellsRecipeProcesses) {
  Fixture f;
  auto params = f.state.get_user_params(UserId::user(3));
  // Both names are seeded so the cases can show merging: "a" goes from float 1.0 to int 5, while
  // "b", which no payload mentions, must still be there at the end.
  params.create_or_update_user_params({orv_param::Param{"a", "float", Json(1.0), std::nullopt},
                                       orv_param::Param{"b", "float", Json(2.0), std::nullopt}});
  // The list travels as JSON text inside the outer array, hence the escaped quotes. An empty
  // update is still published, as "[]".
  struct Case {
    const char* payload;
    const char* sent;
  } cases[] = {
      {R"({"params":[]})", R"(["updated_user_params","[]"])"},
      {R"({"params":[{"n":"a","d":"int","v":5,"t":null}]})",
       R"(["updated_user_params","[{\"d\":\"int\",\"n\":\"a\",\"t\":null,\"v\":5}]"])"},
  };
  for (const auto& c : cases) {
    auto r = handle_update_user_params(f.message("update_user_params", J(c.payload), UserId::user(3)));
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->reply, R"(["update_user_params","ack"])");
    auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    const auto* tx = events[0].get<TxTcpSocketMessage>();
    ASSERT_TRUE(tx);
    // With no client address the message is addressed by user id alone.
    EXPECT_FALSE(tx->client_address);
    EXPECT_EQ(tx->user_id, UserId::user(3));
    EXPECT_EQ(tx->response, orv_events::response::Response::UpdatedUserParams);
    EXPECT_EQ(tx->payload, c.sent);
  }
  auto held = params.read();
  ASSERT_EQ(held->size(), 2u);
  EXPECT_EQ(held->at("a").v, Json(5));
  EXPECT_EQ(held->at("b").v, Json(2.0));
}

TEST(UserParams, RecordedValuesAreStampedTogether) {
  Fixture f;
  auto r = handle_update_stored_user_params(
      f.message("update_user_recordables",
                J(R"({"params":[{"n":"a","d":"float","v":1,"t":5},{"n":"b","d":"float","v":2}]})"), UserId::user(2)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply, R"(["update_user_recordables","ack"])");
  auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  const auto* m = events[0].get<UserRecordableUpdatedMessage>();
  ASSERT_TRUE(m && m->data.size() == 2);
  EXPECT_EQ(m->user_id, UserId::user(2));
  ASSERT_TRUE(m->data[0].t);
  // "a" arrived with t 5 and "b" with none. The bound rules out the 5, so the handler must have
  // replaced it, and the equality below shows one stamp serves the whole batch.
  EXPECT_GT(*m->data[0].t, 1'600'000'000'000);
  EXPECT_EQ(m->data[0].t, m->data[1].t);
}

TEST(UserParams, ClearPublishesThenTellsTheRoom) {
  Fixture f;
  // An absent "all" stays unset and is pushed as null, distinct from an explicit false.
  struct Case {
    const char* payload;
    std::optional<bool> all;
    std::optional<std::vector<std::string>> names;
    const char* room;
  } cases[] = {
      {R"({"all":true})", true, std::nullopt, R"(["cleared_user_recordables","{\"all\":true,\"params\":null}"])"},
      {"{}", std::nullopt, std::nullopt, R"(["cleared_user_recordables","{\"all\":null,\"params\":null}"])"},
      {R"({"all":false,"params":["flow"]})", false, std::vector<std::string>{"flow"},
       R"(["cleared_user_recordables","{\"all\":false,\"params\":[\"flow\"]}"])"},
  };
  for (const auto& c : cases) {
    auto r = handle_clear_stored_user_params(f.message("clear_user_recordables", J(c.payload), UserId::lab()));
    ASSERT_TRUE(r) << c.payload;
    EXPECT_FALSE(r->reply);
    auto events = f.events();
    ASSERT_EQ(events.size(), 2u);
    const auto* clear = events[0].get<ClearUserRecordableMessage>();
    const auto* room = events[1].get<TxWebSocketMessage>();
    ASSERT_TRUE(clear && room);
    EXPECT_EQ(clear->user_id, UserId::lab());
    EXPECT_EQ(clear->all, c.all);
    EXPECT_EQ(clear->params, c.names);
    EXPECT_EQ(room->user_id, UserId::lab());
    EXPECT_EQ(room->payload, c.room);
  }
}

TEST(UserParams, UnreadablePayloadsAreJsonErrors) {
  Fixture f;
  for (auto handler : {handle_update_user_params, handle_update_stored_user_params, handle_clear_stored_user_params}) {
    for (const char* bad : {"5", R"("x")"}) {
      auto r = handler(f.message("update_user_params", J(bad)));
      ASSERT_FALSE(r) << bad;
      EXPECT_EQ(r.error().kind(), orv_app_lib::error::Error::Kind::Json);
    }
  }
  // An empty object fails here because these two need "params"; the clear handler accepts it, as
  // the test above shows.
  for (auto handler : {handle_update_user_params, handle_update_stored_user_params}) {
    auto r = handler(f.message("update_user_params", J("{}")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), orv_app_lib::error::Error::Kind::Json);
  }
  // One drain at the end covers all eight failed calls.
  EXPECT_TRUE(f.events().empty());
}

}  // namespace handlers_params_test

// The recipe, process, prompt and input handlers driven as the WebSocket
// session and the recipe-process dispatcher drive them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json/json.hpp"
#include "orv_app_lib/handlers/process.hpp"
#include "orv_app_lib/handlers/recipe.hpp"
#include "orv_app_lib/state/recipe.hpp"
#include "orv_devices/devices.hpp"
#include "orv_devices/pump/peristaltic/pump.hpp"
#include "orv_events/response.hpp"
#include "recipe_fixture.hpp"

namespace recipe_handlers_test {

using namespace recipe_test;
using namespace orv_app_lib::handlers;
using common::json::Json;
using orv_events::events::GlobalEvent;
using orv_types::recipe::RecipeStatus;
using Kind = GlobalEvent::Kind;

namespace {

const Source kBrowser = WebSocketSource{};
// Stands for the connection of a recipe process; its requests carry no account.
const Source kProcess = TcpSource{orv_events::events::SocketAddress{.bytes = {127, 0, 0, 1}, .port = 40000}};
const UserId kUser = UserId::user(3);

// Builds the message a dispatcher would hand to a handler. Only a browser request gets an acting
// account, 5, which differs from the recipe's user 3, so a test can see which of the two an event
// names. The payload is JSON text, and "null" serves the handlers that need none.
HandlerMessage request(Session& s, std::string name, const char* payload = "null", const Source& source = kBrowser) {
  HandlerMessage m;
  m.user_id = kUser;
  if (std::holds_alternative<WebSocketSource>(source)) m.app_user_id = UserId::user(5);
  m.request = {std::move(name), Json::parse(payload)};
  m.state = s.state;
  m.source = source;
  return m;
}

// Reduces events to their kinds, so that a test can check number and order first and then open
// single payloads.
std::vector<Kind> kinds(const std::vector<GlobalEvent>& events) {
  std::vector<Kind> out;
  for (const auto& e : events) out.push_back(e.kind());
  return out;
}

// The [name, payload] frame of a TxWebSocket event, payload parsed.
std::pair<std::string, Json> frame(const GlobalEvent& e) {
  // The payload is the text of a two-element array whose second element is JSON text again, so it
  // is parsed twice. The caller must have checked the kind, as the pointer from get is
  // dereferenced directly.
  const auto f = Json::parse(e.get<orv_events::events::messages::TxWebSocketMessage>()->payload);
  return {f[0].get<std::string>(), Json::parse(f[1].get<std::string>())};
}

// Running or sleeping: neither stopped nor ended.
bool alive(std::uint64_t pid) {
  // A stopped process ('T'), a zombie ('Z') and a missing one (0) all count as not alive.
  const char c = proc_state(pid);
  return c == 'R' || c == 'S' || c == 'D';
}

// Fetched anew for each check, so a test reads the status as it is after the last handler.
orv_types::recipe::UserRecipe recipe_of(Session& s) { return s.state.setup(kUser).recipe(); }

}  // namespace

TEST(RecipeRunHandlers, PauseIsEchoedToTheProcessOnlyFromTheBrowser) {
  Session s;
  Sleeper child;
  orv_app_lib::state::recipe::set_recipe_pid(s.state, kUser, static_cast<std::uint64_t>(child.pid));

  // The request comes from the process itself, so it gets an ack and no event is sent back to it.
  auto r = handle_pause_recipe(request(s, "pause_recipe", "null", kProcess));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply, R"(["pause_recipe","ack"])");
  EXPECT_TRUE(r->log_events.empty()) << "no account behind a process";
  EXPECT_TRUE(s.drain().empty());
  EXPECT_TRUE(eventually([&] { return proc_state(static_cast<std::uint64_t>(child.pid)) == 'T'; }));

  // The child is already stopped, yet a pause from the browser is still recorded for the account
  // and passed on to the process.
  r = handle_pause_recipe(request(s, "pause_recipe"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->log_events.size(), 1u);
  auto events = s.drain();
  ASSERT_EQ(kinds(events), std::vector<Kind>{Kind::TxTcpSocket});
  const auto* tx = events[0].get<orv_events::events::messages::TxTcpSocketMessage>();
  EXPECT_EQ(tx->user_id, kUser);
  // No address is set; the message names only the user.
  EXPECT_FALSE(tx->client_address);
  EXPECT_EQ(tx->response, orv_events::response::Response::RecipeStatus);
  // The second element is itself JSON text, here of a string, hence the escaped inner quotes.
  EXPECT_EQ(tx->payload, R"(["recipe_status","\"pause_recipe\""])");
  EXPECT_EQ(recipe_of(s).get_status(), RecipeStatus::Paused);
}

// The steps build on each other: estop, a run that is not confirmed, a confirmed run, a run while
// already running, and at last a kill.
TEST(RecipeRunHandlers, EstopStopsDevicesTwiceAndRunAsksForConfirmation) {
  Session s;
  Sleeper child;
  const auto pid = static_cast<std::uint64_t>(child.pid);
  orv_app_lib::state::recipe::set_recipe_pid(s.state, kUser, pid);
  ASSERT_TRUE(s.state.add_temp_device(kUser, 3));

  auto r = handle_estop_recipe(request(s, "estop_recipe"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->reply);
  EXPECT_EQ(r->log_events.size(), 1u);
  auto events = s.drain();
  // The order is fixed: the devices are stopped, the process is told, and the devices are stopped
  // once more.
  ASSERT_EQ(kinds(events), (std::vector<Kind>{Kind::Estop, Kind::TxTcpSocket, Kind::Estop}));
  EXPECT_EQ(*events[0].get<orv_events::events::messages::EstopMessage>(),
            (orv_events::events::messages::EstopMessage{kUser, std::nullopt}));
  EXPECT_EQ(events[1].get<orv_events::events::messages::TxTcpSocketMessage>()->payload,
            R"(["recipe_status","\"estop_recipe\""])");
  EXPECT_TRUE(eventually([&] { return proc_state(pid) == 'T'; }));
  EXPECT_EQ(recipe_of(s).get_status(), RecipeStatus::Estopped);

  // Not confirmed: one question to the room, nothing else.
  r = handle_run_recipe(request(s, "run_recipe", "{}"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->reply);
  EXPECT_TRUE(r->log_events.empty());
  events = s.drain();
  // Without "force" an estopped recipe is not resumed. The question goes out as one frame, and
  // both the stored status and the stopped process stay as they were.
  ASSERT_EQ(kinds(events), std::vector<Kind>{Kind::TxWebSocket});
  auto [name, payload] = frame(events[0]);
  EXPECT_EQ(name, "recipe_status");
  EXPECT_EQ(payload["action"], "confirm");
  EXPECT_EQ(recipe_of(s).get_status(), RecipeStatus::Estopped);
  EXPECT_EQ(proc_state(pid), 'T');

  // Confirmed without a selection: the empty status, the process told, resumed.
  r = handle_run_recipe(request(s, "run_recipe", R"({"force": true, "device_ids": null})"));
  ASSERT_TRUE(r) << r.error().debug();
  events = s.drain();
  // The status frame that clears the question comes before the message to the process.
  ASSERT_EQ(kinds(events), (std::vector<Kind>{Kind::TxWebSocket, Kind::TxTcpSocket}));
  std::tie(name, payload) = frame(events[0]);
  EXPECT_EQ(payload, Json::parse(R"({"action":"","status":"","error":null,"messages":[]})"));
  EXPECT_EQ(events[1].get<orv_events::events::messages::TxTcpSocketMessage>()->payload,
            R"(["recipe_status","\"run_recipe\""])");
  // The event names the state the recipe was resumed from, so that state must be read before the
  // status becomes Running.
  ASSERT_EQ(r->log_events.size(), 1u);
  const auto& ev = std::get<UserLogEvent>(r->log_events.front().event);
  EXPECT_EQ(ev.detail, "resumed recipe in sim mode with PID " + std::to_string(pid) + " from the estopped state");
  EXPECT_EQ(recipe_of(s).get_status(), RecipeStatus::Running);
  EXPECT_TRUE(eventually([&] { return proc_state(pid) != 'T'; }));

  // Not estopped: "force" changes nothing, the recipe is simply resumed.
  r = handle_run_recipe(request(s, "run_recipe", R"({"force": true})"));
  ASSERT_TRUE(r);
  // No question was open, so there is no status frame to clear it this time.
  EXPECT_EQ(kinds(s.drain()), std::vector<Kind>{Kind::TxTcpSocket});
  EXPECT_EQ(std::get<UserLogEvent>(r->log_events.front().event).detail,
            "resumed recipe in sim mode with PID " + std::to_string(pid) + " from the running state");

  // Kill: no reply, nothing to the process, the child ends.
  r = handle_kill_recipe(request(s, "kill_recipe"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->reply);
  EXPECT_TRUE(s.drain().empty());
  EXPECT_EQ(recipe_of(s).get_status(), RecipeStatus::Killed);
  // The child belongs to this test and is reaped only by the Sleeper's destructor, so it ends as a
  // zombie and does not vanish.
  EXPECT_TRUE(eventually([&] { return proc_state(pid) == 'Z'; }));
}

// A two-channel serial peristaltic pump at id 3 of the user, both channels
// running (finite clockwise, continuous counter-clockwise), then stopped.
void add_running_pump(Session& s, const UserId& user) {
  // The ASSERT macros return from the function they are in, which is why this helper returns void.
  // A failed one ends the helper but not the test that called it.
  orv_events::events::messages::AddDeviceMessage m;
  m.user_id = user;
  m.device_id = 3;
  m.mapping = {common::device::kinds::Type::PeristalticPump, 2, 0};
  m.interface = common::interface::Interface::Serial;
  ASSERT_TRUE(s.state.setup(user).add_device(m));
  auto list = s.state.get_device_list(user);
  {
    // The inner block gives up the mutable entry before list.estop() goes over the same devices.
    auto entry = list.get_mut(3);
    ASSERT_TRUE(entry);
    // The cast gives null if the device is of another type, which the next line catches.
    auto* pump = dynamic_cast<orv_devices::pump::peristaltic::Pump*>((*entry)->device.get());
    ASSERT_TRUE(pump);
    // The 10.0 and 2.5 of this channel and the 2.0 of the other appear again in the reference
    // commands of the next test.
    pump->device.live[0] = orv_devices::pump::peristaltic::Live{5.0, 2.5, 10.0f, 1, 1};
    pump->device.live[1] = orv_devices::pump::peristaltic::Live{0, 0, 2.0f, 2, 0};
  }
  // Must come after the live values are set, since the later resume is built from what was running
  // at the stop.
  list.estop();
}

// The bytes of each SendInterfaceData among the events.
std::vector<std::vector<std::uint8_t>> sent_frames(const std::vector<GlobalEvent>& events) {
  // Keeps the order of sending and skips events of other kinds, so the result is empty if nothing
  // went to an interface.
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& e : events)
    if (const auto* m = e.get<common::interface::InterfaceMessage>()) {
      const auto d = m->into_data();
      out.emplace_back(d.span().begin(), d.span().end());
    }
  return out;
}

TEST(RecipeRunHandlers, ConfirmedResumeRestartsOnlyTheSelectedChannels) {
  // The frames a pump sends for these restarts, from a pump of another user.
  Session reference;
  // Set up like the pump under test but in a session of its own, so the reference commands do not
  // touch the state being checked.
  add_running_pump(reference, UserId::user(8));
  auto ref_list = reference.state.get_device_list(UserId::user(8));
  // Builds the expected bytes by sending an ordinary device command through the same conversion.
  // The commands array has one slot per channel, and null leaves that channel alone.
  auto frames_for = [&](const char* commands) {
    auto routed = orv_devices::json_to_interface_message(
        Json::parse(std::string(R"({"device_id":3,"action":3,"record":null,"command":{"commands":)") + commands + "}}"),
        ref_list);
    // Two things are checked, that the conversion succeeded and that it produced a value. EXPECT
    // is used because an ASSERT cannot return from a lambda that yields a value.
    EXPECT_TRUE(routed && *routed);
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& m : *(*routed)->first.messages) {
      const auto d = m.into_data();
      out.emplace_back(d.span().begin(), d.span().end());
    }
    return out;
  };
  const auto first_only = frames_for("[[1,1,3,10.0,2.5,4],null]");
  const auto second_only = frames_for("[null,[0,2,3,2.0,null,null]]");
  // If the two were equal or empty, the cases below could not show which channel was restarted.
  ASSERT_FALSE(first_only.empty());
  ASSERT_NE(first_only, second_only);

  struct Case {
    // One flag per channel under the device id: {"3": [1, 0]} restarts the first channel of device
    // 3 and leaves the second stopped.
    const char* selection;
    std::vector<std::vector<std::uint8_t>> frames;
    bool offer_left;  // the pump still offers a resume afterwards
  };
  // Choosing one channel also ends the offer for the other one. A null selection sends no frames,
  // and the offer stays.
  const std::vector<Case> cases{
      {R"({"3": [1, 0]})", first_only, false},
      {R"({"3": [0, 1]})", second_only, false},
      {"null", {}, true},
  };
  for (const auto& c : cases) {
    Session s;
    add_running_pump(s, kUser);
    // Set by hand, as no process is recorded here; the selection is used when an estopped recipe
    // is confirmed.
    recipe_of(s).update_status("estopped");
    const std::string payload = std::string(R"({"force": true, "device_ids": )") + c.selection + "}";
    auto r = handle_run_recipe(request(s, "run_recipe", payload.c_str()));
    ASSERT_TRUE(r) << c.selection << ": " << r.error().debug();
    auto events = s.drain();
    EXPECT_EQ(sent_frames(events), c.frames) << c.selection;
    // Needed before the index size() - 2 below, which would wrap around on a shorter list.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].kind(), Kind::TxWebSocket) << "the empty status, after the frames";
    EXPECT_EQ(events.back().kind(), Kind::TxTcpSocket);
    EXPECT_EQ(s.state.get_device_list(kUser).get_eresume_messages().messages.empty(), !c.offer_left) << c.selection;
  }
}

TEST(RecipeRunHandlers, MalformedRunPayloads) {
  Session s;
  recipe_of(s).update_status("estopped");
  // "force" must be a boolean, the device ids must be numbers, and the payload must be an object.
  // The id 300 and the flag 256 are refused for their size, both being above 255.
  for (const char* p : {R"({"force": 1})", R"({"device_ids": {"300": [1]}})", R"({"device_ids": {"3": [256]}})",
                        R"({"device_ids": {"x": [1]}})", R"("run")"}) {
    auto r = handle_run_recipe(request(s, "run_recipe", p));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind(), orv_app_lib::error::Error::Kind::Json) << p;
  }
  // The payload is read in full before anything is done: no event was sent, and the recipe is
  // still estopped.
  EXPECT_TRUE(s.drain().empty());
  EXPECT_EQ(recipe_of(s).get_status(), RecipeStatus::Estopped);
}

// A takeover that kills a live run records it for the slot's own account
// (the lab has none); the process's own run keeps the slot without events.
TEST(RecipeProcessHandlers, RegisterTakesOverTheSlot) {
  using orv_app_lib::db::log_event::user::UserLogEvent;
  using orv_app_lib::db::log_event::user::UserLogEventType;
  struct Case {
    const char* name;
    // An absent setting acts like true, so the old process is killed; only an explicit false lets
    // it live on.
    std::optional<bool> force_kill;
    bool stored;  // a process is recorded before
    bool same;    // the reported pid is the recorded one
    bool old_killed;
    // Defaults to the numbered user, so only the lab case has to name one.
    UserId user = kUser;
  } cases[] = {
      {"own process", std::nullopt, true, true, false},
      {"takeover, setting absent", std::nullopt, true, false, true},
      {"takeover, setting true", true, true, false, true},
      {"takeover, setting false", false, true, false, false},
      {"nothing recorded", std::nullopt, false, false, false},
      {"takeover of the lab", std::nullopt, true, false, true, UserId::lab()},
  };
  for (const auto& c : cases) {
    TempRoot root;
    auto settings = settings_in(root.path);
    settings.settings.recipe.force_kill_on_queue = c.force_kill;
    Session s(settings);
    // Two real children per round: old plays the recorded run and fresh the process that reports
    // itself. Both are killed and reaped when the round ends.
    Sleeper old, fresh;
    const auto old_pid = static_cast<std::uint64_t>(old.pid);
    // In the "own process" case the recorded pid registers again, so nothing is taken over.
    const auto new_pid = c.same ? old_pid : static_cast<std::uint64_t>(fresh.pid);
    auto recipe = s.state.setup(c.user).recipe();
    if (c.stored) orv_app_lib::state::recipe::set_recipe_pid(s.state, c.user, old_pid);
    recipe.update_status("running");
    orv_types::recipe::Prompt prompt;
    prompt.message = "?";
    // A pending prompt from the earlier run, there to see that registering clears it.
    recipe.set_prompt(prompt);

    const std::string payload = R"({"pid": )" + std::to_string(new_pid) + "}";
    auto message = request(s, "register_process", payload.c_str(), kProcess);
    // request fills in the numbered user, which the lab case has to replace.
    message.user_id = c.user;
    auto r = handle_register_process(message);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->reply, R"(["register_process","ack"])");
    if (c.old_killed && !c.user.is_lab()) {
      ASSERT_EQ(r->log_events.size(), 1u) << c.name;
      const auto& e = std::get<UserLogEvent>(r->log_events[0].event);
      // The request carries no account, so the kill is recorded for the slot's user 3.
      EXPECT_EQ(e.user_id, 3);
      EXPECT_EQ(e.kind, UserLogEventType::KilledRecipe);
      EXPECT_EQ(e.detail, "killed recipe in sim mode with PID " + std::to_string(old_pid));
    } else {
      EXPECT_TRUE(r->log_events.empty()) << c.name;
    }
    // The reported pid is stored even where the old process was left alive.
    EXPECT_EQ(recipe.get_pid(), new_pid) << c.name;
    // Cleared in each case, also when the process that registers is the recorded one.
    EXPECT_FALSE(recipe.get_prompt()) << c.name;
    // The new run shows "running" at once; the killed one is remembered.
    EXPECT_EQ(recipe.get_status(), RecipeStatus::Running) << c.name;
    const auto run = recipe.run();
    // The run remembers a killed predecessor only if one was really killed, so "setting false"
    // leaves this empty.
    EXPECT_EQ(run.killed.has_value(), c.old_killed) << c.name;
    EXPECT_EQ(run.process->pid, new_pid) << c.name;
    if (c.old_killed) {
      EXPECT_TRUE(eventually([&] { return proc_state(old_pid) == 'Z'; })) << c.name;
    } else {
      // Covers the process that registers itself, the setting false, and the old child that was
      // never recorded.
      EXPECT_TRUE(alive(old_pid)) << c.name;
    }
    EXPECT_TRUE(alive(static_cast<std::uint64_t>(fresh.pid))) << c.name;
  }
}

// A process taking over a slot whose run has already ended: that run's end
// is recorded first, in the response, and once.
TEST(RecipeProcessHandlers, TakeoverOfAnEndedRunRecordsItsEnd) {
  using orv_app_lib::db::log_event::system::SystemLogEvent;
  using orv_app_lib::db::log_event::system::SystemLogEventType;
  struct Case {
    // The contents of the error file decide the outcome. Both rounds end the old process in the
    // same way, yet empty gives "completed" and any text gives "failed" with that text added to
    // the event.
    std::string std_err;
    SystemLogEventType kind;
    std::string tail;  // after "recipe with PID <pid>"
  } cases[] = {
      {"", SystemLogEventType::RecipeCompleted, " completed in sim mode"},
      {"oops\n", SystemLogEventType::RecipeFailed, " failed in sim mode: oops\n"},
  };
  for (const auto& c : cases) {
    Session s;
    Sleeper old, fresh;
    const auto old_pid = static_cast<std::uint64_t>(old.pid);
    orv_app_lib::state::recipe::set_recipe_pid(s.state, kUser, old_pid);
    recipe_of(s).update_status("running");
    ::kill(old.pid, SIGKILL);
    // Waiting for the child removes its /proc entry; until then it would linger there as a zombie.
    ASSERT_TRUE(orv_util::command::wait_child(old.pid));
    // Keeps the destructor from signalling and waiting for a pid that has been reaped and may be
    // in use again.
    old.pid = -1;
    const auto err_file = s.settings.user_recipe_stderr_file(kUser.to_string());
    // Nothing was launched in this session, so the folder of the error file is made by hand.
    fs::create_directories(err_file.parent_path());
    std::ofstream(err_file) << c.std_err;

    const std::string payload = R"({"pid": )" + std::to_string(fresh.pid) + "}";
    auto r = handle_register_process(request(s, "register_process", payload.c_str(), kProcess));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->log_events.size(), 1u) << c.tail;
    // This is a system event and not a user event, so std::get would throw if the end were
    // recorded as a kill.
    const auto& e = std::get<SystemLogEvent>(r->log_events[0].event);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.detail, "recipe with PID " + std::to_string(old_pid) + c.tail);
    const auto run = recipe_of(s).run();
    EXPECT_EQ(run.process->pid, static_cast<std::uint32_t>(fresh.pid));
    EXPECT_EQ(run.status, RecipeStatus::Running);
    // The end belongs to the old run and must not carry over to the one that replaced it.
    EXPECT_FALSE(run.ended) << "the new run has not ended";
    // The same process registering again changes nothing.
    r = handle_register_process(request(s, "register_process", payload.c_str(), kProcess));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->log_events.empty());
  }
}

// The first half covers the status texts a process may report, the second half payloads that must
// change nothing.
TEST(RecipeProcessHandlers, UpdateStatusAndMalformedPayloads) {
  Session s;
  struct Case {
    const char* payload;
    // Letter case does not matter, and a doubled space reads like a single one: "comm  error"
    // gives CommError.
    RecipeStatus after;
  } cases[] = {{R"({"status": "complete"})", RecipeStatus::Complete},
               {R"({"status": "Complete"})", RecipeStatus::Complete},
               {R"({"status": "comm error"})", RecipeStatus::CommError},
               {R"({"status": "comm  error"})", RecipeStatus::CommError}};
  for (const auto& c : cases) {
    auto r = handle_update_process_status(request(s, "update_process", c.payload, kProcess));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reply, R"(["update_process","ack"])");
    EXPECT_EQ(recipe_of(s).get_status(), c.after) << c.payload;
  }
  // The status is required and must be a text.
  for (const char* p : {"{}", R"({"status": 3})", "null"}) {
    auto r = handle_update_process_status(request(s, "update_process", p, kProcess));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind(), orv_app_lib::error::Error::Kind::Json);
  }
  Sleeper child;
  // Records a live process first, so that the refused registrations below have something they
  // could wrongly replace or kill.
  orv_app_lib::state::recipe::set_recipe_pid(s.state, kUser, static_cast<std::uint64_t>(child.pid));
  // A pid must be a whole number that is not negative; the text "12" is not converted.
  for (const char* p : {"{}", R"({"pid": -1})", R"({"pid": "12"})", R"({"pid": 1.5})", "[]"}) {
    auto r = handle_register_process(request(s, "register_process", p, kProcess));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind(), orv_app_lib::error::Error::Kind::Json);
  }
  EXPECT_EQ(recipe_of(s).get_pid(), static_cast<std::uint64_t>(child.pid));
  EXPECT_TRUE(alive(static_cast<std::uint64_t>(child.pid)));
}

TEST(RecipePromptHandlers, PromptExchange) {
  Session s;
  auto r = handle_get_recipe_prompt(request(s, "get_recipe_prompt", "null", kProcess));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->reply) << "nothing pending: the dispatcher acknowledges";

  const char* first = R"({"prompt": {"message": "first", "timeout_s": null, "start_time": 1, "pause_recipe": false}})";
  const char* second = R"({"prompt": {"message": "second", "timeout_s": 30, "start_time": 2, "pause_recipe": true}})";
  // There is one place for a prompt, so the second replaces the first, as the read below shows.
  for (const char* p : {first, second}) {
    r = handle_set_recipe_prompt(request(s, "set_recipe_prompt", p, kProcess));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reply, R"(["set_recipe_prompt","ack"])");
  }
  r = handle_get_recipe_prompt(request(s, "get_recipe_prompt", "null", kProcess));
  ASSERT_TRUE(r && r->reply);
  // The reply is a two-element array whose second element is JSON text, to be parsed on its own.
  const auto reply = Json::parse(*r->reply);
  EXPECT_EQ(reply[0], "get_recipe_prompt");
  // Compared without key order: the response text sorts its keys.
  EXPECT_EQ(nlohmann::json::parse(reply[1].get<std::string>()), nlohmann::json::parse(second));

  // A prompt without its fields is refused, and the one already pending stays in place.
  EXPECT_FALSE(handle_set_recipe_prompt(request(s, "set_recipe_prompt", R"({"prompt": {}})", kProcess)));
  EXPECT_EQ(recipe_of(s).get_prompt()->message, "second");

  // Answered with "pause_recipe" true but no process: cleared, nothing resumed.
  recipe_of(s).update_status("paused");
  r = handle_do_recipe_prompt(request(s, "do_recipe_prompt"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply, R"(["do_recipe_prompt","ack"])");
  EXPECT_FALSE(recipe_of(s).get_prompt());
  EXPECT_EQ(recipe_of(s).get_status(), RecipeStatus::Paused);
  // Answering again with nothing pending still succeeds, so a late or repeated answer does no
  // harm.
  EXPECT_TRUE(handle_do_recipe_prompt(request(s, "do_recipe_prompt")));
  EXPECT_TRUE(s.drain().empty());

  // With a paused process the answer resumes it.
  Sleeper child;
  const auto pid = static_cast<std::uint64_t>(child.pid);
  orv_app_lib::state::recipe::set_recipe_pid(s.state, kUser, pid);
  // Sent as the process, which stops the child without an event going to a socket.
  ASSERT_TRUE(handle_pause_recipe(request(s, "pause_recipe", "null", kProcess)));
  ASSERT_TRUE(handle_set_recipe_prompt(request(s, "set_recipe_prompt", second, kProcess)));
  // Waits until the child has really stopped; otherwise the alive check at the end could pass
  // before the stop had taken effect.
  ASSERT_TRUE(eventually([&] { return proc_state(pid) == 'T'; }));
  ASSERT_TRUE(handle_do_recipe_prompt(request(s, "do_recipe_prompt")));
  EXPECT_EQ(recipe_of(s).get_status(), RecipeStatus::Running);
  EXPECT_TRUE(eventually([&] { return alive(pid); }));
}

TEST(RecipeInputHandlers, InputExchange) {
  Session s;
  // Collecting has a side effect: the call returns the value and removes the pending input, so
  // where value() is called matters to the steps after it.
  auto value = [&] {
    auto r = handle_get_recipe_input_value(request(s, "get_recipe_input_value", "null", kProcess));
    EXPECT_TRUE(r && r->reply);
    const auto reply = Json::parse(*r->reply);
    EXPECT_EQ(reply[0], "get_recipe_input_value");
    return Json::parse(reply[1].get<std::string>());
  };
  EXPECT_EQ(value(), Json::parse(R"({"value": null})")) << "nothing pending";
  auto r = handle_get_recipe_input(request(s, "get_recipe_input", "null", kProcess));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->reply);
  // An answer with nothing pending is accepted, like the answer to a prompt.
  EXPECT_TRUE(handle_do_recipe_input(request(s, "do_recipe_input", R"({"value": 1})")));

  const std::string input =
      R"({"message": "how many?", "timeout_s": null, "start_time": 5, "pause_recipe": false, "input_type": "text_input",)"
      R"( "options": [], "rows": [], "dtype": "int", "value": null})";
  const std::string set = R"({"input": )" + input + "}";
  r = handle_set_recipe_input(request(s, "set_recipe_input", set.c_str(), kProcess));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply, R"(["set_recipe_input","ack"])");

  // Collected before the answer: null, and the request is gone.
  EXPECT_EQ(value(), Json::parse(R"({"value": null})"));
  EXPECT_FALSE(recipe_of(s).get_input());

  // The collection above removed the input, so it has to be set again before it can be answered.
  ASSERT_TRUE(handle_set_recipe_input(request(s, "set_recipe_input", set.c_str(), kProcess)));
  // The key "value" is required. A refused answer leaves the input pending, which the valid answer
  // below relies on.
  for (const char* p : {"{}", "null", R"({"val": 1})"}) {
    auto bad = handle_do_recipe_input(request(s, "do_recipe_input", p));
    ASSERT_FALSE(bad) << p;
    EXPECT_EQ(bad.error().kind(), orv_app_lib::error::Error::Kind::Json);
  }
  // The answer may be any JSON, here an array although the input asks for an "int".
  r = handle_do_recipe_input(request(s, "do_recipe_input", R"({"value": [1, 2]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply, R"(["do_recipe_input","ack"])");
  // Unlike the value request, this one only reads: the input stays pending with its answer filled
  // in, so value() can still collect it afterwards.
  r = handle_get_recipe_input(request(s, "get_recipe_input", "null", kProcess));
  ASSERT_TRUE(r && r->reply);
  // The outer parse opens the reply array, the inner one the JSON text in its second element.
  auto got = Json::parse(Json::parse(*r->reply)[1].get<std::string>());
  EXPECT_EQ(got["input"]["value"], Json::parse("[1, 2]"));
  EXPECT_EQ(got["input"]["message"], "how many?");
  EXPECT_EQ(value(), Json::parse(R"({"value": [1, 2]})"));
  EXPECT_FALSE(recipe_of(s).get_input());

  // An input that pauses the recipe is resumed by its answer.
  Sleeper child;
  const auto pid = static_cast<std::uint64_t>(child.pid);
  orv_app_lib::state::recipe::set_recipe_pid(s.state, kUser, pid);
  ASSERT_TRUE(handle_pause_recipe(request(s, "pause_recipe", "null", kProcess)));
  std::string pausing = set;
  // 21 is the length of the replaced text: 14 for the quoted key, 2 for the colon and the space, 5
  // for false.
  pausing.replace(pausing.find(R"("pause_recipe": false)"), 21, R"("pause_recipe": true)");
  ASSERT_TRUE(handle_set_recipe_input(request(s, "set_recipe_input", pausing.c_str(), kProcess)));
  // As with the prompt, the child must be seen stopped before the answer, or the last check would
  // prove nothing.
  ASSERT_TRUE(eventually([&] { return proc_state(pid) == 'T'; }));
  ASSERT_TRUE(handle_do_recipe_input(request(s, "do_recipe_input", R"({"value": "7"})")));
  // The status is stored by the time the handler returns, while the process itself needs a moment
  // to continue, so only its state is polled.
  EXPECT_EQ(recipe_of(s).get_status(), RecipeStatus::Running);
  EXPECT_TRUE(eventually([&] { return alive(pid); }));
}

}  // namespace recipe_handlers_test

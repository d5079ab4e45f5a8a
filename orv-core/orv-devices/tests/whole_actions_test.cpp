// Every action of every pump and valve kind either applies whole or changes
// nothing and sends nothing.

#include <functional>
#include <string>

#include "orv_devices/devices.hpp"
#include "orv_devices/pump/peristaltic/pump.hpp"
#include "orv_devices/pump/syringe/pump.hpp"
#include "orv_devices/valve/pinch.hpp"
#include "orv_devices/valve/solenoid.hpp"
#include "support.hpp"

namespace whole_actions_test {

namespace {

using common::interface::Interface;
namespace per = orv_devices::pump::peristaltic;
namespace syr = orv_devices::pump::syringe;
using orv_devices::valve::pinch::PinchValve;
using orv_devices::valve::solenoid::SolenoidValve;

// The id is fixed at 1 to match the one subject() passes on. An empty command leaves the key out
// altogether, which is not the same as a null.
Json action(int code, const std::string& command) {
  Json a = Json::object();
  a["device_id"] = 1;
  a["action"] = code;
  a["record"] = nullptr;
  if (!command.empty()) a["command"] = J(command.c_str());
  return a;
}

// Everything an action could change: the JSON form (base, live, stat,
// recorded, config), the emergency-stop copy and the simulation state.
template <class M>
std::string state(const M& m) {
  std::string s = m.to_json()->dump();
  // The requires checks let one template serve devices with and without these fields: a branch is
  // compiled only where the member exists. A new device kind with other simulation fields needs
  // its own branch, or changes to them go unnoticed.
  if constexpr (requires { m.device.cached->live; })
    s += " cached " + (m.device.cached ? common::json::to_string(m.device.cached->live) : std::string("none"));
  for (const auto& e : m.device.emulated) {
    if constexpr (requires { e.ticker; }) s += " " + e.ticker.debug();
    if constexpr (requires { e.ml_done_cache; }) s += " " + std::to_string(e.ml_done_cache);
    if constexpr (requires { e.ml_min_cache; })
      s += " " + std::to_string(e.ml_min_cache) + std::to_string(e.status_cache);
  }
  return s;
}

// A device in the middle of its work, behind the one interface the table uses.
struct Subject {
  // Both closures share one device, so a snapshot taken after act shows what act did. They also
  // keep the device alive for as long as the Subject exists.
  std::function<orv_types::device::DeviceResult<orv_types::device::ActionResponse>(const Json&)> act;
  std::function<std::string()> snapshot;
};

template <class M>
Subject subject(std::shared_ptr<M> m) {
  return {[m](const Json& v) { return m->handle_action(v, 1); }, [m] { return state(*m); }};
}

// Two running channels that have delivered something, and an emergency-stop copy.
Subject sim_peristaltic() {
  auto p = std::make_shared<per::Pump>(per::Pump::make(2, Interface::Sim, 0));
  // Channel 0 runs without a volume and channel 1 with one of 2.0, so both kinds of start are
  // under way when an action arrives.
  EXPECT_TRUE(p->handle_action(action(3, R"({"commands":[[0,1,3,6.0,null,null],[1,2,3,3.0,2.0,4]]})"), 1));
  // The tick at 0 only gives the clock a start. The two after it each move the simulation on by a
  // second.
  for (int t : {0, 1000, 2000}) EXPECT_TRUE(p->update(tick_at(t)));
  p->estop();  // the lab's pumps keep running; the copy is taken
  return subject(p);
}

// Running channels as the status replies left them, and an emergency-stop copy.
void hardware_running(std::shared_ptr<per::Pump>& p) {
  // A hardware pump learns its state from replies, so the fields are written directly. The values
  // are unlike those of a new device, which makes a reset show in the snapshot.
  for (auto& l : p->device.live) {
    l.status = 1;
    l.mode = 1;
    l.ml_target = 4.0;
    l.ml_done = 1.5;
    l.ml_min = 2.0f;
  }
  // The stop comes after the fields are written, so the copy it takes holds the running values and
  // not the initial ones.
  p->estop();
}

void hardware_running(std::shared_ptr<syr::Pump>& p) {
  for (auto& l : p->device.live) {
    l.status = 1;
    l.mode = 1;
    // The position is short of its target, so the channel is in the middle of a move.
    l.position = 0.4f;
    l.position_target = 0.6f;
    l.ul_min = 50.0f;
  }
  p->estop();
}

Subject stepper() {
  auto p = std::make_shared<per::Pump>(per::Pump::make(2, Interface::Serial, 0));
  hardware_running(p);
  return subject(p);
}

Subject masterflex() {
  // On the serial interface the last argument picks the configuration: 1 here, 0 for the stepper
  // above.
  auto p = std::make_shared<per::Pump>(per::Pump::make(2, Interface::Serial, 1));
  hardware_running(p);
  return subject(p);
}

Subject sim_syringe() {
  auto p = std::make_shared<syr::Pump>(syr::Pump::make(2, Interface::Sim, 0));
  EXPECT_TRUE(p->handle_action(action(3, R"({"commands":[[1,2,2,60.0,2.0,1],[0,2,0,100.0,null,null]]})"), 1));
  // As with the peristaltic pump, the first tick starts the clock and the later ones give the
  // plungers time to move.
  for (int t : {0, 1000, 2000}) EXPECT_TRUE(p->update(tick_at(t)));
  p->estop();
  return subject(p);
}

Subject tricontinent() {
  auto p = std::make_shared<syr::Pump>(syr::Pump::make(2, Interface::Serial, 0));
  hardware_running(p);
  return subject(p);
}

Subject pinch(Interface i) {
  auto v = std::make_shared<PinchValve>(PinchValve::make(2, i, false));
  // Only one channel is moved from its initial position, so a change to either channel can be told
  // apart.
  v->device.live[0].pct_open = 0.25f;
  return subject(v);
}

Subject solenoid() {
  auto v = std::make_shared<SolenoidValve>(SolenoidValve::make(2));
  v->device.live[1].position = 1;
  return subject(v);
}

// The error text is a prefix, since the rest may quote the whole action. A negative code means
// that command is the complete action and not just its command part.
struct Row {
  const char* device;
  std::function<Subject()> make;
  int code;
  std::string command;
  const char* error;  // nullptr: the action applies
};

const char* const kSimSetConfig =
    R"({"base":{"name":"feed"},"stat":[{"tubing_length_mm":10,"tubing_id_mm":null,"max_ml_min":3}]})";
const char* const kSyringeStat =
    R"([{"syringe_length_mm":150,"syringe_diam_mm":null,"syringe_material":null,"syringe_volume_ul":%V,"valve_configuration":null}])";

// The volume is put in as text, so 0 and 0.0 reach the JSON parser as an integer and as a
// fraction. Both are refused by the rows that use them.
std::string syringe_stat(const char* volume) {
  std::string s = kSyringeStat;
  s.replace(s.find("%V"), 2, volume);
  return s;
}

// Rows hold a maker and not a device: each one builds its own when it runs, so an action that
// applies cannot affect the rows after it.
std::vector<Row> rows() {
  const auto per_sim = [] { return sim_peristaltic(); };
  const auto per_step = [] { return stepper(); };
  const auto per_mf = [] { return masterflex(); };
  const auto syr_sim = [] { return sim_syringe(); };
  const auto syr_tri = [] { return tricontinent(); };
  const auto pinch_sim = [] { return pinch(Interface::Sim); };
  const auto pinch_hw = [] { return pinch(Interface::Serial); };
  const auto sol = [] { return solenoid(); };
  const char* start_ok = R"({"commands":[[1,1,3,2.0,1.0,4],null]})";
  // Entry 0 converts, entry 1 does not (finite units 7; for the syringe 2).
  const char* start_bad_units = R"({"commands":[[0,1,3,2.0,null,null],[1,1,3,2.0,1.0,7]]})";
  // Three entries for two channels are refused although the last is null, so the length of the
  // list counts and not just its filled entries. The first entry is valid and must not be applied
  // before that is found out.
  const char* start_too_long = R"({"commands":[[0,2,3,2.0,null,null],null,null]})";
  const char* start_not_finite = R"({"commands":[[0,2,3,1e39,null,null]]})";
  // This one is a whole action because action() sets record to null and could not carry the text
  // "yes".
  const char* record_bad = R"({"device_id":1,"action":2,"record":"yes"})";
  std::vector<Row> out;
  // Actions every pump kind shares.
  for (auto [name, make] : {std::pair<const char*, std::function<Subject()>>{"peristaltic sim", per_sim},
                            {"peristaltic stepper", per_step},
                            {"peristaltic masterflex", per_mf},
                            {"syringe sim", syr_sim},
                            {"syringe tricontinent", syr_tri}}) {
    // rfind with position 0 finds a match only at the start, so it tests for a prefix. These names
    // steer which rows are added, so renaming a device here also changes its expectations.
    const bool syringe = std::string(name).rfind("syringe", 0) == 0;
    const bool sim = std::string(name).find("sim") != std::string::npos;
    // With record null the action asks for no change and still succeeds.
    out.push_back({name, make, 2, "", nullptr});
    out.push_back({name, make, -1, record_bad, "Invalid Action: "});
    // The finite start needs a volume unit the device can convert: the peristaltic pumps take 4
    // here and the syringes 1.
    out.push_back({name, make, 3, syringe ? R"({"commands":[[1,2,3,2.0,1.0,1],null]})" : start_ok, nullptr});
    out.push_back({name, make, 3, start_too_long, "Invalid Index: 2"});
    // The good entry stands first on purpose: code that applied entries while reading them would
    // already have changed channel 0 when channel 1 fails.
    out.push_back({name, make, 3,
                   syringe ? R"({"commands":[[0,1,3,2.0,null,null],[1,1,0,2.0,1.0,2]]})" : start_bad_units,
                   "ProtocolDevice"});
    out.push_back({name, make, 3, start_not_finite, "Invalid Action: "});
    // A finite start without its volume on the second channel.
    out.push_back({name, make, 3, R"({"commands":[[0,1,3,2.0,null,null],[1,1,3,2.0,null,null]]})", "ProtocolDevice"});
    out.push_back({name, make, 4, R"({"commands":[1,null]})", nullptr});
    // The same order for stops: the first entry alone would stop a running channel, so the bad
    // second one has to be noticed before anything is stopped.
    out.push_back({name, make, 4, R"({"commands":[1,"x"]})", "Invalid Action: "});
    // This length check is tabled for the simulated pumps alone, unlike the one for starts above.
    if (sim) out.push_back({name, make, 4, R"({"commands":[1,1,1]})", "Invalid Index: 2"});
    out.push_back({name, make, 5, R"({"commands":[[3,1.5],null]})", nullptr});
    out.push_back({name, make, 5, R"({"commands":[[3,1e39]]})", "Invalid Action: "});
    // Hardware pumps check the units too before the frame is built.
    out.push_back({name, make, 5, R"({"commands":[[3,1.5],[9,1.0]]})", "ProtocolDevice"});
    if (sim) out.push_back({name, make, 5, R"({"commands":[[3,1.5],null,[3,1.0]]})", "Invalid Index: 2"});
  }
  // Set-config forms by configuration.
  out.push_back({"peristaltic sim", per_sim, 0, kSimSetConfig, nullptr});
  // 1e39 parses as a finite double but does not fit a float, so the stat is refused. The valid
  // name in the same request must then stay unapplied too.
  out.push_back({"peristaltic sim", per_sim, 0,
                 R"({"base":{"name":"feed"},"stat":[{"tubing_length_mm":1e39,"tubing_id_mm":null,"max_ml_min":3}]})",
                 "Invalid Action: "});
  out.push_back(
      {"peristaltic sim", per_sim, 0, R"({"base":{"name":"feed","size":256},"stat":null})", "Invalid Action: "});
  const char* stepper_config =
      R"({"base":{"name":"feed"},"stat":[null],"config":[{"rev_per_ml":%R,"steps_per_rev":null,"frequency_scaling":null}]})";
  // The template is taken by value, so each call fills in a fresh copy and the placeholder is
  // still there for the next one.
  const auto with = [](std::string s, const char* v) { return s.replace(s.find("%R"), 2, v); };
  out.push_back({"peristaltic stepper", per_step, 0, with(stepper_config, "30"), nullptr});
  // A rate of 0 and one too large for a float are refused for different reasons, but both before
  // the name "feed" is taken over.
  out.push_back({"peristaltic stepper", per_step, 0, with(stepper_config, "0"), "Invalid Action: "});
  out.push_back({"peristaltic stepper", per_step, 0, with(stepper_config, "1e39"), "Invalid Action: "});
  out.push_back({"peristaltic masterflex", per_mf, 5, R"({"commands":[[0,1.0]]})", "ProtocolDevice"});  // no rpm
  out.push_back(
      {"peristaltic masterflex", per_mf, 0, R"({"base":{"name":"feed"},"stat":[null],"config":[null]})", nullptr});
  out.push_back(
      {"peristaltic masterflex", per_mf, 0,
       R"({"base":{"name":"feed"},"stat":[{"tubing_length_mm":-1e39,"tubing_id_mm":null,"max_ml_min":null}],"config":[null]})",
       "Invalid Action: "});
  out.push_back({"syringe sim", syr_sim, 0, R"({"base":{"name":"s"},"stat":)" + syringe_stat("2500") + "}", nullptr});
  out.push_back(
      {"syringe sim", syr_sim, 0, R"({"base":{"name":"s"},"stat":)" + syringe_stat("0") + "}", "Invalid Action: "});
  // The same stat is tried on the hardware form, which also carries a config entry.
  out.push_back({"syringe tricontinent", syr_tri, 0,
                 R"({"base":{"name":"s"},"stat":)" + syringe_stat("2500") + R"(,"config":[{"pump_series":1}]})",
                 nullptr});
  out.push_back({"syringe tricontinent", syr_tri, 0,
                 R"({"base":{"name":"s"},"stat":)" + syringe_stat("0.0") + R"(,"config":[{"pump_series":1}]})",
                 "Invalid Action: "});
  // Calibration, plunger, initialisation and the syringe's valve port.
  out.push_back({"peristaltic stepper", per_step, 8, R"({"commands":[1,null]})", nullptr});
  out.push_back({"peristaltic stepper", per_step, 8, R"({"commands":["x"]})", "Invalid Action: "});
  out.push_back({"peristaltic masterflex", per_mf, 8, R"({"commands":[{"point":1,"step":0,"ml_min":2.5}]})", nullptr});
  out.push_back({"peristaltic masterflex", per_mf, 8, R"({"commands":[{"point":1,"step":1,"ml_min":1e39}]})",
                 "Invalid Action: "});
  out.push_back({"peristaltic sim", per_sim, 8, R"({"commands":[1]})", "Invalid Action: "});
  for (auto [name, make] :
       {std::pair<const char*, std::function<Subject()>>{"syringe sim", syr_sim}, {"syringe tricontinent", syr_tri}}) {
    const bool sim = std::string(name).find("sim") != std::string::npos;
    // For a syringe pump action 6 takes a pair per channel, while the valves further down take a
    // single value.
    out.push_back({name, make, 6, R"({"commands":[[4,null],null]})", nullptr});
    out.push_back({name, make, 6, R"({"commands":[["x",null]]})", "Invalid Action: "});
    if (sim) out.push_back({name, make, 6, R"({"commands":[[4,null],[2,null],[1,null]]})", "Invalid Index: 2"});
    // The list is far longer than the two channels and still applies, so action 9 is not limited
    // to one entry per channel as the start list is.
    out.push_back({name, make, 9,
                   R"({"commands":[true,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]})",
                   nullptr});
    out.push_back({name, make, 10, R"({"commands":[1,null]})", nullptr});
    // On the hardware form a 1 does not stand in for true, and 300, more than eight bits can hold,
    // is refused as an entry of action 10.
    if (!sim) {
      out.push_back({name, make, 9, R"({"commands":[1]})", "Invalid Action: "});
      out.push_back({name, make, 10, R"({"commands":[300]})", "Invalid Action: "});
    }
  }
  // Valves.
  for (auto [name, make] : {std::pair<const char*, std::function<Subject()>>{"pinch sim", pinch_sim},
                            {"pinch hardware", pinch_hw},
                            {"solenoid", sol}}) {
    // The hardware pinch valve gets no row for a list that is too long. The other two must answer
    // with the index of the first extra entry.
    const bool hw = std::string(name) == "pinch hardware";
    const bool solenoid = std::string(name) == "solenoid";
    out.push_back({name, make, 0, R"({"base":{"name":"v"},"stat":null,"config":null})", nullptr});
    out.push_back({name, make, 0, R"({"base":{"name":"v","size":300},"stat":null,"config":null})", "Invalid Action: "});
    out.push_back({name, make, 2, "", nullptr});
    out.push_back({name, make, -1, record_bad, "Invalid Action: "});
    out.push_back({name, make, 6, solenoid ? R"({"commands":[1,null]})" : R"({"commands":[0.75,null]})", nullptr});
    // Both lists begin with a value that would move channel 0, so a partial change would show.
    out.push_back(
        {name, make, 6, solenoid ? R"({"commands":[1,"x"]})" : R"({"commands":[0.75,1e39]})", "Invalid Action: "});
    if (!hw)
      out.push_back({name, make, 6, solenoid ? R"({"commands":[0,1,1]})" : R"({"commands":[0.75,null,0.5]})",
                     "Invalid Index: 2"});
  }
  return out;
}

TEST(WholeActions, ARefusedActionChangesNothingAndSendsNothing) {
  for (const auto& r : rows()) {
    Subject s = r.make();
    // Rows with a negative code are parsed as they stand. The rest are wrapped by action().
    const Json v = r.code < 0 ? J(r.command.c_str()) : action(r.code, r.command);
    const std::string label = std::string(r.device) + " " + v.dump();
    const std::string before = s.snapshot();
    const auto result = s.act(v);
    if (!r.error) {
      // The streamed text is only evaluated when the check fails, so error() is not called on a
      // result that succeeded.
      EXPECT_TRUE(result) << label << ": " << result.error().text();
      continue;
    }
    ASSERT_FALSE(result) << label;
    // A result is either a response or an error, so a refusal has no messages to send. That leaves
    // the state as the one thing to compare below.
    EXPECT_EQ(result.error().text().rfind(r.error, 0), 0u) << label << ": " << result.error().text();
    EXPECT_EQ(s.snapshot(), before) << label;
  }
}

// A start list whose second entry fails leaves the first channel of a
// running pump exactly as it was, on every configuration.
TEST(WholeActions, ARefusedStartKeepsARunningChannel) {
  auto p = per::Pump::make(2, Interface::Sim, 0);
  ASSERT_TRUE(p.handle_action(action(3, R"({"commands":[[0,1,3,6.0,null,null],null]})"), 1));
  for (int t : {0, 1000}) ASSERT_TRUE(p.update(tick_at(t)));
  const auto done = p.device.live[0].ml_done;
  // The channel must have delivered something first, or the growth checked at the end would prove
  // nothing.
  ASSERT_GT(done, 0.0);
  // The first entry would turn the endless run into one of 5.0, and the second has a unit that
  // does not convert. Mode 0 afterwards shows that the first was not applied.
  EXPECT_FALSE(p.handle_action(action(3, R"({"commands":[[1,1,3,2.0,5.0,4],[1,1,3,2.0,1.0,6]]})"), 1));
  // The extra tick shows that the hidden simulation state survived as well: the volume must go on
  // from where it was and not start again from zero.
  ASSERT_TRUE(p.update(tick_at(2000)));
  EXPECT_EQ(p.device.live[0].status, 1);
  EXPECT_EQ(p.device.live[0].mode, 0);
  EXPECT_GT(p.device.live[0].ml_done, done);

  auto s = per::Pump::make(2, Interface::Serial, 0);
  auto r = s.handle_action(action(3, R"({"commands":[[1,1,3,2.0,5.0,4],[1,1,3,2.0,null,null]]})"), 1);
  ASSERT_FALSE(r);
  // A newly made pump serves as the reference, since nothing had run on this one before the
  // refused start. Its first entry is valid, and the second is finite but gives no volume.
  EXPECT_EQ(common::json::to_string(s.device.live),
            common::json::to_string(per::Pump::make(2, Interface::Serial, 0).device.live));
}

}  // namespace

}  // namespace whole_actions_test

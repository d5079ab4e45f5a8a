/*
 * Covers the recipe slot and the messages around it: status texts, JSON reading and writing,
 * change detection, and control of a real process. Text writers are compared with a dump of the
 * equivalent JSON tree, so both must change together. The process tests fork a child that only
 * waits, give its pid to a slot, steer it through the slot and then collect it with waitpid. Their
 * steps build on each other: checks for a finished process hold only once the child has been
 * killed and collected.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orv_types/recipe/json.hpp"

namespace recipe_test {

namespace {
namespace json = common::json;
using namespace orv_types::recipe;

template <class T>
std::string read_error(const char* text) {
  // A successful parse yields "<ok>", so an input that should have been refused shows up as a
  // plain text mismatch, without asking a good result for its error.
  auto r = json::from_str<T>(text);
  return r ? "<ok>" : r.error().text();
}

TEST(RecipeStatus, TextsAndActivity) {
  EXPECT_EQ(recipe_status_from_str("comm error"), RecipeStatus::CommError);
  // Matching is exact: a capital letter or a trailing space is enough to reject the text.
  EXPECT_FALSE(recipe_status_from_str("Running"));
  EXPECT_FALSE(recipe_status_from_str("running "));
  // Codes 0 to 10 must each survive the trip to text and back, and just 3, 4 and 5 count as
  // active. A status inserted in the middle would shift these codes.
  for (int c = 0; c <= 10; ++c) {
    const auto s = static_cast<RecipeStatus>(c);
    EXPECT_EQ(recipe_status_from_str(to_str(s)), s);
    EXPECT_EQ(is_active(s), c >= 3 && c <= 5) << c;
  }
}

TEST(UserRecipe, NewSlotAndJson) {
  UserRecipe slot;
  EXPECT_EQ(slot.get_status(), RecipeStatus::Fresh);
  EXPECT_FALSE(slot.is_active());
  EXPECT_EQ(json::to_string(slot.to_recipe_status_data()), R"({"status":"fresh","active":false})");
  EXPECT_FALSE(slot.get_pid());
  EXPECT_FALSE(slot.get_code());
  EXPECT_FALSE(slot.get_input_value());
  // In an unused slot the times, host and process kind are written as 0, while the optional fields
  // are written as null and not left out.
  EXPECT_EQ(json::to_string(slot.to_recipe()),
            R"({"status":"fresh","prompt":null,"input":null,"started_at":0,"finished_at":0,)"
            R"("last_ping":null,"pid":null,"host":0,"process_kind":0,"code":null,"name":null,)"
            R"("file_data":{"log":null,"stdout":null,"stderr":null}})");
  // The live text is a shorter form with four keys, and it calls the file part "data" where the
  // full recipe says "file_data".
  EXPECT_EQ(slot.to_live_text(),
            R"({"status":"fresh","prompt":null,"input":null,"data":{"log":null,"stdout":null,"stderr":null}})");
}

TEST(UserRecipe, StatusTextsAndSlots) {
  UserRecipe slot;
  slot.update_status("comm error");
  EXPECT_EQ(slot.get_status(), RecipeStatus::CommError);
  // Unknown texts are ignored without an error, so the slot keeps the last status it understood.
  slot.update_status("RUNNING");
  slot.update_status("running ");
  EXPECT_EQ(slot.get_status(), RecipeStatus::CommError);

  // A value needs an input to belong to. Without one it is dropped, not saved for later: the input
  // set below still has no value.
  slot.set_input_value(5);
  EXPECT_FALSE(slot.get_input_value());
  Input in;
  in.message = "pick";
  in.input_type = InputType::Dropdown;
  in.options = {1, 2};
  slot.set_input(in);
  EXPECT_FALSE(slot.get_input_value());
  slot.set_input_value("text");
  EXPECT_EQ(slot.get_input_value(), json::Json("text"));

  slot.set_prompt(Prompt{"hello", std::nullopt, 17, true});
  slot.set_code("print(1)");
  slot.set_name("r");
  // Reset clears the prompt and the input only as far as checked here; code, name and status stay,
  // so a caller wanting a fresh status must set it.
  slot.reset();
  EXPECT_FALSE(slot.get_prompt());
  EXPECT_FALSE(slot.get_input());
  EXPECT_EQ(slot.get_code(), "print(1)");
  EXPECT_EQ(slot.get_name(), "r");
  EXPECT_EQ(slot.get_status(), RecipeStatus::CommError);
}

// Every text form of an input or slot holding an answer matches the text of
// its tree, keys sorted or not, whether the answer is a JSON value or a CSV
// table (fields with quotes, backslashes, control characters, UTF-8, DEL).
TEST(UserRecipe, AnswerTextsMatchTheirTrees) {
  const std::string fields[] = {
      "a", "", "say \"hi\"", "back\\slash", "line\nbreak\ttab\x01\x1f", "\xc3\xa9t\xc3\xa9 \x7f"};
  std::string text;
  // The table keeps all fields in one string and, for each, the offset just past its end. "a" ends
  // at 1 and so does the empty field after it; the next, 8 bytes long, ends at 9.
  std::vector<std::uint32_t> ends;
  for (const auto& f : fields) {
    text += f;
    ends.push_back(static_cast<std::uint32_t>(text.size()));
  }
  auto table = std::make_shared<const CsvTable>(text, ends, 2, 3);
  json::Json tree = json::Json::array();
  // Two columns and three rows: row r takes fields 2r and 2r+1.
  for (int r = 0; r < 3; ++r) tree.push_back(json::Json::array({fields[2 * r], fields[2 * r + 1]}));
  EXPECT_EQ(table->to_json(), tree);
  EXPECT_EQ(InputValue(table).to_text(), json::dump(tree));
  // A row without columns is still a row, hence an inner empty list.
  EXPECT_EQ(InputValue(std::make_shared<const CsvTable>(std::string(), std::vector<std::uint32_t>{}, 0, 1)).to_text(),
            "[[]]");

  Input in;
  in.message = "pick";
  // The keys are out of order at two depths, one inside an array, so sorting that stops at the top
  // level would be noticed.
  in.options = {json::Json::parse(R"({"z":1,"a":[{"y":2,"b":3}]})")};
  const InputValue answers[] = {InputValue(table), InputValue(json::Json::parse(R"({"b":[1,{"d":0,"c":1}],"a":null})")),
                                InputValue(json::Json(5))};
  // Covers a table, a nested JSON value and a bare number, each through the input, slot, recipe
  // and live texts.
  for (const auto& answer : answers) {
    in.value = answer;
    EXPECT_EQ(input_text(in), json::dump(json::to_value(in)));
    EXPECT_EQ(input_text(in, true), json::dump(json::sort_keys(json::to_value(in))));
    UserRecipe slot;
    slot.set_input(in);
    EXPECT_EQ(slot.get_input_value_text(true), json::dump(json::sort_keys(answer.to_json())));
    EXPECT_EQ(recipe_text(slot.to_recipe()), json::to_string(slot.to_recipe()));
    // Built by hand in the order the live text uses; the dump keeps insertion order, so moving a
    // line here breaks the comparison.
    auto live = json::Json::object();
    live["status"] = "fresh";
    live["prompt"] = nullptr;
    live["input"] = json::to_value(in);
    live["data"] = json::to_value(RecipeFileData{});
    EXPECT_EQ(slot.to_live_text(), json::dump(live));
  }
  // With no answer the writer must still agree with the tree, which holds a null value.
  in.value.reset();
  EXPECT_EQ(input_text(in), json::dump(json::to_value(in)));

  // Copies of a slot's input share the table.
  UserRecipe slot;
  slot.set_input(in);
  // The answers array still holds the table, so the count is taken as a baseline. Storing the
  // value adds one owner and copying the input adds another; a deep copy would leave the count
  // unchanged.
  const auto held = table.use_count();
  slot.set_input_value(InputValue(table));
  EXPECT_EQ(table.use_count(), held + 1);
  auto copy = slot.get_input();
  EXPECT_EQ(table.use_count(), held + 2);
  // Reading the value as JSON gives the full tree, although the slot holds the compact table.
  EXPECT_EQ(slot.get_input_value(), tree);
}

TEST(UserRecipe, ShouldUpdate) {
  using common::system::settings::recipe::FileInfo;
  UserRecipe slot;
  RecipeFileData fd;
  fd.log = FileInfo{10, "log.txt", 5};
  fd.std_out = FileInfo{1, std::nullopt, 5};
  // The slot must first hold this status and file data, or the "nothing changed" check below would
  // have nothing to match.
  slot.update_status_and_file_data(RecipeStatus::Running, fd);
  EXPECT_FALSE(slot.should_update(RecipeStatus::Running, fd));
  EXPECT_TRUE(slot.should_update(RecipeStatus::Paused, fd));
  // Each case starts from a new copy of fd, so exactly one difference is tested at a time: a size,
  // a vanished file, then a name.
  auto other = fd;
  other.std_out->size = 2;
  EXPECT_TRUE(slot.should_update(RecipeStatus::Running, other));
  other = fd;
  other.log.reset();
  EXPECT_TRUE(slot.should_update(RecipeStatus::Running, other));
  other = fd;
  other.std_out->name = "x";
  EXPECT_TRUE(slot.should_update(RecipeStatus::Running, other));
}

TEST(UserRecipe, ProcessControl) {
  UserRecipe slot;
  // With no process assigned the call reports failure and the status stays as it was.
  auto none = slot.pause_recipe();
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(slot.get_status(), RecipeStatus::Fresh);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must not return into the test runner. The loop is needed because pause() comes
    // back after a handled signal.
    for (;;) pause();
  }
  slot.assign_pid(static_cast<std::uint64_t>(child));
  auto est = slot.estop_recipe();
  EXPECT_TRUE(est.ok);
  EXPECT_EQ(est.pid, static_cast<std::uint64_t>(child));
  EXPECT_EQ(slot.get_status(), RecipeStatus::Estopped);
  // An emergency-stopped recipe still counts as active, since its process exists and can be
  // resumed.
  EXPECT_TRUE(slot.is_active());
  EXPECT_TRUE(slot.resume_recipe().ok);
  EXPECT_EQ(slot.get_status(), RecipeStatus::Running);
  EXPECT_TRUE(slot.kill_recipe().ok);
  int status = 0;
  // Until it is collected, a killed child stays in the process table as a zombie. The checks below
  // need it to be really gone.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));

  // The process is gone: nothing is signalled and nothing changes.
  EXPECT_EQ(slot.get_status(), RecipeStatus::Killed);
  // Moved away from Killed so that a failing call which still changed the status would be seen.
  slot.update_status("complete");
  for (auto op :
       {&UserRecipe::kill_recipe, &UserRecipe::resume_recipe, &UserRecipe::pause_recipe, &UserRecipe::estop_recipe}) {
    EXPECT_FALSE((slot.*op)().ok);
    EXPECT_EQ(slot.get_status(), RecipeStatus::Complete);
  }

  // A pid that does not fit a process id is never signalled.
  slot.assign_pid(0x1'0000'0001ULL);
  // Cut down to 32 bits, 0x100000001 would become 1, the init process, so the range check must
  // come before any conversion to a process id.
  EXPECT_FALSE(slot.resume_recipe().ok);
  EXPECT_EQ(slot.get_status(), RecipeStatus::Complete);
}

TEST(UserRecipe, RunsKeepTheirOwnProcessFacts) {
  // A child run leads a process group of its own, as the server starts it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    for (;;) pause();
  }
  // Parent and child both set the group, because either may run first after the fork. Whichever
  // wins, the group exists before the slot uses it.
  setpgid(child, child);
  UserRecipe slot;
  EXPECT_FALSE(slot.is_busy());
  // Queued is not an active status, which lets the test separate is_active, which follows the
  // status, from is_busy, which follows the process.
  slot.start_run(static_cast<std::uint64_t>(child), RecipeStatus::Queued, true);
  auto run = slot.run();
  ASSERT_TRUE(run.process);
  EXPECT_EQ(run.status, RecipeStatus::Queued);
  EXPECT_TRUE(run.child);
  EXPECT_FALSE(slot.is_active());
  EXPECT_TRUE(slot.is_busy()) << "a live process counts, whatever its status";

  // Own reports are kept per run; the same process registering keeps them.
  slot.update_status("comm error");
  // "Running" with a capital is not a known text, so the earlier "comm error" remains the report.
  slot.update_status("Running");
  slot.assign_pid(static_cast<std::uint64_t>(child));
  run = slot.run();
  EXPECT_EQ(run.reported, RecipeStatus::CommError);
  EXPECT_TRUE(run.child);

  // An exit for another run is not taken.
  slot.set_exit({run.process->pid, run.process->start_time + 1}, {3, 0});
  EXPECT_FALSE(slot.run().exit);

  // A stopped process is still live; the killed one is not, and its record stays.
  ASSERT_TRUE(slot.pause_recipe().ok);
  EXPECT_TRUE(slot.is_busy());
  ASSERT_TRUE(slot.kill_recipe().ok);
  run = slot.run();
  // The killed record names the exact process that was ended, by the same pid and start time as
  // the run.
  EXPECT_EQ(run.killed, run.process);
  EXPECT_EQ(run.status, RecipeStatus::Killed);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit is recorded under the identity taken from the run, so this one matches. The pair is
  // exit code and signal, and the text names the signal if there is one.
  slot.set_exit(*run.process, {0, SIGKILL});
  EXPECT_EQ(slot.run().exit, (ExitStatus{0, SIGKILL}));
  EXPECT_EQ(slot.run().exit->text(), "signal 9");
  EXPECT_EQ((ExitStatus{3, 0}).text(), "exit status 3");
  EXPECT_FALSE(slot.is_busy());

  // A new run starts with no exit and no report; the killed record stays.
  slot.start_run(static_cast<std::uint64_t>(getpid()), RecipeStatus::Running, false);
  run = slot.run();
  EXPECT_FALSE(run.exit);
  EXPECT_FALSE(run.reported);
  EXPECT_FALSE(run.child);
  EXPECT_TRUE(run.killed);
  // The old killed record must not be mistaken for the new process, which is why the two are
  // compared.
  EXPECT_NE(run.killed, run.process);
}

TEST(Prompt, JsonForms) {
  EXPECT_EQ(json::to_string(Prompt{"m", std::nullopt, 17, true}),
            R"({"message":"m","timeout_s":null,"start_time":17,"pause_recipe":true})");
  EXPECT_EQ(read_error<Prompt>(R"({"message": "m", "start_time": 1, "timeout_s": -1})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_error<Prompt>(R"({"message": "m", "start_time": 1, "pause_recipe": "yes"})"),
            "invalid type: string \"yes\", expected a boolean");
  // Unknown keys are skipped, and a null timeout means the same as none.
  auto p = json::from_str<Prompt>(R"({"message": "m", "start_time": 1, "timeout_s": null, "zzz": 0})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->timeout_s);
  EXPECT_FALSE(p->pause_recipe);
  EXPECT_EQ(read_error<SetRecipePromptMessage>(R"({})"), "missing field `prompt`");
  // The array form is refused.
  EXPECT_EQ(read_error<SetRecipePromptMessage>(R"([])"),
            "invalid type: sequence, expected struct SetRecipePromptMessage");
  EXPECT_EQ(read_error<SetRecipePromptMessage>(R"([{"message": "m", "start_time": 1}])"),
            "invalid type: sequence, expected struct SetRecipePromptMessage");
  // The refusal also holds for a nested object, and the error then names the inner type.
  EXPECT_EQ(read_error<SetRecipePromptMessage>(R"({"prompt": ["m", null, 1, true]})"),
            "invalid type: sequence, expected struct Prompt");
  EXPECT_EQ(read_error<Prompt>(R"(["m", null, 1, true])"), "invalid type: sequence, expected struct Prompt");
  EXPECT_EQ(read_error<Input>(R"(["q", null, 1, true, "csv", [], [], "int", null])"),
            "invalid type: sequence, expected struct Input");
  EXPECT_EQ(read_error<SetRecipeInputMessage>(R"([{}])"),
            "invalid type: sequence, expected struct SetRecipeInputMessage");
}

TEST(Input, JsonForms) {
  const char* base =
      R"({"message": "q", "start_time": 1, "input_type": "slider", "options": [], "rows": [], "dtype": "int"})";
  auto in = json::from_str<Input>(base);
  ASSERT_TRUE(in) << in.error().text();
  // An unknown type such as "slider" falls back to text input and is written back as "text_input".
  // Only a value that is not a string is an error.
  EXPECT_EQ(in->input_type, InputType::TextInput);
  EXPECT_FALSE(in->value);
  EXPECT_EQ(json::to_string(*in), R"({"message":"q","timeout_s":null,"start_time":1,"pause_recipe":null,)"
                                  R"("input_type":"text_input","options":[],"rows":[],"dtype":"int","value":null})");
  EXPECT_EQ(read_error<Input>(
                R"({"message": "q", "start_time": 1, "input_type": 3, "options": [], "rows": [], "dtype": "int"})"),
            "invalid type: integer `3`, expected a string");
  EXPECT_EQ(read_error<Input>(R"({"message": "q", "start_time": 1, "input_type": "csv", "options": [], "rows": []})"),
            "missing field `dtype`");
  EXPECT_EQ(read_error<Input>(R"({"message": "q", "start_time": 1, "input_type": "csv", "rows": [], "dtype": "x"})"),
            "missing field `options`");
  EXPECT_EQ(input_type_from_str("csv"), InputType::Csv);
  // The lookup itself has no fallback: an unknown text gives nothing, so the choice of text input
  // is made while reading the JSON.
  EXPECT_FALSE(input_type_from_str("CSV"));
}

TEST(RecipeStatusPayload, ConfirmForm) {
  // A confirmation without messages still writes all four keys, with an empty status and a null
  // error.
  EXPECT_EQ(json::to_string(RecipeStatusPayload::confirm({})),
            R"({"action":"confirm","status":"","error":null,"messages":[]})");
  RecipeStatusPayloadMessage m{3, "pump", {"Pump 0: No action."}, {0, 1}};
  EXPECT_EQ(json::to_string(m), R"({"device_id":3,"name":"pump","messages":["Pump 0: No action."],"actions":[0,1]})");
}

}  // namespace

}  // namespace recipe_test

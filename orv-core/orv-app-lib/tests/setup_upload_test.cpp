// An uploaded setup file read in one streaming pass gives the tree reader's
// answers and stored texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_app_lib/db/documents.hpp"
#include "orv_app_lib/state/activate.hpp"
#include "orv_app_lib/state/setup_upload.hpp"
#include "orv_entity/json_forms.hpp"
#include "orv_test/db.hpp"

namespace setup_upload_test {

namespace {

using orv_app_lib::state::read_uploaded_setup;
using orv_entity::setup::Model;

// The answer as the record reader over a tree gives it: the refusal, or the
// record and the stored texts of its documents.
struct Answer {
  // Empty when the text was accepted. On a refusal the other members stay unset, so two refusals
  // are equal when their texts are.
  std::string error;
  std::optional<std::string> name, description, setup, sandbox;
  std::optional<bool> public_;
  // Compares all members, so a member added here must be filled by both by_tree and by_stream.
  bool operator==(const Answer&) const = default;
};

// Used by the test library to print a mismatch. Texts are cut to 200 characters because some cases
// hold hundreds of channels.
std::ostream& operator<<(std::ostream& o, const Answer& a) {
  return o << "error: " << a.error << " setup: " << a.setup.value_or("-").substr(0, 200)
           << " sandbox: " << a.sandbox.value_or("-").substr(0, 200);
}

// Gives the expected answer. Reading errors come first and get the prefix here; the channel rule
// is asked only of a record that was read, and its text is used as it stands because it already
// has the prefix.
Answer by_tree(std::string_view text) {
  auto m = orv_entity::model_from_json<Model>(text);
  if (!m) return {"invalid setup: " + m.error().message};
  if (auto e = orv_app_lib::state::setup_channel_error(m->setup)) return {*e};
  Answer a{{}, m->name, m->description};
  if (m->setup) a.setup = orv_entity::json_db_text(*m->setup);
  if (m->sandbox_data) a.sandbox = orv_entity::json_db_text(*m->sandbox_data);
  a.public_ = m->public_;
  return a;
}

Answer by_stream(std::string_view text) {
  auto u = read_uploaded_setup(text);
  if (!u) return {u.error()};
  // The streaming reader hands the stored texts over beside the model and must leave the model's
  // own JSON members empty.
  EXPECT_FALSE(u->model.setup || u->model.sandbox_data);
  // Filled by position, so the values follow the order of the members in Answer.
  return {{}, u->model.name, u->model.description, u->setup, u->sandbox_data, u->model.public_};
}

// A device entry whose node has `n` live channels and the given type members:
// under "device" (shape 0), as the entry itself (1), or beside a "device"
// that is not an object (2).
std::string pump(std::size_t n, int shape = 0, const std::string& type = R"("base":{"type":"peristaltic_pump"})") {
  std::string live = "[";
  // The comma goes before each entry but the first, and the values cycle through 0, 1 and 2:
  // pump(2) has the live list [{"v":0},{"v":1}].
  for (std::size_t i = 0; i < n; ++i) live += std::string(i ? "," : "") + "{\"v\":" + std::to_string(i % 3) + "}";
  const std::string members = type + ",\"live\":" + live + "]";
  if (shape == 0) return "{\"device\":{" + members + "}}";
  if (shape == 1) return "{" + members + "}";
  return "{\"device\":[1]," + members + "}";
}

// Wraps the devices in an otherwise valid record, so that they alone decide the answer. The
// container keys 2 and 10 stand in number order, not in text order, which lets a missing sort show
// in the stored text.
std::string with_devices(const std::string& devices) {
  return R"({"id":0,"setup":{"devices":)" + devices + R"(,"containers":{"2":{"x":1},"10":{"x":2}}},"public":true})";
}

}  // namespace

TEST(SetupUpload, StreamingReadAnswersAndStoresAsTheTreeReader) {
  // Keys arrive in the wrong order throughout: n300 counts down to n1, y comes before x, and a
  // comes last. The numbers -0 and 1e3 check that both readers write a number the same way.
  const std::string short_values = [] {
    std::string s = R"({"id":3,"name":"n","description":"d","sandbox_data":{"nodes":{)";
    for (int i = 300; i > 0; --i) s += "\"n" + std::to_string(i) + "\":{\"y\":1,\"x\":" + std::to_string(i) + "},";
    return s + R"("a":[]}},"setup":{"devices":{},"connections":{"b":1,"a":[1.5,-0,1e3]}}})";
  }();
  // No expected answers are listed, since the tree reader supplies them. The pumps with 255 and
  // 256 channels stand on either side of the limit. Where devices 9 and 10 both exceed it, the two
  // readers must also name the same one. The last two cases pair too many channels with a wrong id
  // and with a missing closing brace, so those errors have to win over the channel rule.
  const std::vector<std::string> cases = {
      // Stored texts: keys sorted at every level, numbers and strings as the tree writes them.
      short_values,
      R"({"id":1,"setup":{"z":{"\"":1,"é":2,"#":3,"\u0001":4},"a":"t\u00e9\n\/"},"sandbox_data":[{"b":1,"a":2}]})",
      R"({"id":1,"setup":5,"sandbox_data":"text"})",
      R"({"id":1,"setup":null,"sandbox_data":null,"unknown":{"b":{"c":[1]}},"timestamp":"2024-03-05T14:00:00+02:00"})",
      R"([1,"n",{"b":1,"a":2},{"y":[]},"d","2024-03-05T14:00:00Z",false,7])",
      R"({"user_id":9,"public":null,"id":-5})",
      // Refusals: the record reader's texts, in its order.
      R"({"setup":{}})",
      R"({"id":"1"})",
      R"({"id":2147483648})",
      R"({"id":1,"name":{"a":1}})",
      R"({"id":1,"description":[1]})",
      R"({"id":1,"timestamp":"yesterday"})",
      R"({"id":1,"timestamp":12})",
      R"({"id":1,"public":"yes","user_id":"x"})",
      R"({"id":1,"user_id":[]})",
      R"([1,"n",{}])",
      R"([1,"n",null,null,"d",null,true,2,9])",
      R"([1,2,null,null,"d",null,true,2,9,10])",
      R"([])",
      R"("setup")",
      R"(5.5)",
      R"(null)",
      // The parser's and the toolkit's texts come first.
      R"({"id":1,"id":2})",
      R"({"id":1,"setup":{"devices":{"1":{"a":1,"a":2}}}})",
      R"({"id":"x","unknown":{"k":1,"k":2}})",
      R"({"id":"x","setup":{"a":1} )",
      R"({"id":1,"setup":{"a":1},})",
      R"({"id":1,"setup":1e999})",
      std::string(R"({"id":1,"setup":)") + std::string(126, '[') + std::string(126, ']') + "}",
      std::string(R"({"id":1,"setup":)") + std::string(127, '[') + std::string(127, ']') + "}",
      // The channel rule, after every other check.
      with_devices(R"({"2":)" + pump(255) + "}"),
      with_devices(R"({"2":)" + pump(256) + "}"),
      with_devices(R"({"9":)" + pump(300) + R"(,"10":)" + pump(256, 1) + R"(,"1":)" + pump(20) + "}"),
      with_devices(R"({"3":)" + pump(256, 0, R"("base":7)") + "}"),
      with_devices(R"({"3":)" + pump(256, 0, R"("type":"peristaltic_pump")") + "}"),
      with_devices(R"({"3":)" + pump(256, 0, R"("base":{"name":"b"},"type":"peristaltic_pump")") + "}"),
      with_devices(R"({"3":)" + pump(256, 0, R"("base":{"type":"no such kind"})") + "}"),
      with_devices(R"({"3":)" + pump(300, 0, R"("base":{"type":"PP12"})") + "}"),
      with_devices(R"({"3":)" + pump(300, 0, R"("base":{"type":"virtual_device"},"config":"None")") + "}"),
      with_devices(R"({"3":)" + pump(256, 2) + "}"),
      with_devices(R"({"5":)" +
                   pump(256, 1, R"("device":{"base":{"type":"peristaltic_pump"},"live":[]},"base":{"type":"x"})") +
                   "}"),
      with_devices(R"({"4":[)" + pump(256) + "]}"),
      with_devices("[" + pump(256) + "]"),
      R"({"id":"x","setup":{"devices":{"1":)" + pump(256) + "}}}",
      R"({"id":1,"setup":{"devices":{"1":)" + pump(256) + "}}",
  };
  for (const auto& text : cases) {
    // Names the failing case by its start, as the whole text can be thousands of characters long.
    SCOPED_TRACE(text.substr(0, 160));
    EXPECT_EQ(by_stream(text), by_tree(text));
  }
  // The table reaches the channel rule both ways.
  EXPECT_EQ(by_stream(with_devices(R"({"2":)" + pump(256) + "}")).error,
            "invalid setup: device 2 has 256 channels, at most 255");
}

// Stores one upload twice, first through the tree and then from the streamed texts, and expects
// two equal rows.
TEST(SetupUpload, StoredRowIsTheTreeWritersRow) {
  orv_test::Db d;
  ASSERT_TRUE(d.db.execute("INSERT INTO user (id, username) VALUES (4, 'eve')"));
  // The text brings its own id 9 and user 8, while both writers are given user 4. The keys b and
  // a, and y and x, are out of order so that the stored form differs from the upload.
  const std::string text =
      R"({"id":9,"name":"n","setup":{"devices":{"b":{"x":[1,2.25]},"a":{}}},"sandbox_data":{"y":"é","x":null},)"
      R"("description":"d","user_id":8})";
  auto tree = orv_entity::model_from_json<Model>(text);
  ASSERT_TRUE(tree);
  tree->name = "same";
  ASSERT_TRUE(orv_app_lib::db::create_document(d.db, *tree, 4));
  auto streamed = read_uploaded_setup(text);
  ASSERT_TRUE(streamed);
  streamed->model.name = "same";
  auto id = orv_app_lib::db::setup::create_setup_texts(d.db, streamed->model, streamed->setup, streamed->sandbox_data,
                                                       4);
  ASSERT_TRUE(id);
  // The second row gets the next id from the database, not the 9 in the text.
  EXPECT_EQ(*id, 2);
  // The id is left out of the selection because it is the one value that has to differ between the
  // rows.
  const auto rows = d.sql("SELECT name, setup, sandbox_data, description, public, user_id FROM setup ORDER BY id");
  const auto first = rows.substr(0, rows.find('\n') + 1);
  // Takes the first line with its line break and expects the result to be that line twice, which
  // also rules out a third row.
  EXPECT_EQ(rows, first + first);
  // Equal rows could still share a mistake, so the stored setup is checked against a fixed text,
  // with a before b and 2.25 kept as it was.
  EXPECT_NE(first.find(R"({"devices":{"a":{},"b":{"x":[1,2.25]}}})"), std::string::npos) << rows;
}

}  // namespace setup_upload_test

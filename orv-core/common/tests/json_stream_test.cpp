/*
 * Runs the same JSON text through read_stream() and parse() and requires both to accept or refuse
 * it alike. A recording visitor turns the scalar, open and close calls into short strings, so
 * their order and paths compare as one list. What open() returns decides whether close() is handed
 * the container's rebuilt text. One test takes that text for the top container, the other also for
 * a nested member.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/stream.hpp"

namespace json_stream_test {

namespace {

using common::json::Json;
using common::json::Path;

// Asks for the top container's text and notes every event with its path.
struct Recorder : common::json::StreamVisitor {
  std::string text;
  std::vector<std::string> events;

  static std::string where(Path at) {
    std::string s;
    // Members print as .key and elements as [index], so member b, element 1, member c gives
    // .b[1].c; the root's empty path prints as nothing.
    for (const auto& st : at) s += st.member ? "." + std::string(st.key) : "[" + std::to_string(st.index) + "]";
    return s;
  }
  void scalar(Path at, const Json& v) override { events.push_back(where(at) + "=" + common::json::dump(v)); }
  bool open(Path at, bool object) override {
    events.push_back(where(at) + (object ? "{" : "["));
    return at.empty();
  }
  void close(Path at, bool object, std::size_t size, std::string& t) override {
    // The size counts direct children only: the outer object with members b and a closes as }2,
    // whatever b holds.
    events.push_back(where(at) + (object ? "}" : "]") + std::to_string(size));
    if (at.empty()) text = std::move(t);
  }
};

std::string deep(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Many members, so repeated keys are found through the hashed set.
std::string wide(bool repeated) {
  std::string s = "{";
  // Keys run down from k40 to k1, so the input is unsorted; the final member is either the new key
  // k0 or k17 a second time.
  for (int i = 40; i > 0; --i) s += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return s + (repeated ? "\"k17\":0}" : "\"k0\":0}");
}

}  // namespace

// The text built on the way is what the tree reader and writer give, keys
// sorted; every refusal is parse()'s text.
TEST(JsonStream, TextAndRefusalsMatchTheTreeReader) {
  const std::vector<std::string> cases = {
      R"({"b":1,"a":{"z":[3,{"y":null,"x":true}],"c":"d"},"A":[]})",
      R"([{"\"":1,"\\":2,"#":3,"\u0001":4,"é":5,"z":6,"":7}])",
      R"({"n":[0,-0,-1,18446744073709551615,18446744073709551616,1e2,1E15,0.1,-2.5e-7,123456789012345678901234567890]})",
      R"({"s":"tab\t nl\n \u0000 \u001f \u007f \/ \ud83d\ude00 \"q\" \\"})",
      R"({"z":{},"y":[],"x":[[],[{}]]})",
      "  {\"b\" : [ 1 , 2 ] ,\n \"a\" : 3 }  ",
      wide(false),
      wide(true),
      R"({"a":1,"b":{"c":1,"c":2}})",
      R"({"a":{"b":1},"a":2})",
      R"([{"k":1},{"k":1,"k":2}])",
      R"({"a":1,"a":2,)",
      deep(127),
      deep(128),
      "[" + deep(127) + "]",
      R"({"a":1,})",
      R"({"a":1} x)",
      R"({"a":[1,2)",
      R"({"a":1e400})",
      R"("\ud800")",
      "{\"a\":\"\xff\"}",
      R"({"a":tru})",
      "",
      "   ",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    Recorder r;
    const auto read = common::json::read_stream(text, r);
    const auto tree = common::json::parse(text);
    // On a mismatch exactly one reader failed, and its message is the one printed.
    ASSERT_EQ(read.has_value(), tree.has_value()) << (tree ? read.error().message : tree.error().message);
    if (!tree) {
      EXPECT_EQ(read.error().message, tree.error().message);
      continue;
    }
    // The recorder gets its text when a container closes, so a lone scalar would leave nothing to
    // compare.
    if (tree->is_structured()) {
      EXPECT_EQ(r.text, common::json::dump(common::json::sort_keys(*tree)));
    }
  }
}

TEST(JsonStream, EventsCarryTheirPlaceAndOnlyTheAskedTextIsBuilt) {
  Recorder r;
  ASSERT_TRUE(common::json::read_stream(R"({"b":[7,{"c":"x"}],"a":null})", r));
  EXPECT_EQ(r.events, (std::vector<std::string>{"{", ".b[", ".b[0]=7", ".b[1]{", ".b[1].c=\"x\"", ".b[1]}1", ".b]2",
                                                ".a=null", "}2"}));
  // Events follow the input, b before a, while the built text has its keys sorted.
  EXPECT_EQ(r.text, R"({"a":null,"b":[7,{"c":"x"}]})");

  // Asked below the top: only that member's text.
  struct Member : Recorder {
    bool open(Path at, bool) override { return at.size() == 1 && at[0].key == "m"; }
    // This also runs for l and n, whose text was not asked for; t is then empty, so they add only
    // their semicolon.
    void close(Path at, bool, std::size_t, std::string& t) override {
      if (at.size() == 1) text += t + ";";
    }
  } m;
  ASSERT_TRUE(common::json::read_stream(R"({"l":{"q":1,"p":2},"m":{"y":[1,{"b":0,"a":1}],"x":2},"n":[3]})", m));
  EXPECT_EQ(m.text, R"(;{"x":2,"y":[1,{"a":1,"b":0}]};;)");
}

}  // namespace json_stream_test

/*
 * Checks that common::toml writes and reads records by the same Record and Enum descriptions that
 * common::json uses. A sample goes from struct to TOML text, is compared with what Python reads
 * from that text, and is read back into a struct. Further tests cover read errors, dates, values
 * TOML cannot express and the nesting limit. The specialisations belong to common::json and must
 * precede the first conversion, so namespace toml_test is closed and reopened around them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/toml/table.hpp"

namespace toml_test {

enum class Level { Low, High };

struct Port {
  std::string name;
  std::optional<std::uint32_t> baud;
  std::vector<std::string> tags;
};

struct Section {
  std::optional<std::string> note;
  std::vector<double> gains;
  std::vector<Port> ports;
  std::map<std::string, Level> levels;
  bool operator==(const Section&) const = default;
};

struct Empty {
  std::optional<std::string> a;
  bool operator==(const Empty&) const = default;
};

struct Nested {
  Section section;
  Empty empty;
  bool operator==(const Nested&) const = default;
};

// Plain values stand before nested and extra: in TOML a key that follows a table header belongs to
// that table, not to the root.
struct Doc {
  std::optional<std::string> root;
  std::int64_t count = 0;
  float ratio = 0;
  std::string text;
  std::array<std::int32_t, 1> one{};
  Nested nested;
  std::optional<Section> extra;
  bool operator==(const Doc&) const = default;
};

// Section's defaulted comparison needs this: comparing its vector of ports looks up == for Port in
// this namespace.
bool operator==(const Port& a, const Port& b) { return a.name == b.name && a.baud == b.baud && a.tags == b.tags; }

}  // namespace toml_test

template <>
struct common::json::Enum<toml_test::Level> {
  static constexpr auto names = enum_names<toml_test::Level>(
      {{toml_test::Level::Low, "low"}, {toml_test::Level::High, "high"}});
};
// A field entry is required, while an optional or with_default one may be missing from the input.
// The tuple order matters twice: it is the order of the keys written, and the order in which
// values are taken when a record is given as an array.
template <>
struct common::json::Record<toml_test::Port> {
  static constexpr std::string_view name = "Port";
  static constexpr auto fields = std::make_tuple(field("name", &toml_test::Port::name),
                                                 optional("baud", &toml_test::Port::baud),
                                                 with_default("tags", &toml_test::Port::tags));
};
template <>
struct common::json::Record<toml_test::Section> {
  static constexpr std::string_view name = "Section";
  static constexpr auto fields = std::make_tuple(
      optional("note", &toml_test::Section::note), field("gains", &toml_test::Section::gains),
      with_default("ports", &toml_test::Section::ports), with_default("levels", &toml_test::Section::levels));
};
template <>
struct common::json::Record<toml_test::Empty> {
  static constexpr std::string_view name = "Empty";
  static constexpr auto fields = std::make_tuple(optional("a", &toml_test::Empty::a));
};
template <>
struct common::json::Record<toml_test::Nested> {
  static constexpr std::string_view name = "Nested";
  static constexpr auto fields = std::make_tuple(field("section", &toml_test::Nested::section),
                                                 field("empty", &toml_test::Nested::empty));
};
template <>
struct common::json::Record<toml_test::Doc> {
  static constexpr std::string_view name = "Doc";
  static constexpr auto fields = std::make_tuple(
      optional("root", &toml_test::Doc::root), field("count", &toml_test::Doc::count),
      field("ratio", &toml_test::Doc::ratio), field("text", &toml_test::Doc::text), field("one", &toml_test::Doc::one),
      field("nested", &toml_test::Doc::nested), optional("extra", &toml_test::Doc::extra));
};

namespace toml_test {

namespace {

namespace json = common::json;
namespace toml = common::toml;

// Returns what the command prints on standard output, or an empty string if popen fails. The exit
// status is not looked at, so a failing script shows up later as output that does not parse as
// JSON.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// Drops nulls from objects, as TOML leaves absent values out.
json::Json without_nulls(const json::Json& v) {
  if (v.is_array()) {
    // Null elements in arrays are kept, since dropping them would shift the others.
    json::Json out = json::Json::array();
    for (const auto& e : v) out.push_back(without_nulls(e));
    return out;
  }
  if (!v.is_object()) return v;
  json::Json out = json::Json::object();
  for (auto it = v.begin(); it != v.end(); ++it)
    if (!it->is_null()) out[it.key()] = without_nulls(*it);
  return out;
}

Doc sample() {
  Doc d;
  // This is -(2^53 + 1), which a double cannot hold, so a detour through floating point would
  // change it.
  d.count = -9007199254740993;
  d.ratio = 0.1f;
  d.text = "quote \" back \\ tab \t nl \n ctl \x01 del \x7f é";
  d.one = {3};
  d.nested.section.note = "n";
  d.nested.section.gains = {1.0, 0.5, 1e21, -0.0};
  d.nested.section.ports = {{"tty 1", 9600, {"a", "b"}}, {"tty.2", std::nullopt, {"c"}}};
  d.nested.section.levels = {{"z", Level::High}, {"a b", Level::Low}, {"", Level::Low}};
  d.extra = Section{std::nullopt, {2.5}, {}, {}};
  return d;
}

TEST(Toml, RoundTripThroughPython) {
  const Doc d = sample();
  auto text = toml::to_string(d);
  ASSERT_TRUE(text) << text.error().text();

  // Key order: declaration order for records, ascending for maps; layout rules.
  const std::string& t = *text;
  EXPECT_EQ(t.find("root"), std::string::npos);
  EXPECT_LT(t.find("count = "), t.find("ratio = "));
  // The float is written in its shortest form; widened to double it would read
  // 0.10000000149011612.
  EXPECT_LT(t.find("ratio = 0.1\n"), t.find("text = "));
  EXPECT_NE(t.find("one = [3]\n"), std::string::npos);
  EXPECT_EQ(t.find("[nested]\n"), std::string::npos);        // only sub-tables: no header
  EXPECT_NE(t.find("[nested.empty]\n"), std::string::npos);  // no keys: bare header
  EXPECT_NE(t.find("gains = [\n    1.0,\n    0.5,\n"), std::string::npos);
  EXPECT_NE(t.find("[[nested.section.ports]]\nname = \"tty 1\""), std::string::npos);
  EXPECT_LT(t.find("\"\" = "), t.find("\"a b\" = "));
  EXPECT_LT(t.find("\"a b\" = "), t.find("z = "));
  EXPECT_LT(t.find("[nested.section]"), t.find("[extra]"));

  const auto dir = std::filesystem::temp_directory_path() / ("orv_toml_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "doc.toml";
  std::ofstream(file) << t;
  const std::string py = run(std::string("python3 ") + ORV_TEST_DIR + "/toml_oracle.py " + file.string());
  // Removed before the ASSERTs that follow, as a failing ASSERT returns from the test at once and
  // would leave the folder behind.
  std::filesystem::remove_all(dir);

  auto theirs = json::parse(py);
  ASSERT_TRUE(theirs) << py << "\n" << t;
  auto ours = without_nulls(json::to_value(d));
  ours["ratio"] = 0.1;  // shortest form of the float
  EXPECT_EQ(json::sort_keys(*theirs), json::sort_keys(ours)) << t;

  auto back = toml::from_str<Doc>(t);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, d);
}

TEST(Toml, ReadRules) {
  struct Case {
    const char* text;
    const char* expected;  // "" for success
  };
  // Integers are accepted for floats, and unknown keys are ignored. A wrong type is reported even
  // while required fields are missing: count = 'a' alone complains about the type, not about
  // ratio. An array standing for Nested needs both elements, although Empty has no required field.
  const Case cases[] = {
      {"count = 1\nratio = 2\ntext = 'x'\none = [1]\nunknown = 5\n[nested.section]\ngains = []\n[nested.empty]\n", ""},
      // records as arrays of their values in field order
      {"count = 1\nratio = 2\ntext = 'x'\none = [1]\nnested = [{ note = 'n', gains = [1] }, ['a']]\n", ""},
      {"count = 1\nratio = 2\ntext = 'x'\none = [1]\nnested = [{ gains = [1] }]\n",
       "invalid length 1, expected struct Nested with 2 elements"},
      {"count = 1\nratio = 2\ntext = 'x'\none = [1]\n", "missing field `nested`"},
      {"count = 'a'\n", "invalid type: string \"a\", expected i64"},
      {"count = 1\nratio = true\n", "invalid type: boolean `true`, expected f32"},
      // a date is not a text
      {"count = 1\nratio = 1\ntext = 2021-01-02\none = [1]\nnested = { section = { gains = [] }, empty = {} }\n",
       "invalid type: map, expected a string"},
      {"count = 1\nratio = 1\ntext = 07:32:00\none = [1]\nnested = { section = { gains = [] }, empty = {} }\n",
       "invalid type: map, expected a string"},
      {"count = 1\ncount = 2\n",
       "TOML parse error at line 2, column 9: Error while parsing key-value pair: cannot redefine existing integer "
       "'count'"},
  };
  for (const auto& c : cases) {
    auto r = toml::from_str<Doc>(c.text);
    if (!*c.expected) {
      EXPECT_TRUE(r) << c.text << "\n" << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.expected) << c.text;
    }
  }
  auto dated = toml::parse("d = 1979-05-27T07:32:00Z\n");
  ASSERT_TRUE(dated);
  // A date is held as an object with the single key kDateTimeKey, which is why the cases above
  // report a map where a string was expected.
  EXPECT_EQ((*dated)["d"], (json::Json{{std::string(toml::kDateTimeKey), "1979-05-27T07:32:00Z"}}));
  // Written back as the same date-time, alone and inside arrays and inline tables.
  auto both = toml::parse("d = 1979-05-27T07:32:00Z\nl = [1979-05-27, 07:32:00]\nt = { at = 1979-05-27 }\n");
  ASSERT_TRUE(both);
  auto text = toml::emit(*both);
  ASSERT_TRUE(text);
  EXPECT_EQ(*toml::parse(*text), *both) << *text;
  EXPECT_NE(text->find("d = 1979-05-27T07:32:00Z\n"), std::string::npos) << *text;

  // The leading :: selects the TOML library itself; plain toml is the alias for common::toml.
  auto table = ::toml::parse(
      "count = 1\nratio = 0.5\ntext = 'x'\none = [7]\nnested = { section = { gains = [] }, empty = {} }\n");
  auto doc = toml::from_table<Doc>(table);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->one[0], 7);
}

TEST(Toml, WriteFailures) {
  EXPECT_EQ(toml::emit(json::Json::array()).error().text(), "the document root must be a table");
  // A null in an object is dropped, but in an array it makes the write fail. The number in the
  // next check is 2^64 - 1, too large for a signed 64-bit integer.
  EXPECT_FALSE(toml::emit(json::Json::parse(R"({"a": [1, null]})")));
  EXPECT_FALSE(toml::emit(json::Json::parse(R"({"a": 18446744073709551615})")));
  // Both a and e vanish as nulls. Because c mixes an array and a table it cannot become [[b.c]],
  // so the table is written inline.
  EXPECT_EQ(*toml::emit(json::Json::parse(R"({"a": null, "b": {"c": [[1, 2], {"d": 1, "e": null}]}})")),
            "[b]\nc = [\n    [1, 2],\n    { d = 1 },\n]\n");
}

}  // namespace

TEST(Toml, DepthLimitAgreesWithJson) {
  // The document's table is the first level, as the outer object in JSON.
  auto arrays = [](int n) { return "a = " + std::string(n, '[') + std::string(n, ']') + "\n"; };
  auto json_text = [](int n) { return "{\"a\": " + std::string(n, '[') + std::string(n, ']') + "}"; };
  // The document adds one level: 126 arrays make 127 and pass, 127 make 128 and fail.
  for (int n : {126, 127}) {
    auto t = common::toml::parse(arrays(n));
    auto j = common::json::parse(json_text(n));
    EXPECT_EQ(t.has_value(), j.has_value()) << n;
    EXPECT_EQ(t.has_value(), n == 126) << n;
  }
  EXPECT_EQ(common::toml::parse(arrays(127)).error().text(), "recursion limit exceeded");
  // Tables count as well: 128 levels of dotted keys, the document included.
  std::string key = "k";
  // The loop makes a key of 128 parts. The last part holds the value, so there are 127 tables plus
  // the document, 128 levels. Below, substr(2) drops one part and leaves 127 levels, which pass.
  for (int i = 1; i < 128; ++i) key += ".k";
  EXPECT_EQ(common::toml::parse(key + " = 1\n").error().text(), "recursion limit exceeded");
  EXPECT_TRUE(common::toml::parse(key.substr(2) + " = 1\n"));
  // The library parses this text directly, so from_table has to enforce the limit itself on a
  // table that already exists.
  auto table = ::toml::parse(arrays(127));
  EXPECT_EQ(common::toml::from_table<Empty>(table).error().text(), "recursion limit exceeded");
}

}  // namespace toml_test

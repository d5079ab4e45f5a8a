/*
 * Tests the declarative JSON layer: plain structs, enums and variants are described by
 * specializations of common::json templates, then read from text and written back. The types come
 * first, their descriptions follow in the global namespace, and the tests come last, because a
 * specialization must be declared before anything instantiates it. Most cases go through outcome,
 * which reads a value and writes it again, so one expected string covers parsing, defaults and
 * output. Further tests compare direct text output with output through a tree, and cover nesting
 * depth, float handling and the numeric casts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json/json.hpp"
#include "orv_util/numeric.hpp"

namespace json_record_test {

// Travels as a name in JSON, whereas Link travels as its number.
enum class Color { Red, Green, Blue };
// The values skip 2, which lets a test tell a number that fits the underlying type from one that
// is a listed member.
enum class Link : std::uint8_t { Sim = 0, Can = 1, Serial = 3 };

struct Point {
  std::uint16_t x = 0;
  std::int8_t y = 0;
};

// The member initializers are not the JSON defaults: count starts at 0 here, but a missing key
// reads as 5 through the Record below.
struct Sample {
  std::uint8_t id = 0;
  std::optional<std::string> label;
  std::int32_t count = 0;
  float gain = 0;
  double ratio = 0;
  std::vector<Color> colors;
  std::optional<Link> link;
  std::optional<Point> at;
};

struct Strict {
  bool on = false;
};

// Holds a float marked as widened, floats that are not, and an optional double, so one value shows
// how each is printed.
struct Wide {
  float a = 0;
  std::vector<float> b;
  std::optional<double> c;
};

struct LongerOk {
  int a = 0;
  int b = 0;
};

struct ObjectOnly {
  int a = 0;
};

// An empty type that carries no data; is_unit below lets variants hold it without a Record.
struct Sim {};
struct Serial {
  std::string port;
};
using Config = std::variant<Sim, Serial>;
using Loose = std::variant<std::uint8_t, std::string>;
using Outer = std::variant<Sim, Serial, Point>;
using Inner = std::variant<Serial, Point, Sim>;

// raw takes any JSON value unchanged, and pair has a fixed length that the reader must enforce.
struct Holder {
  Config config;
  common::json::Json raw;
  std::map<std::string, std::int64_t> counts;
  std::array<std::uint8_t, 2> pair{};
};

// A hand-written form: "L" or decimal digits.
struct Owner {
  std::optional<std::uint64_t> user;  // nullopt: the lab
  bool operator==(const Owner&) const = default;
};

// A field reader with its own message.
struct EvenCodec {
  // The ordinary int reader runs first, so wrong types and out-of-range numbers keep its messages.
  // Only a valid odd number gets the custom text. The remainder is tested for non-zero, which also
  // catches negative odd numbers, where it is -1.
  static common::json::Result<int> read(const common::json::Json& v) {
    auto n = common::json::Codec<int>::read(v);
    if (n && *n % 2)
      return orv_util::err(common::json::Error{"invalid value: " + std::to_string(*n) + ", expected an even number"});
    return n;
  }
  static common::json::Json write(int v) { return v; }
};

struct Command {
  std::optional<std::string> what;
  std::optional<double> rate;
};

// Combines a type with its own Codec, a field-level codec, a map with numeric keys and a record in
// array form.
struct Custom {
  Owner owner;
  std::optional<int> even;
  std::map<std::uint8_t, Owner> by_id;
  Command command;
};

}  // namespace json_record_test

// Specializes the reader and writer for the whole type, so Owner works both as a field and as a
// map value.
template <>
struct common::json::Codec<json_record_test::Owner> {
  static Result<json_record_test::Owner> read(const Json& v) {
    if (!v.is_string()) return orv_util::err(Error::invalid_type(describe(v), "a string"));
    const auto& s = v.get_ref<const std::string&>();
    // The lab is recognised before digits are tried.
    if (s == "L") return json_record_test::Owner{};
    // Reuses the reader for numeric map keys, which takes digits from a string. Its own error is
    // replaced, so "x" gives "Invalid user id" instead of a type message.
    auto n = KeyCodec<std::uint64_t>::read(s);
    if (!n) return orv_util::err(Error{"Invalid user id"});
    return json_record_test::Owner{*n};
  }
  // Mirrors read: no user becomes "L", and 12 becomes the string "12", not a number.
  static Json write(const json_record_test::Owner& o) { return o.user ? std::to_string(*o.user) : "L"; }
};

template <>
struct common::json::Record<json_record_test::Command> {
  static constexpr std::string_view name = "CommandT";
  // Makes the record an array in both directions: an object is refused and the output is written
  // by position.
  static constexpr bool tuple = true;
  // In array form skip_if_none does not drop the value, since that would shift rate into its
  // place. An empty Command is written as [null,null].
  static constexpr auto fields = std::make_tuple(field("what", &json_record_test::Command::what).skip_if_none(),
                                                 field("rate", &json_record_test::Command::rate));
};

template <>
struct common::json::Record<json_record_test::Custom> {
  static constexpr std::string_view name = "Custom";
  // via puts EvenCodec behind the optional: null gives an empty value without reaching the codec,
  // and 3 is refused by it.
  static constexpr auto fields = std::make_tuple(
      field("owner", &json_record_test::Custom::owner),
      optional("even", &json_record_test::Custom::even).via<json_record_test::EvenCodec>(),
      with_default("by_id", &json_record_test::Custom::by_id),
      with_default("command", &json_record_test::Custom::command));
};

template <>
struct common::json::Record<json_record_test::Point> {
  static constexpr std::string_view name = "Point";
  static constexpr auto fields = std::make_tuple(field("x", &json_record_test::Point::x),
                                                 field("y", &json_record_test::Point::y));
};

template <>
struct common::json::Record<json_record_test::Sample> {
  static constexpr std::string_view name = "Sample";
  // field makes a key required, optional accepts a missing key or null, and with_default fills in
  // only a missing key. The colors default is a lambda because a non-empty vector can't be stored
  // in a constexpr tuple. label is written as null when empty, while link and at are left out.
  static constexpr auto fields = std::make_tuple(
      field("id", &json_record_test::Sample::id), optional("label", &json_record_test::Sample::label),
      with_default("count", &json_record_test::Sample::count, 5),
      with_default("gain", &json_record_test::Sample::gain, 0.5f),
      with_default("ratio", &json_record_test::Sample::ratio, 0.0),
      with_default("colors", &json_record_test::Sample::colors,
                   [] { return std::vector<json_record_test::Color>{json_record_test::Color::Red}; }),
      optional("link", &json_record_test::Sample::link).skip_if_none(),
      optional("at", &json_record_test::Sample::at).skip_if_none());
};

template <>
struct common::json::Record<json_record_test::Strict> {
  static constexpr std::string_view name = "Strict";
  // Turns an unknown key into an error; Sample, without this flag, skips such keys.
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::make_tuple(field("on", &json_record_test::Strict::on));
};

template <>
struct common::json::Record<json_record_test::LongerOk> {
  static constexpr std::string_view name = "LongerOk";
  // Lets an array be longer than the field list. It does not relax the lower bound: [1] still
  // fails for two fields.
  static constexpr bool extra_ignored = true;
  static constexpr auto fields = std::make_tuple(field("a", &json_record_test::LongerOk::a),
                                                 field("b", &json_record_test::LongerOk::b));
};

template <>
struct common::json::Record<json_record_test::ObjectOnly> {
  static constexpr std::string_view name = "ObjectOnly";
  // Refuses the array form that records otherwise accept.
  static constexpr bool object_only = true;
  static constexpr auto fields = std::make_tuple(field("a", &json_record_test::ObjectOnly::a));
};

template <>
struct common::json::Record<json_record_test::Wide> {
  static constexpr std::string_view name = "Wide";
  // a is converted to double before printing, whatever the write options say. b follows the
  // widen_f32 option, so the same 0.1f can appear in two forms in one output.
  static constexpr auto fields = std::make_tuple(field("a", &json_record_test::Wide::a).widened(),
                                                 field("b", &json_record_test::Wide::b),
                                                 optional("c", &json_record_test::Wide::c));
};

template <>
struct common::json::Enum<json_record_test::Color> {
  static constexpr auto names = enum_names<json_record_test::Color>({{json_record_test::Color::Red, "Red"},
                                                                     {json_record_test::Color::Green, "Green"},
                                                                     {json_record_test::Color::Blue, "Blue"}});
};

template <>
struct common::json::Enum<json_record_test::Link> {
  // Lists the accepted numbers. 2 fits the underlying type but is refused because it isn't here.
  static constexpr auto numbers = enum_numbers<json_record_test::Link>(
      {json_record_test::Link::Sim, json_record_test::Link::Can, json_record_test::Link::Serial});
};

// Tells the variant code that Sim has no content, so {"type":"Sim"} is complete without a "config"
// key.
template <>
inline constexpr bool common::json::is_unit<json_record_test::Sim> = true;

template <>
struct common::json::Record<json_record_test::Serial> {
  static constexpr std::string_view name = "Serial";
  static constexpr auto fields = std::make_tuple(field("port", &json_record_test::Serial::port));
};

template <>
struct common::json::Variant<json_record_test::Config> {
  static constexpr std::string_view name = "Config";
  // Names stand in the same order as the alternatives of the variant; reordering one list alone
  // would attach the wrong name to a type.
  static constexpr std::array<std::string_view, 2> names = {"Sim", "Serial"};
  // The tag and the content are sibling keys: {"type":"Serial","config":{...}}.
  static constexpr Tagging tagging = adjacent("type", "config");
};

template <>
struct common::json::Variant<json_record_test::Loose> {
  static constexpr std::string_view name = "Loose";
  static constexpr std::array<std::string_view, 2> names = {"Num", "Text"};
  // Without a tag the value's own shape decides: 7 becomes the number, "x" the string, and the
  // names do not appear in the output.
  static constexpr Tagging tagging = untagged();
};

template <>
struct common::json::Variant<json_record_test::Outer> {
  static constexpr std::string_view name = "Outer";
  // No tagging is given, so this variant uses the library's default form.
  static constexpr std::array<std::string_view, 3> names = {"Sim", "Serial", "Point"};
};

template <>
struct common::json::Variant<json_record_test::Inner> {
  static constexpr std::string_view name = "Inner";
  // The alternatives are the same as in Outer but ordered differently, with the unit type last,
  // and the names follow that order.
  static constexpr std::array<std::string_view, 3> names = {"Serial", "Point", "Sim"};
  // The tag is a key inside the object, next to the fields of the chosen record.
  static constexpr Tagging tagging = internal("kind");
};

template <>
struct common::json::Record<json_record_test::Holder> {
  static constexpr std::string_view name = "Holder";
  // config and raw must be present, though raw may be null. counts and pair fall back to an empty
  // map and [0,0].
  static constexpr auto fields = std::make_tuple(
      field("config", &json_record_test::Holder::config), field("raw", &json_record_test::Holder::raw),
      with_default("counts", &json_record_test::Holder::counts), with_default("pair", &json_record_test::Holder::pair));
};

namespace json_record_test {

namespace {

namespace json = common::json;

// Reads `input` as T; the outcome is the written text or "error: <text>".
template <class T>
std::string outcome(const std::string& input) {
  // Errors come back as text too, so success and failure fit the same table. Rewriting the value
  // makes defaults visible: {"id": 7} comes back with the other fields filled in.
  auto r = json::from_str<T>(input);
  if (!r) return "error: " + r.error().text();
  return json::to_string(*r);
}

struct Case {
  const char* input;
  const char* expected;
};

TEST(JsonRecord, SampleCases) {
  // Defaults don't cover null: "count": null is an error, while a null label is fine. The array
  // form needs a value in each of the 8 positions, so an absent link is given as null there. A
  // repeated key is reported before a missing one: two x keys fail as a duplicate although y is
  // absent. Integers refuse 1.0 as well as 1.5. For link, 256 fails the u8 range, whereas 2 passes
  // it and fails the list of members. An enum name may also be the single key of an object holding
  // null.
  const Case cases[] = {
      // object form, defaults, null for optional, unknown keys skipped
      {R"({"id": 7})", R"({"id":7,"label":null,"count":5,"gain":0.5,"ratio":0.0,"colors":["Red"]})"},
      {R"({"zzz": [1], "id": 7, "label": null, "count": null})", "error: invalid type: null, expected i32"},
      {R"({"id": 7, "label": "a", "gain": 0.1, "ratio": 2, "colors": [], "link": 3, "at": {"x": 1, "y": -2}})",
       R"({"id":7,"label":"a","count":5,"gain":0.1,"ratio":2.0,"colors":[],"link":3,"at":{"x":1,"y":-2}})"},
      // array form
      {R"([1, "b", 2, 1.5, 0.25, ["Blue"], null, [3, 4]])",
       R"({"id":1,"label":"b","count":2,"gain":1.5,"ratio":0.25,"colors":["Blue"],"at":{"x":3,"y":4}})"},
      {R"([1, "b", 2])", "error: invalid length 3, expected struct Sample with 8 elements"},
      {R"([1, null, 2, 1.5, 0.25, [], null, null, 9])", "error: invalid length 9, expected fewer elements in array"},
      {R"({"id": 1, "at": [1]})", "error: invalid length 1, expected struct Point with 2 elements"},
      // repeated, missing (declared order), wrong kinds
      {R"({"id": 1, "label": "a", "label": "b"})", "error: duplicate field `label`"},
      {R"({"at": {"x": 1, "x": 2}, "id": 1})", "error: duplicate field `x`"},
      {R"({"label": "a"})", "error: missing field `id`"},
      {R"({"id": 1, "at": {}})", "error: missing field `x`"},
      {R"("abc")", "error: invalid type: string \"abc\", expected struct Sample"},
      {R"(5)", "error: invalid type: integer `5`, expected struct Sample"},
      {R"({"id": "abc"})", "error: invalid type: string \"abc\", expected u8"},
      {R"({"id": 1.5})", "error: invalid type: floating point `1.5`, expected u8"},
      {R"({"id": 1.0})", "error: invalid type: floating point `1.0`, expected u8"},
      {R"({"id": true})", "error: invalid type: boolean `true`, expected u8"},
      {R"({"id": null})", "error: invalid type: null, expected u8"},
      {R"({"id": {}})", "error: invalid type: map, expected u8"},
      {R"({"id": []})", "error: invalid type: sequence, expected u8"},
      {R"({"id": 1, "label": 5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"id": 1, "colors": {}})", "error: invalid type: map, expected a sequence"},
      {R"({"id": 1, "gain": "x"})", "error: invalid type: string \"x\", expected f32"},
      // integer ranges
      {R"({"id": 300})", "error: invalid value: integer `300`, expected u8"},
      {R"({"id": -1})", "error: invalid value: integer `-1`, expected u8"},
      {R"({"id": 255, "count": 2147483647})",
       R"({"id":255,"label":null,"count":2147483647,"gain":0.5,"ratio":0.0,"colors":["Red"]})"},
      {R"({"id": 1, "count": 2147483648})", "error: invalid value: integer `2147483648`, expected i32"},
      {R"({"id": 1, "count": -2147483649})", "error: invalid value: integer `-2147483649`, expected i32"},
      {R"({"id": 1, "at": {"x": 65536, "y": 0}})", "error: invalid value: integer `65536`, expected u16"},
      {R"({"id": 1, "at": {"x": 0, "y": -129}})", "error: invalid value: integer `-129`, expected i8"},
      // enums by name and by number
      {R"({"id": 1, "colors": ["Green", {"Blue": null}]})",
       R"({"id":1,"label":null,"count":5,"gain":0.5,"ratio":0.0,"colors":["Green","Blue"]})"},
      {R"({"id": 1, "colors": ["Pink"]})", "error: unknown variant `Pink`, expected one of `Red`, `Green`, `Blue`"},
      {R"({"id": 1, "colors": [1]})", "error: invalid type: integer `1`, expected string or map"},
      {R"({"id": 1, "link": 2})", "error: invalid value: 2, expected one of: 0, 1, 3"},
      {R"({"id": 1, "link": 256})", "error: invalid value: integer `256`, expected u8"},
      {R"({"id": 1, "link": "Sim"})", "error: invalid type: string \"Sim\", expected u8"},
      // syntax
      {R"({"id": 1,})",
       "error: parse error at line 1, column 10: syntax error while parsing object key - unexpected '}'; expected "
       "string literal"},
      {R"({"id": 1} x)",
       "error: parse error at line 1, column 11: syntax error while parsing value - invalid literal; last read: '1} "
       "x'; expected end of input"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Sample>(c.input), c.expected) << "input: " << c.input;
}

TEST(JsonRecord, OtherForms) {
  // The unknown-key rule concerns objects; the array form is still accepted for this record, with
  // exactly one element.
  const Case strict[] = {
      {R"({"on": true})", R"({"on":true})"},
      {R"({"on": true, "off": 1})", "error: unknown field `off`, expected `on`"},
      {R"([true])", R"({"on":true})"},
      {R"([])", "error: invalid length 0, expected struct Strict with 1 element"},
  };
  for (const auto& c : strict) EXPECT_EQ(outcome<Strict>(c.input), c.expected) << "input: " << c.input;

  // Serial needs its "config" key while Sim does without. raw keeps its keys in input order (z
  // before a), but counts is a std::map, so b and a come back sorted. pair must have exactly two
  // elements once it is given.
  const Case holder[] = {
      {R"({"config": {"type": "Sim"}, "raw": {"z": 1, "a": [null]}})",
       R"({"config":{"type":"Sim"},"raw":{"z":1,"a":[null]},"counts":{},"pair":[0,0]})"},
      {R"({"config": {"type": "Serial", "config": {"port": "p"}}, "raw": null, "counts": {"b": 2, "a": -1}, "pair": [1, 2]})",
       R"({"config":{"type":"Serial","config":{"port":"p"}},"raw":null,"counts":{"a":-1,"b":2},"pair":[1,2]})"},
      {R"({"config": {"type": "Serial"}, "raw": 1})", "error: missing field `config`"},
      {R"({"config": {"config": {}}, "raw": 1})", "error: missing field `type`"},
      {R"({"config": {"type": "Usb"}, "raw": 1})", "error: unknown variant `Usb`, expected `Sim` or `Serial`"},
      {R"({"config": "Sim", "raw": 1})", "error: invalid type: string \"Sim\", expected adjacently tagged enum Config"},
      {R"({"config": {"type": "Sim"}, "raw": 1, "pair": [1]})",
       "error: invalid length 1, expected an array of length 2"},
      {R"({"config": {"type": "Sim"}, "raw": 1, "pair": [1, 2, 3]})",
       "error: invalid length 3, expected fewer elements in array"},
      {R"({"config": {"type": "Sim"}, "raw": 1, "counts": {"a": 1.5}})",
       "error: invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& c : holder) EXPECT_EQ(outcome<Holder>(c.input), c.expected) << "input: " << c.input;

  EXPECT_EQ(outcome<Loose>("7"), "7");
  EXPECT_EQ(outcome<Loose>("\"x\""), "\"x\"");
  // 300 is too large for u8 and isn't a string, so no alternative takes it; the message names the
  // variant type rather than the range error.
  EXPECT_EQ(outcome<Loose>("300"), "error: data did not match any variant of untagged enum Loose");
}

TEST(JsonRecord, HandWrittenForms) {
  // Map keys are strings in JSON but numbers in by_id, so "9" is written before "10", where text
  // order would reverse them. A key must fit u8, which rules out "256", and a leading plus sign is
  // not accepted.
  const Case cases[] = {
      {R"({"owner": "L"})", R"({"owner":"L","even":null,"by_id":{},"command":[null,null]})"},
      {R"({"owner": "12", "even": 4, "by_id": {"10": "L", "9": "3"}, "command": ["go", 1.5]})",
       R"({"owner":"12","even":4,"by_id":{"9":"3","10":"L"},"command":["go",1.5]})"},
      {R"({"owner": "x"})", "error: Invalid user id"},
      {R"({"owner": "L", "even": 3})", "error: invalid value: 3, expected an even number"},
      {R"({"owner": "L", "even": null})", R"({"owner":"L","even":null,"by_id":{},"command":[null,null]})"},
      {R"({"owner": "L", "by_id": {"256": "L"}})", "error: invalid value: integer `256`, expected u8"},
      {R"({"owner": "L", "by_id": {"+1": "L"}})", "error: invalid type: string \"+1\", expected u8"},
      {R"({"owner": "L", "command": {"what": "go"}})", "error: invalid type: map, expected tuple struct CommandT"},
      {R"({"owner": "L", "command": ["go"]})",
       "error: invalid length 1, expected tuple struct CommandT with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Custom>(c.input), c.expected) << "input: " << c.input;

  // A DOM with sorted keys (nlohmann::json) reads the same way.
  auto plain = nlohmann::json::parse(R"({"owner": "5", "even": 2})");
  // The source here is a different DOM type from json::Json, so the readers can't depend on its
  // key order.
  auto r = json::from_value<Custom>(plain);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->owner, Owner{5});
  // Also converts in the other direction, from the ordered tree to the sorted one; the values
  // match although the keys were given as b, a.
  EXPECT_EQ(*json::from_value<nlohmann::json>(json::Json::parse(R"({"b":1,"a":2})")),
            nlohmann::json::parse(R"({"a":2,"b":1})"));
}

TEST(JsonRecord, DepthLimit) {
  // Builds balanced brackets, so the only thing that can fail is the depth: 127 levels pass and
  // 128 do not.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::parse(nested(127)));
  auto deep = json::parse(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded");
  // These brackets are never closed, yet the depth error is reported and not a syntax error, which
  // means parsing stops at the limit rather than running on to the end of the input.
  EXPECT_EQ(json::parse(std::string(100000, '[')).error().text(), "recursion limit exceeded");
}

TEST(JsonRecord, FloatForms) {
  // 0.1f prints as 0.1 when the shortest float form is used, and as 0.10000000149011612 once
  // converted to double. JSON has no NaN, so c becomes null even though the optional holds a
  // value.
  Wide w{0.1f, {0.1f, 1e-7f}, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(json::to_string(w), R"({"a":0.10000000149011612,"b":[0.1,1e-07],"c":null})");
  // With the option set, the elements of b are widened as well and match the form of a.
  EXPECT_EQ(json::to_string(w, {.widen_f32 = true}),
            R"({"a":0.10000000149011612,"b":[0.10000000149011612,1.0000000116860974e-07],"c":null})");
  // Infinities of either sign are written as null, like NaN, also inside an array.
  w.b = {std::numeric_limits<float>::infinity()};
  w.c = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::to_string(w), R"({"a":0.10000000149011612,"b":[null],"c":null})");
  // A double that is not finite as a float is refused, never read as infinity.
  for (const char* text : {R"({"a": 1e39, "b": []})", R"({"a": 0, "b": [-1e300]})"}) {
    // 1e39 is a valid double but lies above the largest float, about 3.4e38. The second text
    // checks the same rule for a negative array element.
    auto big = json::from_str<Wide>(text);
    ASSERT_FALSE(big) << text;
    // rfind with position 0 tests that the message starts with this text. The number in the middle
    // is not compared, only the ending after it.
    EXPECT_EQ(big.error().text().rfind("invalid value: floating point `", 0), 0u) << big.error().text();
    EXPECT_NE(big.error().text().find("`, expected a finite f32"), std::string::npos);
  }
  // Both values are just inside the float range, so the check must not refuse large finite
  // numbers.
  EXPECT_TRUE(json::from_str<Wide>(R"({"a": 3.4e38, "b": [-3.4e38]})"));
}

// Records are written as text directly; the text is the tree's, byte for byte.
TEST(JsonRecord, TextIsTheTreesText) {
  const auto nan = std::numeric_limits<float>::quiet_NaN();
  // Writes the value once directly and once by building a tree and dumping it, with the same
  // options. A change to either path that alters escaping, number format or field order shows up
  // here.
  const auto same = [](const auto& v, json::WriteOptions o = {}) {
    EXPECT_EQ(json::to_string(v, o), json::dump(json::to_value(v, o)));
  };
  // The values sit at the edges where two writers could differ: characters that need escapes,
  // bytes that aren't valid UTF-8, integer limits, negative zero, NaN and a double below the
  // normal range. -2147483647 - 1 gives the smallest i32 without writing a literal that doesn't
  // fit in int.
  for (const Sample& v : {
           Sample{
               255, "a\"\\\n\x01\x7f/é", -5, nan, 1e300, {Color::Blue, Color::Green}, Link::Serial, Point{65535, -128}},
           Sample{0, std::nullopt, 0, 0.1f, -0.0, {}, std::nullopt, std::nullopt},
           Sample{1, "\xff\xfe bad \xc3", 2147483647, 3.4e38f, 1e-320, {Color::Red}, Link::Sim, std::nullopt},
           Sample{2, "", -2147483647 - 1, -1e-7f, 123456789.0, {}, std::nullopt, Point{}},
       }) {
    same(v);
    same(v, {.widen_f32 = true});
  }
  same(Wide{1.5f, {nan, 2.0f, -0.0f}, 0.3});
  // Map keys need the same escaping and repair as values, hence a quote, non-ASCII letters and an
  // invalid byte among them.
  same(Holder{Serial{"/dev/tty\u0001é"},
              *json::parse(R"({"z": [1, 2.5, null, "\u00e9"], "a": {}})"),
              {{"k\"ey", -1}, {"ключ", 2}, {"\xff", 3}},
              {7, 255}});
  same(Holder{Sim{}, json::Json(), {}, {}});
  // An empty what in front of a set rate checks that the direct writer also keeps the null
  // placeholder in array form.
  same(Custom{Owner{5}, 4, {{10, Owner{}}, {9, Owner{3}}}, Command{std::nullopt, 2.5}});
  same(Custom{Owner{}, std::nullopt, {}, Command{"go", std::nullopt}});
  for (const Loose& v : {Loose{std::uint8_t{7}}, Loose{std::string("x\ty")}}) same(v);
  // The two loops hold the same three values, so the default and the internal tagging are compared
  // on a unit type and on records of one and two fields.
  for (const Outer& v : {Outer{Sim{}}, Outer{Serial{"p"}}, Outer{Point{1, -1}}}) same(v);
  for (const Inner& v : {Inner{Sim{}}, Inner{Serial{"p"}}, Inner{Point{1, -1}}}) same(v);
  // Has no Record at the top: enum values act as map keys here, and null appears as an element
  // among numeric enum members.
  same(std::map<Color, std::vector<std::optional<Link>>>{{Color::Green, {Link::Can, std::nullopt}}, {Color::Red, {}}});
}

TEST(JsonRecord, ArrayFormTraits) {
  // A record that ignores extra values still needs every field.
  auto longer = json::from_str<LongerOk>("[1, 2, 3, 4]");
  // The two extra values are dropped and the first two keep their positions.
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->a, 1);
  EXPECT_EQ(longer->b, 2);
  EXPECT_EQ(json::from_str<LongerOk>("[1]").error().text(),
            "invalid length 1, expected struct LongerOk with 2 elements");
  // The same content is accepted as an object and refused as an array, and the message names the
  // sequence, not its length.
  EXPECT_TRUE(json::from_str<ObjectOnly>(R"({"a": 1})"));
  EXPECT_EQ(json::from_str<ObjectOnly>("[1]").error().text(), "invalid type: sequence, expected struct ObjectOnly");
}

TEST(JsonRecord, Helpers) {
  EXPECT_EQ(json::quote("a\"b\\c\n\t\x01\x1f/é"), R"("a\"b\\c\n\t\u0001\u001f/é")");
  // Sorting reaches objects nested in other objects and in arrays; the order of array elements
  // themselves is not changed.
  auto sorted = json::sort_keys(*json::parse(R"({"b": {"d": 1, "c": 2}, "a": [{"z": 0, "y": 1}]})"));
  EXPECT_EQ(json::dump(sorted), R"({"a":[{"y":1,"z":0}],"b":{"c":2,"d":1}})");
  // A byte that isn't valid UTF-8 is written as U+FFFD, whose encoding is EF BF BD, so the dump
  // doesn't fail on it.
  EXPECT_EQ(json::dump(json::Json("\xff")), "\"\xEF\xBF\xBD\"");

  using orv_util::saturating_cast;
  // Out-of-range input is clamped to the nearest limit, where a plain cast from floating point
  // would be undefined behaviour.
  EXPECT_EQ(saturating_cast<std::uint8_t>(300.0), 255);
  EXPECT_EQ(saturating_cast<std::uint8_t>(-3.0), 0);
  // The fraction is cut toward zero, not rounded: 254.9 gives 254 and, below, -7.9 gives -7.
  EXPECT_EQ(saturating_cast<std::uint8_t>(254.9f), 254);
  EXPECT_EQ(saturating_cast<std::int64_t>(1e30), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(-1e30), std::numeric_limits<std::int64_t>::min());
  // As a double this literal rounds up to 2^63, one more than the type can hold, so a bound check
  // using "greater than max" converted to double would let it through. The unsigned case has the
  // same problem at 2^64.
  EXPECT_EQ(saturating_cast<std::int64_t>(9223372036854775807.0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::uint64_t>(18446744073709551615.0), std::numeric_limits<std::uint64_t>::max());
  // NaN compares false with both limits, so it needs its own result, which is 0.
  EXPECT_EQ(saturating_cast<std::int32_t>(std::nan("")), 0);
  EXPECT_EQ(saturating_cast<std::int32_t>(-7.9), -7);
}

}  // namespace

}  // namespace json_record_test

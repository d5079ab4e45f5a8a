/*
 * Pins down the exact texts, values and errors of user IDs, modes and the common error type. User
 * IDs and modes are checked first as plain text and then as JSON, where a value of the wrong JSON
 * type gets a descriptive message and a bad value of the right type gets the short error name. The
 * error tests then check that each wrapped error keeps its own user text and its nested diagnostic
 * form, and that a protocol error can be taken out again with its original type.
 */
#include <gtest/gtest.h>

#include <variant>

#include "common/error/error.hpp"
#include "common/json/json.hpp"
#include "common/types/mode.hpp"
#include "common/types/mode_json.hpp"
#include "common/types/user.hpp"
#include "common/types/user_json.hpp"

using common::error::Error;
using common::types::user::UserId;
namespace mode = common::types::mode;

TEST(UserId, TextParseTable) {
  struct Case {
    const char* text;
    std::optional<UserId> want;
  };
  // Digits with an optional plus are accepted, and leading zeros are dropped. The last two rows
  // sit on either side of the unsigned 64-bit limit: the largest value parses, and one more is
  // refused instead of wrapping to 0.
  const Case cases[] = {
      {"L", UserId::lab()},
      {"l", std::nullopt},
      {"LL", std::nullopt},
      {" L", std::nullopt},
      {"", std::nullopt},
      {"0", UserId::user(0)},
      {"007", UserId::user(7)},
      {"+5", UserId::user(5)},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"5 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"18446744073709551615", UserId::user(UINT64_MAX)},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    // The explicit string_view selects the text overload; another one takes an optional string,
    // and an absent string fails there too.
    auto r = UserId::parse(std::string_view(c.text));
    if (c.want) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
  // Text doesn't always round-trip: "007" comes back as "7".
  EXPECT_EQ(UserId::parse(std::string_view("007"))->to_string(), "7");
  EXPECT_EQ(UserId::lab().to_string(), "L");
  EXPECT_EQ(UserId::lab().debug(), "Lab");
  EXPECT_EQ(UserId::user(3).debug(), "User(3)");
  EXPECT_FALSE(UserId::parse(std::optional<std::string>()));
}

TEST(Mode, ParseTable) {
  EXPECT_EQ(*mode::parse(std::string_view("lab")), mode::Mode::Lab);
  EXPECT_EQ(*mode::parse(std::string_view("sim")), mode::Mode::Sim);
  for (const char* bad : {"Lab", "SIM", "sim ", ""}) EXPECT_FALSE(mode::parse(std::string_view(bad))) << bad;
  EXPECT_EQ(mode::to_string(mode::Mode::Sim), "sim");
}

TEST(IdentifiersJson, ReadTable) {
  struct Case {
    const char* json;
    std::variant<UserId, const char*> want;  // value or error text
  };
  // Both 42 and "42" are accepted. A negative integer is the right type with a bad value, so it
  // gives InvalidUserId, while 4.0 is refused as a type even though it is a whole number.
  const Case users[] = {
      {"42", UserId::user(42)},
      {R"("42")", UserId::user(42)},
      {R"("L")", UserId::lab()},
      {"18446744073709551615", UserId::user(UINT64_MAX)},
      {"-1", "InvalidUserId"},
      {R"("-1")", "InvalidUserId"},
      {R"("l")", "InvalidUserId"},
      {"4.0", "invalid type: floating point `4.0`, expected user ID as a number or string"},
      {"null", "invalid type: null, expected user ID as a number or string"},
      {"true", "invalid type: boolean `true`, expected user ID as a number or string"},
      {"[1]", "invalid type: sequence, expected user ID as a number or string"},
      {R"({"a": 1})", "invalid type: map, expected user ID as a number or string"},
  };
  for (const auto& c : users) {
    auto r = common::json::from_str<UserId>(c.json);
    // get_if gives null when the row holds a UserId, which selects the success branch.
    if (const auto* text = std::get_if<const char*>(&c.want)) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().text(), *text) << c.json;
    } else {
      // The message is evaluated only when the assertion fails, so error() is not called on a
      // successful result.
      ASSERT_TRUE(r) << c.json << " " << r.error().text();
      EXPECT_EQ(*r, std::get<UserId>(c.want)) << c.json;
    }
  }
  // IDs are written as strings even when they were read as numbers.
  EXPECT_EQ(common::json::to_string(UserId::user(42)), R"("42")");

  EXPECT_EQ(*common::json::from_str<mode::Mode>(R"("lab")"), mode::Mode::Lab);
  EXPECT_EQ(*common::json::from_str<mode::Mode>(R"("sim")"), mode::Mode::Sim);
  for (const char* bad : {R"("bogus")", R"("Lab")", R"("sim ")", R"("")"})
    EXPECT_EQ(common::json::from_str<mode::Mode>(bad).error().text(), "InvalidMode") << bad;
  EXPECT_EQ(common::json::from_str<mode::Mode>("0").error().text(),
            "invalid type: integer `0`, expected mode as a string");
  EXPECT_EQ(common::json::from_str<mode::Mode>(R"({"lab": null})").error().text(),
            "invalid type: map, expected mode as a string");
}

TEST(CommonError, TextsAndDiagnostics) {
  using common::system::settings::recipe::error::RecipeError;
  using common::system::settings::recipe::error::RecipeErrorCode;
  // `text` is the form for users and `debug` the diagnostic one, which names every layer. A pinch
  // valve error shows only "Pinch" as text but "Action(Valve(Pinch))" as debug, and a protocol
  // error's detail appears only in debug. Quotes and line breaks inside a message are escaped.
  struct Case {
    Error e;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {Error::custom("boom"), "Error: boom", "Custom(CustomError { message: \"boom\" })"},
      {Error(RecipeError{RecipeErrorCode::QueuingError, "no code"}), "Recipe Error: QueuingError - no code",
       "RecipeError(RecipeError { code: QueuingError, message: \"no code\" })"},
      {Error(common::types::user::error::Error::InvalidUserId), "InvalidUserId", "UserId(InvalidUserId)"},
      {Error(common::types::mode::error::Error::InvalidMode), "InvalidMode", "Mode(InvalidMode)"},
      {Error::protocol({"x", "BufferFull", {}}), "Protocol", "Protocol(BufferFull)"},
      {Error::protocol_device({"x", "Pump(..)", {}}), "ProtocolDevice", "ProtocolDevice(Pump(..))"},
      {Error(common::device::error::Error::invalid_index(7)), "Invalid Index: 7", "Device(InvalidIndex(7))"},
      {Error(common::action::error::Error::invalid_action("a\"b\n")), "Invalid Action: \"a\\\"b\\n\"",
       "Action(InvalidAction(\"a\\\"b\\n\"))"},
      {Error(common::action::error::Error(common::action::valve::error::Error::Pinch)), "Pinch",
       "Action(Valve(Pinch))"},
      {Error(common::fs::app::AppUpdateError::CleanUpError), "CleanUpError", "ApplicationUpdate(CleanUpError)"},
      {Error(common::interface::error::Error::no_message()), "NoMessage", "Interface(NoMessage)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.text(), c.text);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
  // A cause is present only when one was passed in: the zip error carries the I/O error, the TOML
  // error has none.
  auto io = common::error::IoError::other("disk");
  EXPECT_TRUE(Error::zip("zip failed", io).cause().has_value());
  EXPECT_FALSE(Error::toml_de("bad").cause().has_value());
  EXPECT_EQ(Error::toml_de("bad").kind(), Error::Kind::TomlDe);
}

#include "common/error/from.hpp"
#include "orv_protocol/error.hpp"

namespace error_test {

TEST(CommonError, WrapsLowerPackageErrors) {
  auto p = orv_protocol::error::Error::buffer_full();
  auto e = common::error::from_protocol(p);
  EXPECT_EQ(e.kind(), Error::Kind::Protocol);
  EXPECT_EQ(e.text(), "Protocol");
  EXPECT_EQ(e.debug(), "Protocol(BufferFull)");
  // Two steps lead back to the original: `get` selects the held value by kind, then `as` asks for
  // the concrete type. Both return pointers, so each is checked before it is used.
  const auto* held = e.get<Error::Kind::Protocol>();
  ASSERT_NE(held, nullptr);
  ASSERT_NE(held->as<orv_protocol::error::Error>(), nullptr);
  EXPECT_EQ(held->as<orv_protocol::error::Error>()->kind(), orv_protocol::error::Error::Kind::BufferFull);
  // The same error converted for the interface layer loses its detail in the text and reads only
  // "ProtocolError".
  EXPECT_EQ(common::error::interface_from_protocol(p).text(), "ProtocolError");
}

}  // namespace error_test

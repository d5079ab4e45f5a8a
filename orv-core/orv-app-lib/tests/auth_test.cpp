/*
 * Checks the password policy and the one-time token. The policy part runs a table of passwords
 * through the check and compares the first rule broken. The token part covers lifetime, matching
 * and a round trip through JSON, and the last test pins the timestamp text for fixed times.
 */
#include <gtest/gtest.h>

#include "orv_app_lib/web/request/auth.hpp"
#include "orv_app_lib/web/request/password.hpp"

namespace auth_test {

using namespace orv_app_lib::web::request;
using password::PasswordError;

TEST(Password, PolicyTable) {
  struct Case {
    std::string pw, confirm;
    std::optional<PasswordError> err;
  };
  // An empty confirmation with another error expected shows that the policy rules come before the
  // comparison of the two passwords. Length is bounded at 8 and 32: "Abcde1!" has 7 characters and
  // fails. "Abc\tde1!" has 8 with its tab but counts as 7, so it is too short before its
  // whitespace is looked at.
  std::vector<Case> cases{
      {"Abcdef1!", "Abcdef1!", std::nullopt},
      {"Abcde1!", "Abcde1!", PasswordError::TooShort},
      {"Abcdefghijklmnopqrstuvwxyz12345!!", "", PasswordError::TooLong},                       // 33
      {"Abcdefghijklmnopqrstuvwxyz1234!!", "Abcdefghijklmnopqrstuvwxyz1234!!", std::nullopt},  // 32
      {"Abc\tdef1!", "", PasswordError::ContainsWhitespace},                                   // tab not counted
      {"Abc\tde1!", "", PasswordError::TooShort},
      {"\xC3\x89"
       "bcdefg1!",
       "", PasswordError::NoUppercase},  // É is not ASCII
      {"Abcdef1!", "Abcdef1! ", PasswordError::Mismatch},
      {"Abc def1!", "Abc def1!", PasswordError::ContainsWhitespace},
      {"abcdefgh", "abcdefgh", PasswordError::NoDigit},  // first rule only
      {"abcdefg1", "", PasswordError::NoUppercase},
      {"ABCDEFG1", "", PasswordError::NoLowercase},
      {"ABCDEFg1", "", PasswordError::NoSymbol},
      {"Abcdef1\xC2\xA0!", "", PasswordError::ContainsWhitespace},  // no-break space
  };
  for (const auto& c : cases) {
    auto r = password::is_acceptable_password(c.pw, c.confirm);
    if (!c.err) {
      EXPECT_TRUE(r) << c.pw;
    } else {
      // Stops here on an unexpected success, since the next line reads the error, which exists
      // only on failure.
      ASSERT_FALSE(r) << c.pw;
      EXPECT_EQ(r.error(), *c.err) << c.pw;
    }
  }
  EXPECT_EQ(password::help_text().size(), 226u);
  // A reverse search from position 0 can match only at the start, so a result of 0 means the text
  // begins with this prefix.
  EXPECT_EQ(password::to_error_string(PasswordError::TooShort)
                .rfind("Please use a password longer than 8 characters.<br>\n<br>Your password must:<br>\n", 0),
            0u);
}

TEST(Token, ExpiryMatchAndJson) {
  auto t = auth::Token::make(std::chrono::seconds(120), std::nullopt);
  EXPECT_EQ(t.token.size(), 30u);
  for (char c : t.token) EXPECT_NE(auth::kTokenAlphabet.find(c), std::string_view::npos);
  // Counting back from the expiry gives the issue time without a second clock reading, so the edge
  // is exact: valid at 119 s, expired at 120 s.
  auto issued = t.expires_at - std::chrono::seconds(120);
  EXPECT_FALSE(t.expired_at(issued + std::chrono::seconds(119)));
  EXPECT_TRUE(t.expired_at(issued + std::chrono::seconds(120)));
  EXPECT_FALSE(t.expired());
  EXPECT_TRUE(t.matches(t.token));
  EXPECT_FALSE(t.matches(t.token.substr(0, 29)));
  std::string other = t.token;
  // Picks a first character that surely differs from the token's own while the length stays 30.
  other[0] = other[0] == 'a' ? 'A' : 'a';
  EXPECT_FALSE(t.matches(other));

  auto json = t.to_json();
  EXPECT_NE(json.find("\"username\":null"), std::string::npos);
  auto back = auth::Token::from_json(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->token, t.token);
  // Holds only if the JSON text keeps the full precision of the expiry time.
  EXPECT_EQ(back->expires_at, t.expires_at);
  EXPECT_FALSE(auth::Token::from_json(R"({"token":"x"})"));
  EXPECT_FALSE(auth::Token::from_json("[]"));
}

TEST(Token, NaiveTimeFormat) {
  using namespace std::chrono;
  // The fraction takes as many groups of three digits as it needs: none for whole seconds, three
  // for 120 ms, six for 5 µs and nine for 7 ns.
  auth::TimePoint base{sys_days(year{2024} / 3 / 5) + hours(7) + minutes(8) + seconds(9)};
  EXPECT_EQ(auth::format_naive_utc(base), "2024-03-05T07:08:09");
  EXPECT_EQ(auth::format_naive_utc(base + milliseconds(120)), "2024-03-05T07:08:09.120");
  EXPECT_EQ(auth::format_naive_utc(base + microseconds(5)), "2024-03-05T07:08:09.000005");
  EXPECT_EQ(auth::format_naive_utc(base + nanoseconds(7)), "2024-03-05T07:08:09.000000007");
  EXPECT_EQ(auth::parse_naive_utc("2024-03-05T07:08:09.000005"), base + microseconds(5));
}

}  // namespace auth_test

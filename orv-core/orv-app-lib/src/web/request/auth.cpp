/*
 * Creates, compares and serializes tokens that carry an optional username and an expiry time. make
 * draws the random text and fixes the expiry, to_json and from_json move a token through text, and
 * the time functions convert the expiry to and from a UTC form without a zone suffix. Neither
 * matches nor from_json looks at the expiry, so a caller must also ask expired.
 */
#include "orv_app_lib/web/request/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <ctime>

#include "common/json/json.hpp"
#include "orv_app_lib/web/response.hpp"

namespace orv_app_lib::web::request::auth {
namespace {

// Uniform draw from the token alphabet with the secure generator (rejection
// sampling). Stand-in until the shared random_string helper lands.
std::string random_token_text(size_t n) {
  std::string out;
  out.reserve(n);
  const size_t m = kTokenAlphabet.size();
  // Bytes from the incomplete last block are thrown away, since b % m would otherwise favour the
  // first characters. With 62 characters the limit would be 256 - 8 = 248, giving each one exactly
  // four byte values.
  const unsigned limit = 256 - (256 % m);
  unsigned char buf[64];
  while (out.size() < n) {
    if (RAND_bytes(buf, sizeof buf) != 1) continue;
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      out.push_back(kTokenAlphabet[b % m]);
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace

Token Token::make(std::chrono::nanoseconds duration, std::optional<std::string> username) {
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return Token{random_token_text(30), std::move(username), now + duration};
}

bool Token::expired() const {
  return expired_at(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

bool Token::matches(std::string_view text) const {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match first.
  // It takes the same time wherever the texts differ.
  if (text.size() != token.size()) return false;
  return CRYPTO_memcmp(text.data(), token.data(), token.size()) == 0;
}

std::string format_naive_utc(TimePoint t) {
  // Rounding down, not toward zero, keeps nanos from going negative before 1970: half a second
  // before the epoch gives 23:59:59 and .500.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = (t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf);
  if (nanos != 0) {
    // Uses the shortest of 3, 6 or 9 digits that loses nothing, so 1,500,000 ns is written as
    // .001500 and a whole second gets no fraction.
    if (nanos % 1'000'000 == 0)
      std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    else if (nanos % 1000 == 0)
      std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1000));
    else
      std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    out += buf;
  }
  return out;
}

std::optional<TimePoint> parse_naive_utc(std::string_view s) {
  int y, mo, d, h, mi, se;
  char tail[40] = {0};
  // sscanf needs a terminated string, which a view does not promise. The width 39 below leaves
  // room for the terminator in tail.
  std::string str(s.substr(0, 60));
  int n = std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%39s", &y, &mo, &d, &h, &mi, &se, tail);
  if (n < 6) return std::nullopt;
  long long nanos = 0;
  if (n == 7) {
    // Only a fraction may follow the seconds, so a trailing "Z" or offset is refused.
    if (tail[0] != '.') return std::nullopt;
    int digits = 0;
    for (const char* p = tail + 1; *p; ++p) {
      if (*p < '0' || *p > '9' || digits >= 9) return std::nullopt;
      nanos = nanos * 10 + (*p - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    // Scales the digits up to nanoseconds: ".5" is read as 5 and padded with eight zeros to
    // 500,000,000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  using namespace std::chrono;
  auto ymd = year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)};
  // ok() turns down dates such as February 30. A seconds value of 60 is let through for leap
  // seconds and rolls into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return TimePoint(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(se) + nanoseconds(nanos);
}

std::string Token::to_json() const {
  std::string out = "{\"token\":";
  write_json_string(out, token);
  out += ",\"username\":";
  if (username)
    write_json_string(out, *username);
  else
    out += "null";
  out += ",\"expires_at\":";
  write_json_string(out, format_naive_utc(expires_at));
  out += "}";
  return out;
}

orv_util::Result<Token, std::string> Token::from_json(std::string_view text) {
  auto parsed = common::json::parse(text);
  if (!parsed) return orv_util::err(parsed.error().text());
  // get throws when a field has the wrong type, and the handler below turns that into an ordinary
  // error result.
  try {
    const auto& v = *parsed;
    if (!v.is_object()) return orv_util::err(std::string("invalid type, expected struct Token"));
    if (!v.contains("token")) return orv_util::err(std::string("missing field `token`"));
    if (!v.contains("expires_at")) return orv_util::err(std::string("missing field `expires_at`"));
    Token t;
    t.token = v["token"].get<std::string>();
    // A missing username and an explicit null, which to_json writes, both leave the field empty.
    if (v.contains("username") && !v["username"].is_null()) t.username = v["username"].get<std::string>();
    auto at = parse_naive_utc(v["expires_at"].get<std::string>());
    if (!at) return orv_util::err(std::string("invalid value for `expires_at`"));
    t.expires_at = *at;
    return t;
  } catch (const std::exception& e) {
    return orv_util::err(std::string(e.what()));
  }
}

}  // namespace orv_app_lib::web::request::auth

#pragma once
// The encrypted cookie session: AES-256-GCM under a key derived from the
// 64-byte session key with HKDF-SHA256, and the ledger of sign-ins that
// decides which signed-in cookies still count.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv_app_lib::jobs {
class Queue;
}
namespace orv_app_lib::web {
struct Request;
namespace auth {
struct User;
}
}  // namespace orv_app_lib::web

namespace orv_app_lib::server::session {

inline constexpr std::string_view kCookieName = "sessionid";
// The entry beside "uid" that names the sign-in.
inline constexpr std::string_view kSignInKey = "sign_in";
// The ledger's file in the local folder, when the session key is configured.
inline constexpr std::string_view kLedgerFile = "sessions.json";
// The spent one-time tokens' file, beside the ledger's.
inline constexpr std::string_view kSpentTokensFile = "spent-tokens.json";

using Entries = std::map<std::string, std::string>;

using SessionKey = std::array<uint8_t, 64>;

// The session key from the configured text: its first 64 bytes when it has
// at least 64, else nullopt (the caller then makes a random key).
std::optional<SessionKey> key_from_text(std::string_view text);
SessionKey random_key();

class CookieCodec {
 public:
  explicit CookieCodec(const SessionKey& key);
  // Cookie value (URL-safe base64 of nonce, cipher text and tag).
  std::string seal(const std::map<std::string, std::string>& entries) const;
  // The entries, or nullopt when the value is not one this key sealed.
  std::optional<std::map<std::string, std::string>> open(std::string_view value) const;

 private:
  struct Contexts;
  Contexts* contexts() const;
  std::array<uint8_t, 32> key_;
  std::uint64_t id_;
};

// One sign-in as its cookie carries it: a random id, the ledger that issued
// it, the account, and the account's password generation at the time.
struct SignIn {
  std::string id;
  std::string ledger;
  std::int32_t account = 0;
  std::uint64_t generation = 0;

  std::string to_json() const;
  // The sign-in entry of a session; nullopt when absent or unreadable.
  static std::optional<SignIn> of(const Entries& entries);
};

// Which sign-ins have ended: each one signed out, and every one of an
// account issued before its password last changed; and which one-time
// account tokens are spent. Safe from any thread.
class Ledger {
 public:
  // Counts the ledger's changes; taken when a request starts.
  using Stamp = std::uint64_t;
  // The most signed-out ids kept per account: one more ends all its sign-ins.
  static constexpr std::size_t kEndedPerAccount = 1000;

  // Held in memory only: a restart ends every sign-in.
  Ledger();
  // Held in `file` (owner-only, replaced whole after each change), the spent
  // tokens in kSpentTokensFile beside it. A ledger file that is missing or
  // unreadable starts a new ledger: every sign-in issued before it has ended.
  explicit Ledger(std::filesystem::path file);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  Stamp stamp() const;
  // A new sign-in of the account. With `since`, a password change of the
  // account after that stamp gives a sign-in that has already ended.
  SignIn issue(std::int32_t account, std::optional<Stamp> since = std::nullopt);
  bool live(const SignIn& s) const;
  // Sign-out: this sign-in ends; false when it had ended already.
  bool end(const SignIn& s);
  // A new password: every sign-in of the account issued so far ends.
  void end_all(std::int32_t account);

  using Expiry = std::chrono::sys_time<std::chrono::nanoseconds>;
  // A one-time token used: true the first time its value is spent, false
  // while an earlier spend holds (until `expires_at`, when it is forgotten).
  bool spend(std::string_view token, Expiry expires_at);
  // Gives back a spend whose use then failed.
  void unspend(std::string_view token);
  bool spent(std::string_view token) const;

 private:
  struct State;
  void save() const;
  void save_spent() const;
  std::unique_ptr<State> s_;
};

// What a cookie value is worth: the codec's entries, while any sign-in in
// them is live and belongs to their "uid".
class Sessions {
 public:
  Sessions(const SessionKey& key, std::shared_ptr<Ledger> ledger);

  // The entries of a value this key sealed; null when they hold a "uid" or
  // a sign-in that is not one live sign-in of that "uid". A value opened
  // lately on this thread shares its entries.
  std::shared_ptr<const Entries> open(std::string_view value) const;
  // Seals the entries. A "uid" without its sign-in gets a fresh one (issued
  // `since` the request's start); a sign-in without a "uid" is dropped.
  std::string seal(Entries entries, std::optional<Ledger::Stamp> since = std::nullopt) const;
  // The cookie value a login of `user` leaves.
  std::string signed_in(const web::auth::User& user) const;
  // The session cookies of a request that carried several: the live
  // sign-in of each ends as a logout ends it (sign_out).
  void sign_out_all(std::span<const std::string_view> values, const std::shared_ptr<jobs::Queue>& audit) const;

  Ledger& ledger() const { return *ledger_; }

 private:
  CookieCodec codec_;
  std::shared_ptr<Ledger> ledger_;
  std::uint64_t id_;
};

// A sign-in ends at once, and every copy of its cookie with it; its Logout
// event is queued on `audit` (when given), where it waits through storage
// failures. Nothing is recorded for one that had ended already.
void sign_out(Ledger& ledger, const SignIn& s, const std::shared_ptr<jobs::Queue>& audit);

// Both find the ledger in the request's application data.
// Logout: the request's sign-in ends as above.
void sign_out(const web::Request& req, const std::shared_ptr<jobs::Queue>& audit);
// A new password of `account`: its sign-ins issued so far end. The
// request's own, when it is one of them, goes on under a fresh cookie.
void end_sign_ins(web::Request& req, std::int32_t account);
// Whether a one-time token was spent (Ledger::spend); without a ledger none is.
bool token_spent(const web::Request& req, std::string_view token);

// The session cookies of a request, read from each of its Cookie headers in
// turn. Pages of other ports and of sibling names can set a session cookie
// beside the server's own, so a request that carries several is served as
// one that carries none, and the sessions they name end.
struct SessionCookie {
  std::vector<std::string_view> values;  // in the order sent
  void read(std::string_view header);
  std::optional<std::string_view> value() const {
    return values.size() == 1 ? std::optional(values.front()) : std::nullopt;
  }
};

// Set-Cookie text for a value; removal when `value` is empty.
std::string set_cookie(std::string_view value);

// At most this many bytes of Set-Cookie texts clear a request's cookies.
inline constexpr std::size_t kClearingBytes = 32 * 1024;

// Set-Cookie texts that remove every session cookie a browser may have sent
// with a request to `path`: at each prefix of it that a cookie's path can be
// (`/api/app` gives /, /api, /api/ and /api/app), host-only and with Domain=
// the host name `domain` and each parent of it down to two labels; shorter
// paths first, within kClearingBytes. Without the host-only one at / when
// `keep_root`: a new session cookie takes its place.
std::vector<std::string> clearing_cookies(std::string_view domain, std::string_view path, bool keep_root);

}  // namespace orv_app_lib::server::session

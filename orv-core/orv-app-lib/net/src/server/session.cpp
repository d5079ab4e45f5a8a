/*
 * Keeps sign-ins in an encrypted cookie and remembers on the server what has ended.
 * Sessions::seal() puts a sign-in from Ledger::issue() beside the user entry, and CookieCodec
 * encrypts them together; Sessions::open() decrypts, checks that the two name the same account and
 * asks the ledger whether the sign-in is still live. The ledger ends one sign-in by its id, or all
 * of an account by raising its generation, and saves after a change if it has a file. Spent tokens
 * are kept beside it in a second file. Cipher contexts and opened values are cached per thread.
 */
#include "orv_app_lib/server/session.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/fs/beneath.hpp"
#include "common/fs/files.hpp"
#include "common/json/json.hpp"
#include "orv_app_lib/db/log_event.hpp"
#include "orv_app_lib/jobs/queue.hpp"
#include "orv_app_lib/web/auth.hpp"
#include "orv_app_lib/web/http.hpp"
#include "orv_app_lib/web/response.hpp"
#include "orv_util/check.hpp"
#include "orv_util/log.hpp"
#include "orv_util/unescape.hpp"

ORV_LOG_TARGET("orv_app_lib::server::session");

namespace orv_app_lib::server::session {
// The ledger file's records.
struct LedgerAccount {
  // `ended` holds ids of the current generation only: raising the generation ends them all anyway,
  // so the list is then emptied.
  std::uint64_t generation = 0;
  std::vector<std::string> ended;
};
struct LedgerFile {
  std::string ledger;
  std::map<std::int32_t, LedgerAccount> accounts;
};
// Spent token values and their ends (nanoseconds since the epoch, UTC).
struct SpentFile {
  std::map<std::string, std::int64_t> tokens;
};
}  // namespace orv_app_lib::server::session

namespace common::json {
template <>
struct Record<orv_app_lib::server::session::SignIn> {
  using T = orv_app_lib::server::session::SignIn;
  static constexpr std::string_view name = "SignIn";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("ledger", &T::ledger),
                                                 field("account", &T::account), field("generation", &T::generation));
};
template <>
struct Record<orv_app_lib::server::session::LedgerAccount> {
  using T = orv_app_lib::server::session::LedgerAccount;
  static constexpr std::string_view name = "LedgerAccount";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::make_tuple(field("generation", &T::generation), field("ended", &T::ended));
};
template <>
struct Record<orv_app_lib::server::session::LedgerFile> {
  using T = orv_app_lib::server::session::LedgerFile;
  static constexpr std::string_view name = "LedgerFile";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::make_tuple(field("ledger", &T::ledger), field("accounts", &T::accounts));
};
template <>
struct Record<orv_app_lib::server::session::SpentFile> {
  using T = orv_app_lib::server::session::SpentFile;
  static constexpr std::string_view name = "SpentFile";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::make_tuple(field("tokens", &T::tokens));
};
}  // namespace common::json

namespace orv_app_lib::server::session {
namespace {

// A sealed value is nonce, ciphertext and tag, in this order.
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
// Goes into the key derivation, so a change here makes every cookie sealed before unreadable.
constexpr std::string_view kInfo = "orv session cookie v1";

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64url(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 2 < n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  // One byte left gives two characters, two bytes give three, and no padding follows. 16 bytes are
  // five triples and one byte, so 20 + 2 = 22 characters, the (64 + 2) / 3 that is reserved above.
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> unb64url(std::string_view s) {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kB64[i])] = static_cast<int8_t>(i);
    return t;
  }();
  // No number of bytes encodes to 4k + 1 characters, as a single one left over carries just 6
  // bits.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = table[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    // Bits already written run out at the top of acc; only the lowest `bits` still count. Over
    // four characters `bits` goes to 6, 12 and back to 4, 10 to 2, 8 to 0, which writes three
    // bytes.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

// Fetched once: an implicit fetch per message serialises the threads on the
// library's method store.
const EVP_CIPHER* aes_gcm() {
  static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  ORV_CHECK(cipher != nullptr, "AES-256-GCM unavailable");
  return cipher.get();
}

// Tells codecs and their sessions apart in this thread's caches.
std::atomic<std::uint64_t> next_id{1};

}  // namespace

// This thread's contexts, keyed for one codec at a time; each message then
// sets only its nonce.
struct CookieCodec::Contexts {
  // 0 is no codec's id, since next_id starts at 1, so it marks contexts without a usable key.
  std::uint64_t codec = 0;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> seal{EVP_CIPHER_CTX_new()};
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> open{EVP_CIPHER_CTX_new()};
};

CookieCodec::Contexts* CookieCodec::contexts() const {
  thread_local Contexts c;
  if (c.codec == id_) return &c;
  // Cleared before the keys are set, so that a failure halfway cannot leave contexts that pass for
  // keyed, be it for this codec or the one before.
  c.codec = 0;
  if (!c.seal || !c.open || EVP_EncryptInit_ex(c.seal.get(), aes_gcm(), nullptr, key_.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.open.get(), aes_gcm(), nullptr, key_.data(), nullptr) != 1)
    return nullptr;
  c.codec = id_;
  return &c;
}

namespace {

std::string serialize(const std::map<std::string, std::string>& entries) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : entries) {
    if (!first) out.push_back(',');
    first = false;
    web::write_json_string(out, k);
    out.push_back(':');
    web::write_json_string(out, v);
  }
  out.push_back('}');
  return out;
}

// 128 random bits, URL-safe.
std::string random_id() {
  uint8_t b[16];
  ORV_CHECK(RAND_bytes(b, sizeof b) == 1, "secure random generator failed");
  return b64url(b, sizeof b);
}

// An id as issue() makes them: 22 characters of the URL-safe alphabet.
bool well_formed_id(std::string_view id) {
  // 128 bits make 21 characters of 6 bits and one for the last 2. Ids from a cookie or from the
  // ledger file pass through here before they are used.
  if (id.size() != 22) return false;
  for (char c : id)
    if (std::string_view(kB64, 64).find(c) == std::string_view::npos) return false;
  return true;
}

}  // namespace

// Takes the first 64 bytes as they are, without decoding, and ignores the rest: texts that differ
// only after that give the same key.
std::optional<SessionKey> key_from_text(std::string_view text) {
  if (text.size() < 64) return std::nullopt;
  SessionKey k{};
  for (size_t i = 0; i < 64; ++i) k[i] = static_cast<uint8_t>(text[i]);
  return k;
}

SessionKey random_key() {
  SessionKey k{};
  ORV_CHECK(RAND_bytes(k.data(), static_cast<int>(k.size())) == 1, "secure random generator failed");
  return k;
}

// Derives the cookie key with HKDF-SHA256 and without a salt, so the same session key gives the
// same cookie key after a restart and older cookies stay readable.
CookieCodec::CookieCodec(const SessionKey& key) : key_{}, id_(next_id.fetch_add(1)) {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  size_t len = key_.size();
  bool ok = pctx && EVP_PKEY_derive_init(pctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(pctx, key.data(), static_cast<int>(key.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(pctx, reinterpret_cast<const unsigned char*>(kInfo.data()),
                                        static_cast<int>(kInfo.size())) == 1 &&
            EVP_PKEY_derive(pctx, key_.data(), &len) == 1;
  // Reached on failure too, as the chain above stops at the first step that fails; a null pctx is
  // accepted.
  EVP_PKEY_CTX_free(pctx);
  if (!ok || len != key_.size()) ORV_PANIC("HKDF derivation failed");
}

// Gives an empty string when the cipher fails. The entries {"a":"b"} are 9 bytes of text, so 12 +
// 9 + 16 = 37 bytes and 50 characters.
std::string CookieCodec::seal(const std::map<std::string, std::string>& entries) const {
  std::string plain = serialize(entries);
  std::string buf(kNonce + plain.size() + kTag, '\0');
  auto* p = reinterpret_cast<uint8_t*>(buf.data());
  // A GCM nonce must not repeat under one key, so each call draws a new one; the same entries
  // sealed twice give different values.
  ORV_CHECK(RAND_bytes(p, kNonce) == 1, "secure random generator failed");
  auto* ctx = contexts();
  if (!ctx) return {};
  EVP_CIPHER_CTX* c = ctx->seal.get();
  int n = 0;
  auto aad = reinterpret_cast<const unsigned char*>(kCookieName.data());
  // The order is fixed: the nonce (the key is in the context already), the cookie name as
  // additional data, the text, and the tag only after Final. The name is not stored in the value,
  // but open() must supply the same one or the tag will not match.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, p) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &n, aad, static_cast<int>(kCookieName.size())) != 1 ||
      EVP_EncryptUpdate(c, p + kNonce, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c, p + kNonce + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTag, p + kNonce + plain.size()) != 1)
    return {};
  return b64url(p, buf.size());
}

std::optional<std::map<std::string, std::string>> CookieCodec::open(std::string_view value) const {
  if (value.size() > 8192) return std::nullopt;
  auto raw = unb64url(value);
  // Fewer than 28 bytes cannot hold nonce and tag, and clen below would wrap around.
  if (!raw || raw->size() < kNonce + kTag) return std::nullopt;
  auto* p = reinterpret_cast<uint8_t*>(raw->data());
  size_t clen = raw->size() - kNonce - kTag;
  std::string plain(clen, '\0');
  auto* ctx = contexts();
  if (!ctx) return std::nullopt;
  EVP_CIPHER_CTX* c = ctx->open.get();
  int n = 0;
  auto aad = reinterpret_cast<const unsigned char*>(kCookieName.data());
  // The tag is compared in Final, so `plain` is not read before that call has returned 1.
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, p) != 1 ||
      EVP_DecryptUpdate(c, nullptr, &n, aad, static_cast<int>(kCookieName.size())) != 1 ||
      EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &n, p + kNonce, static_cast<int>(clen)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTag, p + kNonce + clen) != 1 ||
      EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + n, &n) != 1)
    return std::nullopt;
  auto v = common::json::parse(plain);
  if (!v || !v->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  // A single value that is no string refuses the whole cookie; seal() writes only strings.
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return std::nullopt;
    out.emplace(it.key(), it.value().get<std::string>());
  }
  return out;
}

std::string SignIn::to_json() const { return common::json::to_string(*this); }

// Does not ask the ledger, so the sign-in it returns may have ended. Missing, unreadable and
// malformed ones all give nullopt.
std::optional<SignIn> SignIn::of(const Entries& entries) {
  auto it = entries.find(std::string(kSignInKey));
  if (it == entries.end()) return std::nullopt;
  auto s = common::json::from_str<SignIn>(it->second);
  if (!s || !well_formed_id(s->id)) return std::nullopt;
  return std::move(*s);
}

// `mu` guards the sign-ins and `spent_mu` the tokens. `write_mu` is taken before either of them;
// taking it while holding one could make two writers wait for each other for ever.
struct Ledger::State {
  struct Account {
    std::uint64_t generation = 0;
    Stamp changed_at = 0;  // the stamp of the last generation change
    std::unordered_set<std::string> ended;
  };
  // Without a path nothing is written, and the state lasts as long as the object.
  std::optional<std::filesystem::path> file;
  mutable std::shared_mutex mu;
  // Every sign-in carries this id, so a new one ends all those issued under the old.
  std::string id;
  // Changed only under `mu` held alone; read without it.
  std::atomic<Stamp> stamp{0};
  std::unordered_map<std::int32_t, Account> accounts;
  // Writers take turns here, so the last change is written last.
  mutable std::mutex write_mu;
  // Spent tokens: value -> end of validity (ns since the epoch).
  std::optional<std::filesystem::path> spent_file;
  mutable std::mutex spent_mu;
  std::unordered_map<std::string, std::int64_t> spent;

  // `mu` held.
  bool live(const SignIn& s) const {
    if (s.ledger != id) return false;
    auto it = accounts.find(s.account);
    // An account without an entry is at generation 0 with nothing ended; save() relies on this
    // when it leaves such accounts out.
    if (it == accounts.end()) return s.generation == 0;
    return s.generation == it->second.generation && !it->second.ended.count(s.id);
  }
};

Ledger::Ledger() : s_(std::make_unique<State>()) { s_->id = random_id(); }

// The two files are read apart, so trouble with one does not touch the other. A readable ledger
// keeps its id and returns early; a missing or unreadable one falls through to a new id at the
// end.
Ledger::Ledger(std::filesystem::path file) : s_(std::make_unique<State>()) {
  s_->file = std::move(file);
  const auto& path = *s_->file;
  s_->spent_file = path.parent_path() / kSpentTokensFile;
  // A missing file is an ordinary first start and is not logged; after any other error the set of
  // tokens starts empty.
  if (auto spent = common::fs::beneath::read_whole(path.parent_path(), kSpentTokensFile); spent) {
    if (auto read = common::json::from_str<SpentFile>(*spent); read) {
      s_->spent.insert(read->tokens.begin(), read->tokens.end());
    } else {
      ORV_LOG->error("Cannot read the spent tokens {}: {}", orv_util::unescape::quoted(s_->spent_file->string()),
                     read.error().text());
    }
  } else if (spent.error() != std::errc::no_such_file_or_directory) {
    ORV_LOG->error("Cannot read the spent tokens {}: {}", orv_util::unescape::quoted(s_->spent_file->string()),
                   spent.error().message());
  }
  auto text = common::fs::beneath::read_whole(path.parent_path(), path.filename());
  std::optional<std::string> problem;
  if (!text) {
    if (text.error() != std::errc::no_such_file_or_directory) problem = text.error().message();
  } else if (auto read = common::json::from_str<LedgerFile>(*text); !read) {
    problem = read.error().text();
  } else if (!well_formed_id(read->ledger)) {
    problem = "invalid ledger id";
  } else {
    s_->id = read->ledger;
    // changed_at stays 0 and the stamp starts at 0 as well: stamps are compared only within one
    // run and are not in the file.
    for (auto& [account, a] : read->accounts) {
      auto& mine = s_->accounts[account];
      mine.generation = a.generation;
      for (auto& id : a.ended)
        if (well_formed_id(id)) mine.ended.insert(std::move(id));
    }
    return;
  }
  if (problem)
    ORV_LOG->error("Cannot read the sign-in ledger {}: {}; every earlier sign-in has ended",
                   orv_util::unescape::quoted(path.string()), *problem);
  // Saved at once, so that sign-ins issued from here on outlast a restart even if none ever ends.
  s_->id = random_id();
  s_->accounts.clear();
  save();
}

Ledger::~Ledger() = default;

Ledger::Stamp Ledger::stamp() const { return s_->stamp.load(std::memory_order_acquire); }

// `since` is a stamp() the caller took earlier. If the generation rose after it, the sign-in is
// issued already ended: with stamp 4 taken, end_all() moves the stamp to 5 and the generation from
// 2 to 3, and issue() then hands out generation 2, which live() refuses.
SignIn Ledger::issue(std::int32_t account, std::optional<Stamp> since) {
  std::shared_lock lk(s_->mu);
  std::uint64_t generation = 0;
  if (auto it = s_->accounts.find(account); it != s_->accounts.end()) {
    generation = it->second.generation;
    // Signed in against the password that has since been replaced.
    if (since && it->second.changed_at > *since) --generation;
  }
  return SignIn{random_id(), s_->id, account, generation};
}

bool Ledger::live(const SignIn& s) const {
  std::shared_lock lk(s_->mu);
  return s_->live(s);
}

// True only for the call that ended the sign-in. The check is made under the exclusive lock, so of
// two threads ending the same one, one gets true.
bool Ledger::end(const SignIn& s) {
  {
    std::unique_lock lk(s_->mu);
    if (!s_->live(s)) return false;
    auto& a = s_->accounts[s.account];
    a.ended.insert(s.id);
    ++s_->stamp;
    // Keeps the list of ids bounded: past the limit the generation rises and the list is emptied.
    // The price is that the account's other sign-ins end too.
    if (a.ended.size() > kEndedPerAccount) {
      ++a.generation;
      a.changed_at = s_->stamp;
      a.ended.clear();
    }
  }
  // Called with `mu` released, because save() locks it again and a shared_mutex is not recursive.
  save();
  return true;
}

// An account without an entry gets one here and goes from generation 0 to 1, so sign-ins issued at
// 0 are refused as well.
void Ledger::end_all(std::int32_t account) {
  {
    std::unique_lock lk(s_->mu);
    auto& a = s_->accounts[account];
    ++a.generation;
    a.changed_at = ++s_->stamp;
    a.ended.clear();
  }
  save();
}

// True for a first use, false for a repeat. Check and mark are one emplace() under the lock, so
// two requests with the same token cannot both get true.
bool Ledger::spend(std::string_view token, Expiry expires_at) {
  const std::int64_t now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())
                               .time_since_epoch()
                               .count();
  {
    std::lock_guard lk(s_->spent_mu);
    // Dropping expired tokens on each call keeps the map from growing without end.
    std::erase_if(s_->spent, [now](const auto& e) { return e.second <= now; });
    const std::int64_t end = expires_at.time_since_epoch().count();
    if (end <= now) return true;  // an expired token is refused by its expiry
    if (!s_->spent.emplace(std::string(token), end).second) return false;
  }
  save_spent();
  return true;
}

// Takes a spend() back, so the token can be used again. An unknown token changes nothing and
// writes no file.
void Ledger::unspend(std::string_view token) {
  {
    std::lock_guard lk(s_->spent_mu);
    if (s_->spent.erase(std::string(token)) == 0) return;
  }
  save_spent();
}

bool Ledger::spent(std::string_view token) const {
  const std::int64_t now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())
                               .time_since_epoch()
                               .count();
  std::lock_guard lk(s_->spent_mu);
  auto it = s_->spent.find(std::string(token));
  // An expired entry can linger until the next spend(), so its end is compared here too.
  return it != s_->spent.end() && it->second > now;
}

void Ledger::save_spent() const {
  if (!s_->spent_file) return;
  std::lock_guard w(s_->write_mu);
  std::string text;
  {
    std::lock_guard lk(s_->spent_mu);
    SpentFile f;
    f.tokens.insert(s_->spent.begin(), s_->spent.end());
    text = common::json::to_string(f);
  }
  if (auto r = common::fs::replace_file(*s_->spent_file, text); !r)
    ORV_LOG->error("Cannot write the spent tokens {}: {}", orv_util::unescape::quoted(s_->spent_file->string()),
                   r.error().message());
}

// The snapshot is taken after write_mu, so whoever writes last writes the newest state; `mu` is
// free again before the file is written, and live() need not wait for the disk. A failed write is
// only logged, and the state in memory stands.
void Ledger::save() const {
  if (!s_->file) return;
  std::lock_guard w(s_->write_mu);
  std::string text;
  {
    std::shared_lock lk(s_->mu);
    LedgerFile f{s_->id, {}};
    for (const auto& [account, a] : s_->accounts) {
      if (a.generation == 0 && a.ended.empty()) continue;
      f.accounts[account] = LedgerAccount{a.generation, std::vector<std::string>(a.ended.begin(), a.ended.end())};
    }
    text = common::json::to_string(f);
  }
  if (auto r = common::fs::replace_file(*s_->file, text); !r)
    ORV_LOG->error("Cannot write the sign-in ledger {}: {}", orv_util::unescape::quoted(s_->file->string()),
                   r.error().message());
}

namespace {

// A cookie value as opened before the ledger is asked: its entries, and the
// sign-in in them that must still be live.
struct Opened {
  std::shared_ptr<const Entries> entries;
  std::optional<SignIn> sign_in;
};

// Three outcomes: with neither user nor sign-in the entries open as they are; with both they open
// if the account is the same; one without the other is refused.
std::optional<Opened> open_value(const CookieCodec& codec, std::string_view value) {
  auto entries = codec.open(value);
  if (!entries) return std::nullopt;
  auto uid = entries->find("uid");
  const bool signed_in = uid != entries->end();
  if (!signed_in && !entries->count(std::string(kSignInKey)))
    return Opened{std::make_shared<const Entries>(std::move(*entries)), std::nullopt};
  if (!signed_in) return std::nullopt;
  auto user = common::json::from_str<web::auth::User>(uid->second);
  auto s = SignIn::of(*entries);
  if (!user || !s || s->account != user->id) return std::nullopt;
  return Opened{std::make_shared<const Entries>(std::move(*entries)), std::move(*s)};
}

// The values this thread opened lately. Opening a value gives the same
// entries every time, so a value seen again is neither decrypted nor read
// again; whether its sign-in still counts is asked of the ledger each time.
class OpenedCache {
 public:
  static constexpr std::size_t kSlots = 64;
  static constexpr std::size_t kLongest = 2048;  // longer values are not kept

  // A value has one possible slot, and a later value with the same index replaces it. Owner and
  // full value are compared, so a hash collision is a miss and not another value's entries.
  const Opened* find(std::uint64_t owner, std::string_view value) const {
    const auto& slot = slots_[index(value)];
    return slot.owner == owner && slot.value == value ? &slot.opened : nullptr;
  }
  void keep(std::uint64_t owner, std::string_view value, const Opened& opened) {
    if (value.size() > kLongest) return;
    auto& slot = slots_[index(value)];
    slot.owner = owner;
    slot.value.assign(value);
    slot.opened = opened;
  }

 private:
  struct Slot {
    // Ids start at 1, so an unused slot matches no Sessions.
    std::uint64_t owner = 0;
    std::string value;
    Opened opened;
  };
  static std::size_t index(std::string_view value) { return std::hash<std::string_view>{}(value) % kSlots; }
  std::array<Slot, kSlots> slots_;
};

// One cache per thread needs no lock. A pointer from find() is good until the next keep() on the
// same thread.
OpenedCache& opened_cache() {
  thread_local OpenedCache cache;
  return cache;
}

}  // namespace

// Without a ledger it makes its own, in memory only. The id keeps its values in the thread caches
// apart from those of another Sessions.
Sessions::Sessions(const SessionKey& key, std::shared_ptr<Ledger> ledger)
    : codec_(key), ledger_(ledger ? std::move(ledger) : std::make_shared<Ledger>()), id_(next_id.fetch_add(1)) {}

std::shared_ptr<const Entries> Sessions::open(std::string_view value) const {
  auto& cache = opened_cache();
  const Opened* opened = cache.find(id_, value);
  std::optional<Opened> fresh;
  if (!opened) {
    fresh = open_value(codec_, value);
    if (!fresh) return nullptr;
    cache.keep(id_, value, *fresh);
    // Points at the local copy and not into the cache, since keep() passes over long values.
    opened = &*fresh;
  }
  // Asked on a cache hit too, so a sign-out counts from the next open() although the value is
  // still cached.
  if (opened->sign_in && !ledger_->live(*opened->sign_in)) return nullptr;
  return opened->entries;
}

// A sign-in already there for the same account is kept without asking whether it is live, so
// sealing again cannot revive an ended one. A missing one, or one of another account, is replaced.
std::string Sessions::seal(Entries entries, std::optional<Ledger::Stamp> since) const {
  const std::string key(kSignInKey);
  auto uid = entries.find("uid");
  if (uid == entries.end()) {
    // A sign-in left without its user must go, or open_value() would refuse the cookie.
    entries.erase(key);
  } else if (auto user = common::json::from_str<web::auth::User>(uid->second); !user) {
    entries.erase(key);
  } else if (auto s = SignIn::of(entries); !s || s->account != user->id) {
    entries[key] = ledger_->issue(user->id, since).to_json();
  }
  return codec_.seal(entries);
}

std::string Sessions::signed_in(const web::auth::User& user) const {
  return seal({{"uid", common::json::to_string(user)}});
}

// open() gives nothing for a value that does not decrypt or whose sign-in has ended, so a sign-in
// present in two cookies is ended and recorded once.
void Sessions::sign_out_all(std::span<const std::string_view> values, const std::shared_ptr<jobs::Queue>& audit) const {
  for (auto value : values)
    if (auto entries = open(value))
      if (auto s = SignIn::of(*entries)) sign_out(*ledger_, *s, audit);
}

void sign_out(Ledger& ledger, const SignIn& s, const std::shared_ptr<jobs::Queue>& audit) {
  // end() comes first, so the sign-in ends even without a queue; when it had ended before, no
  // second logout is recorded.
  if (!ledger.end(s) || !audit) return;
  namespace event = db::log_event;
  const event::LogEvent logout{event::user::UserLogEvent{s.account, event::user::UserLogEventType::Logout, {}}};
  if (!audit->push(std::string(jobs::kLogEventJob), logout.to_payload()))
    ORV_LOG->error("Logout of account {} not recorded: the job queue has stopped", s.account);
}

void sign_out(const web::Request& req, const std::shared_ptr<jobs::Queue>& audit) {
  auto ledger = req.app_data<Ledger>();
  if (!ledger) return;
  if (auto s = SignIn::of(req.session.entries())) sign_out(*ledger, *s, audit);
}

void end_sign_ins(web::Request& req, std::int32_t account) {
  auto ledger = req.app_data<Ledger>();
  if (!ledger) return;
  // Must come before issue(): a sign-in issued first would carry the old generation and end with
  // the others. This way the current session stays signed in if it belongs to the account.
  ledger->end_all(account);
  if (auto s = SignIn::of(req.session.entries()); s && s->account == account)
    req.session.insert(std::string(kSignInKey), ledger->issue(account).to_json());
}

bool token_spent(const web::Request& req, std::string_view token) {
  auto ledger = req.app_data<Ledger>();
  return ledger && ledger->spent(token);
}

// Can be called for several Cookie headers; the values add up. The name must match exactly, case
// included, and a part without '=' is passed over.
void SessionCookie::read(std::string_view header) {
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!header.empty()) {
    const auto semi = header.find(';');
    auto part = header.substr(0, semi);
    // Moved on before any `continue`, or the loop would not end.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = part.substr(0, eq);
    while (!name.empty() && space(name.front())) name.remove_prefix(1);
    while (!name.empty() && space(name.back())) name.remove_suffix(1);
    if (name != kCookieName) continue;
    auto v = part.substr(eq + 1);
    while (!v.empty() && space(v.front())) v.remove_prefix(1);
    while (!v.empty() && space(v.back())) v.remove_suffix(1);
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    values.push_back(v);
  }
}

// An empty value turns the header into a deletion, as Max-Age=0 makes the browser drop the cookie
// at once.
std::string set_cookie(std::string_view value) {
  std::string out(kCookieName);
  out += '=';
  out += value;
  out += "; HttpOnly; SameSite=Lax; Path=/";
  if (value.empty()) out += "; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
  return out;
}

namespace {
// A byte a Set-Cookie's path can carry as it is: no separator, space or control byte.
bool cookie_path_byte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~!$&'()*+=:@/%").find(c) != std::string_view::npos;
}
// The longest path a browser keeps for a cookie.
constexpr std::size_t kMaxCookiePath = 1024;
}  // namespace

// A browser deletes a cookie only when name, path and domain all match, so each combination under
// which one may have been stored gets a header of its own.
std::vector<std::string> clearing_cookies(std::string_view domain, std::string_view path, bool keep_root) {
  // A cookie at P comes with a request to `path` when P is `path`, or a
  // prefix of it that ends with '/' or is followed by '/'.
  std::vector<std::string_view> paths{"/"};
  // "/a/b" adds "/a", "/a/" and "/a/b" to the "/" above. The search ends at the first byte a path
  // cannot carry, and n == path.size() is tested first so that path[n] is not read past the end.
  if (!path.empty() && path.front() == '/')
    for (std::size_t n = 2; n <= path.size() && n <= kMaxCookiePath && cookie_path_byte(path[n - 1]); ++n)
      if (n == path.size() || path[n - 1] == '/' || path[n] == '/') paths.push_back(path.substr(0, n));
  std::vector<std::string_view> domains{""};
  // Drops one label at a time: "app.lab.test" adds itself and "lab.test", then stops before the
  // single label "test". The "" above stands for a cookie without Domain.
  for (auto d = domain; !d.empty();) {
    domains.push_back(d);
    const auto dot = d.find('.');
    if (dot == std::string_view::npos) break;
    d = d.substr(dot + 1);
    if (d.find('.') == std::string_view::npos) break;
  }
  std::vector<std::string> out;
  std::size_t bytes = 0;
  for (auto p : paths)
    for (auto d : domains) {
      // This is the cookie set_cookie() writes, at "/" and without Domain; keep_root spares it.
      if (keep_root && d.empty() && p == "/") continue;
      std::string c(kCookieName);
      c += "=; Path=";
      c += p;
      if (!d.empty()) {
        c += "; Domain=";
        c += d;
      }
      c += "; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
      bytes += c.size();
      // Ends the list before the limit is passed. "/" is handled first, for all domains, so the
      // longest paths are the ones left out.
      if (bytes > kClearingBytes) return out;
      out.push_back(std::move(c));
    }
  return out;
}

}  // namespace orv_app_lib::server::session

/*
 * Seals a map of strings into an encrypted cookie value, opens it again, and reads and writes the
 * header text around it. The codec derives its AES-256-GCM key from a SessionKey with HKDF. seal()
 * turns the map into JSON, encrypts it and encodes nonce, ciphertext and tag as base64url; open()
 * goes the same way back and yields nothing at the first step that fails. Both only read the
 * derived key and use one cipher context per thread, so they take no lock.
 */
#include "orv_app_lib/server/session.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "common/json/json.hpp"
#include "orv_app_lib/web/response.hpp"
#include "orv_util/check.hpp"

namespace orv_app_lib::server::session {
namespace {

// The default nonce length of GCM in OpenSSL, which is why no call sets it.
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
// Goes into the key derivation: changing this text changes the derived key, and cookies already
// handed out no longer open.
constexpr std::string_view kInfo = "orv session cookie v1";

// The URL-safe alphabet. A character's position is its 6-bit value, and unb64url builds its
// reverse table from the same string.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64url(const uint8_t* p, size_t n) {
  std::string out;
  // The exact length without padding: 1 byte gives 6 / 3 = 2 characters, 2 bytes give 10 / 3 = 3,
  // and 3 bytes give 14 / 3 = 4.
  out.reserve((n * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 2 < n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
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
  // A single character left over carries 6 bits, too few for a byte, so no encoding has such a
  // length.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = table[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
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

// One context per thread, reused by each seal and open and freed when the thread ends. Each use
// starts with an Init call that sets cipher, key and nonce anew.
EVP_CIPHER_CTX* thread_ctx() {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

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

}  // namespace

// Takes the first 64 bytes as they are, so texts that differ only after them give the same key.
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

CookieCodec::CookieCodec(const SessionKey& key) : key_{} {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  size_t len = key_.size();
  // The chain stops at the first failing call. len goes in as the room available and comes back as
  // the length written, hence the second check below.
  bool ok = pctx && EVP_PKEY_derive_init(pctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(pctx, key.data(), static_cast<int>(key.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(pctx, reinterpret_cast<const unsigned char*>(kInfo.data()),
                                        static_cast<int>(kInfo.size())) == 1 &&
            EVP_PKEY_derive(pctx, key_.data(), &len) == 1;
  EVP_PKEY_CTX_free(pctx);
  if (!ok || len != key_.size()) throw std::runtime_error("HKDF derivation failed");
}

// Returns an empty string when a cipher call fails.
std::string CookieCodec::seal(const std::map<std::string, std::string>& entries) const {
  std::string plain = serialize(entries);
  // Nonce, ciphertext and tag in one buffer. The ciphertext is as long as the plain text, so the
  // empty map "{}" takes 12 + 2 + 16 = 30 bytes, or 40 characters once encoded.
  std::string buf(kNonce + plain.size() + kTag, '\0');
  auto* p = reinterpret_cast<uint8_t*>(buf.data());
  ORV_CHECK(RAND_bytes(p, kNonce) == 1, "secure random generator failed");
  EVP_CIPHER_CTX* c = thread_ctx();
  int n = 0;
  // The cookie name is authenticated but not stored in the value: a value sealed under another
  // name fails to open.
  auto aad = reinterpret_cast<const unsigned char*>(kCookieName.data());
  if (EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key_.data(), p) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &n, aad, static_cast<int>(kCookieName.size())) != 1 ||
      EVP_EncryptUpdate(c, p + kNonce, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c, p + kNonce + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTag, p + kNonce + plain.size()) != 1)
    return {};
  return b64url(p, buf.size());
}

std::optional<std::map<std::string, std::string>> CookieCodec::open(std::string_view value) const {
  // Limits the work spent on a value before any of it is decoded.
  if (value.size() > 8192) return std::nullopt;
  auto raw = unb64url(value);
  // The lower bound also keeps the unsigned subtraction below from wrapping.
  if (!raw || raw->size() < kNonce + kTag) return std::nullopt;
  auto* p = reinterpret_cast<uint8_t*>(raw->data());
  size_t clen = raw->size() - kNonce - kTag;
  std::string plain(clen, '\0');
  EVP_CIPHER_CTX* c = thread_ctx();
  int n = 0;
  auto aad = reinterpret_cast<const unsigned char*>(kCookieName.data());
  // DecryptUpdate fills `plain` before anything is verified; only DecryptFinal compares the tag,
  // which must have been set by then. Nothing may read `plain` before this whole chain has
  // succeeded.
  if (EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key_.data(), p) != 1 ||
      EVP_DecryptUpdate(c, nullptr, &n, aad, static_cast<int>(kCookieName.size())) != 1 ||
      EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &n, p + kNonce,
                        static_cast<int>(clen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTag, p + kNonce + clen) != 1 ||
      EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + n, &n) != 1)
    return std::nullopt;
  auto v = common::json::parse(plain);
  if (!v || !v->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // One value that is not a string rejects the whole cookie.
    if (!it.value().is_string()) return std::nullopt;
    out.emplace(it.key(), it.value().get<std::string>());
  }
  return out;
}

// The first cookie of that exact name wins; for "b", the header a=1; b="x" gives x. The result
// points into `header`, so it must not outlive it.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t semi = header.find(';', pos);
    if (semi == std::string_view::npos) semi = header.size();
    auto part = header.substr(pos, semi - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) {
      auto v = part.substr(eq + 1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      // The size test keeps a value that is a lone quote from being cut.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
    pos = semi + 1;
  }
  return std::nullopt;
}

std::string set_cookie(std::string_view value) {
  std::string out(kCookieName);
  out += '=';
  out += value;
  out += "; HttpOnly; SameSite=Lax; Path=/";
  // An empty value asks the browser to delete the cookie.
  if (value.empty()) out += "; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
  return out;
}

}  // namespace orv_app_lib::server::session

/*
 * Creates and checks salted PBKDF2-HMAC-SHA256 password hashes, each stored as one string: the
 * prefix pbkdf2:sha256: and then the iteration count, salt and hexadecimal digest, separated by
 * dollar signs. Checking reads the count and salt back from the stored string and repeats the
 * derivation, so hashes made under a different count still verify. The count for new hashes is an
 * atomic shared by the whole process, which the testing functions change.
 */
#include "orv_util/password.hpp"
#include "orv_util/testing/password_cost.hpp"

#include "orv_util/check.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

namespace orv_util::password {

namespace {

// Draws `length` characters uniformly from `alphabet`, rejecting bytes past
// the largest multiple of the alphabet size so that no character is favoured.
std::string draw(std::string_view alphabet, std::size_t length) {
  const unsigned n = static_cast<unsigned>(alphabet.size());
  // With 62 characters the limit is 256 - 8 = 248. Bytes 248 to 255 are drawn again, since they
  // would give the first eight characters five chances instead of four. The alphabet must hold 1
  // to 256 characters: zero would divide by zero, and more would make the limit 0 and the loop
  // endless.
  const unsigned limit = 256 - 256 % n;
  std::string out;
  out.reserve(length);
  std::array<unsigned char, 64> buf;
  while (out.size() < length) {
    // Without a working secure generator no secret may be made.
    ORV_CHECK(RAND_bytes(buf.data(), static_cast<int>(buf.size())) == 1, "secure random generator failed");
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      out += alphabet[b % n];
      if (out.size() == length) break;
    }
  }
  return out;
}

// Unsigned 32-bit decimal: digits, optionally after one "+".
bool parse_u32(std::string_view s, std::uint32_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the input is.
    if (v > 0xFFFFFFFFu) return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

std::string_view to_string(PasswordHashError e) {
  switch (e) {
    case PasswordHashError::BadHash: return "BadHash";
    case PasswordHashError::EmptyHash: return "EmptyHash";
    case PasswordHashError::InvalidIterations: return "InvalidIterations";
  }
  return {};
}

std::string hash_pbkdf2_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations) {
  std::array<unsigned char, 32> key{};
  // OpenSSL takes the count as a signed int, so it is held between 1 and the largest int.
  const int count = static_cast<int>(std::min<std::uint32_t>(std::max<std::uint32_t>(iterations, 1), 0x7FFFFFFF));
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), count,
                        EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1)
    ORV_PANIC("PBKDF2 derivation failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : key) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

std::string PBKDF2HasherOrv::encode(std::string_view password, std::string_view salt, std::uint32_t iterations) const {
  std::string out = "pbkdf2:sha256:";
  out += std::to_string(iterations);
  out += '$';
  out += salt;
  out += '$';
  out += hash_pbkdf2_sha256(password, salt, iterations);
  return out;
}

Result<bool, PasswordHashError> PBKDF2HasherOrv::verify(std::string_view password, std::string_view stored) const {
  // Everything after the second ':' with any further ':' removed.
  std::string rest;
  // The stored text pbkdf2:sha256:1000$ab$cd leaves 1000$ab$cd. With fewer than two colons nothing
  // is left, and the empty count is reported as InvalidIterations.
  std::size_t colons = 0;
  for (char c : stored) {
    if (c == ':') {
      ++colons;
    } else if (colons >= 2) {
      rest += c;
    }
  }
  std::vector<std::string_view> pieces;
  std::string_view r = rest;
  // Adds at least one piece even for empty text, so pieces[0] below exists.
  for (;;) {
    const auto at = r.find('$');
    pieces.push_back(r.substr(0, at));
    if (at == std::string_view::npos) break;
    r.remove_prefix(at + 1);
  }
  std::uint32_t count = 0;
  // The upper bound limits how much work a stored string can demand. The count is judged before
  // the number of pieces, so a string wrong in both ways gives InvalidIterations.
  if (!parse_u32(pieces[0], count) || count == 0 || count > kMaxIterations)
    return err(PasswordHashError::InvalidIterations);
  if (pieces.size() < 3) return err(PasswordHashError::BadHash);
  const std::string computed = hash_pbkdf2_sha256(password, pieces[1], count);
  const std::string_view expected = pieces[2];
  // CRYPTO_memcmp needs equal lengths; its running time does not reveal where the digests differ.
  // A digest of another length is a mismatch, not an error.
  if (computed.size() != expected.size()) return false;
  return CRYPTO_memcmp(computed.data(), expected.data(), computed.size()) == 0;
}

std::string random_string(std::size_t length) { return draw(kRandomAlphabet, length); }
std::string random_alphanumeric(std::size_t length) { return draw(kSaltAlphabet, length); }

namespace {
// Relaxed access is enough, as no other data depends on the order in which this value is seen.
std::atomic<std::uint32_t> g_hash_iterations{kIterations};
}  // namespace

void testing::set_hash_iterations(std::uint32_t iterations) {
  // At least 1, because verify refuses a stored count of 0.
  g_hash_iterations.store(std::max<std::uint32_t>(iterations, 1), std::memory_order_relaxed);
}

void testing::reset_hash_iterations() { g_hash_iterations.store(kIterations, std::memory_order_relaxed); }

std::string make_password_hash(std::string_view password) {
  return PBKDF2HasherOrv{}.encode(password, draw(kSaltAlphabet, kSaltLength),
                                  g_hash_iterations.load(std::memory_order_relaxed));
}

std::string make_random_password() {
  std::string pw = random_string(kRandomPasswordLength);
  std::string stored = make_password_hash(pw);
  // Wipes the clear text once the hash is made. Only the hash is returned, so the caller never
  // learns the password.
  OPENSSL_cleanse(pw.data(), pw.size());
  return stored;
}

Result<bool, PasswordHashError> check_password(std::string_view password, std::string_view stored) {
  if (stored.empty()) return err(PasswordHashError::EmptyHash);
  return PBKDF2HasherOrv{}.verify(password, stored);
}

}  // namespace orv_util::password

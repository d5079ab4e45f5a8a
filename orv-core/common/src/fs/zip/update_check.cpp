/*
 * Decides whether an update archive is signed with the expected Ed25519 key and built for the
 * given target. The archive's comment is JSON that supplies signer, signature and triple. The
 * entries are condensed into a text manifest of names and SHA-256 hashes, and the signature is
 * checked against the SHA-256 digest of that manifest. Signing and checking therefore have to
 * produce the manifest byte for byte alike.
 */
#include "common/fs/zip/update_check.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

#include "common/json/json.hpp"

namespace common::fs::zip {

namespace {

using fs::app::AppUpdateError;

std::string to_hex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0xF]);
  }
  return out;
}

// Decodes exactly the given number of bytes, in either letter case, and returns nothing for
// another length or a non-hex character. For example "0a" with bytes 1 gives 0 << 4 | 10 = 10.
std::optional<std::vector<unsigned char>> from_hex(std::string_view s, std::size_t bytes) {
  if (s.size() != bytes * 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<unsigned char> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) {
    const int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

bool verify_ed25519(std::string_view message, const std::vector<unsigned char>& sig,
                    const std::vector<unsigned char>& key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so OpenSSL requires the digest argument to be null and the
  // message to be passed in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because OpenSSL may also return negative values for errors, which would count
  // as true in a plain test.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

// Builds one line per non-directory entry: name, tab, lowercase hex SHA-256, newline. Lines follow
// the archive's index order, so the same files stored in another order give a different manifest.
// Any entry that cannot be read in full fails the whole call.
orv_util::Result<std::string, error::Error> update_manifest(const Archive& archive) {
  std::string manifest;
  for (std::uint64_t i = 0; i < archive.size(); ++i) {
    auto info = ORV_TRY(archive.entry(i));
    if (info.is_dir()) continue;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
      return orv_util::err(error::Error::custom("Cannot start SHA-256"));
    // The hash covers the decompressed content, fed piece by piece so that large entries are not
    // held in memory. A failed hash update returns false and stops the read.
    ORV_TRY(archive.read(
        i, [&](std::string_view piece) { return EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1; }));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    manifest += info.name;
    manifest += '\t';
    manifest += to_hex(md, len);
    manifest += '\n';
  }
  return manifest;
}

// Success always carries true; every rejection is an error. Causes other than the target, from an
// unparsable comment to an unreadable entry, are folded into InvalidSignature.
orv_util::Result<bool, AppUpdateError> is_valid_application_update(const Archive& archive, std::string triple,
                                                                   const std::optional<std::string>& public_key_hex) {
  auto comment = json::from_str<ApplicationUpdateZipComment>(archive.comment());
  if (!comment) return orv_util::err(AppUpdateError::InvalidSignature);
  if (comment->signer != kUpdateSigner) return orv_util::err(AppUpdateError::InvalidSignature);

  if (!public_key_hex || !comment->signature) return orv_util::err(AppUpdateError::InvalidSignature);
  // An Ed25519 public key is 32 bytes and a signature 64, so the hex strings must be 64 and 128
  // characters long.
  const auto key = from_hex(*public_key_hex, 32);
  const auto sig = from_hex(*comment->signature, 64);
  if (!key || !sig) return orv_util::err(AppUpdateError::InvalidSignature);
  auto manifest = update_manifest(archive);
  if (!manifest) return orv_util::err(AppUpdateError::InvalidSignature);
  const auto digest = sha256(*manifest);
  // The signed message is the 32 raw digest bytes, not their hex form and not the manifest text.
  if (!verify_ed25519(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), *sig, *key))
    return orv_util::err(AppUpdateError::InvalidSignature);

  // Compared last, so InvalidArchitecture is reported only for an archive whose signature has
  // already verified.
  if (comment->triple != triple) return orv_util::err(AppUpdateError::InvalidArchitecture);
  return true;
}

}  // namespace common::fs::zip

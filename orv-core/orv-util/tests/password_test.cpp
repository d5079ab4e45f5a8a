/*
 * Tests PBKDF2-HMAC-SHA256 password storage from the raw derivation up to the stored text, which
 * has the form method:digest:iterations$salt$hash. Hashes are made and checked by the code under
 * test, compared with published vectors, and finally exchanged with a Python script in both
 * directions, so that an error shared by making and checking would still show. The script is run
 * through a shell, so arguments are hex-encoded or quoted first.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "orv_util/password.hpp"

namespace password_test {

namespace pw = orv_util::password;
using pw::PasswordHashError;

namespace {

// The loop variable is unsigned because a negative char would index before the digit table. Byte
// 0xC3 gives index 12 and then 3, so "c3".
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {d[c >> 4], d[c & 0xF]};
  return out;
}

// Runs the Python oracle; returns its exit status and first output line.
int oracle(const std::string& args, std::string* line = nullptr) {
  const std::string cmd = std::string("python3 ") + ORV_TEST_DIR + "/pbkdf2_oracle.py " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[256] = {};
  if (std::fgets(buf, sizeof buf, p) && line) {
    *line = buf;
    if (!line->empty() && line->back() == '\n') line->pop_back();
  }
  // pclose returns the raw wait status, in which exit code 1 appears as 256 on Linux, so callers
  // compare the result only with 0.
  return ::pclose(p);
}

bool all_in(const std::string& s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string::npos;
}

}  // namespace

TEST(Password, KnownVectors) {
  // RFC 7914 section 11 and the common PBKDF2-HMAC-SHA256 vectors.
  EXPECT_EQ(pw::hash_pbkdf2_sha256("passwd", "salt", 1),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  EXPECT_EQ(pw::hash_pbkdf2_sha256("password", "salt", 1),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(pw::hash_pbkdf2_sha256("password", "salt", 4096),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
  // The raw derivation treats zero iterations as one, whereas a stored text that names zero is
  // refused by verify.
  EXPECT_EQ(pw::hash_pbkdf2_sha256("password", "salt", 0), pw::hash_pbkdf2_sha256("password", "salt", 1));
}

TEST(Password, MadeHashesVerifyWithTheirPasswordOnly) {
  const std::string a = pw::make_password_hash("correct horse");
  const std::string b = pw::make_password_hash("correct horse");
  EXPECT_NE(a, b);
  for (const auto& stored : {a, b}) {
    // The 98 characters are 21 for the prefix with its '$', 12 for the salt, one more '$' and 64
    // hex digits. This puts the second '$' at index 33 and the hash at 34.
    ASSERT_EQ(stored.size(), 98u);
    EXPECT_EQ(stored.substr(0, 21), "pbkdf2:sha256:150000$");
    EXPECT_TRUE(all_in(stored.substr(21, 12), pw::kSaltAlphabet));
    EXPECT_EQ(stored[33], '$');
    EXPECT_TRUE(all_in(stored.substr(34), "0123456789abcdef"));
    EXPECT_TRUE(*pw::check_password("correct horse", stored));
    EXPECT_FALSE(*pw::check_password("correct horsE", stored));
  }
  // The result is itself a stored text that check_password can parse, not a plain password to hand
  // out.
  const std::string random = pw::make_random_password();
  EXPECT_EQ(random.size(), 98u);
  EXPECT_FALSE(*pw::check_password("", random));
}

TEST(Password, RandomStrings) {
  EXPECT_EQ(pw::random_string(0), "");
  const std::string s = pw::random_string(5000);
  ASSERT_EQ(s.size(), 5000u);
  EXPECT_TRUE(all_in(s, pw::kRandomAlphabet));
  // Every character of the alphabet shows up in a long draw.
  for (char c : pw::kRandomAlphabet) EXPECT_NE(s.find(c), std::string::npos) << c;
  EXPECT_NE(pw::random_string(30), pw::random_string(30));
}

TEST(Password, StoredTextParsing) {
  const pw::PBKDF2HasherOrv h;
  // One million is the highest iteration count verify accepts; the same hash is reused below with
  // 1000001 to show the refusal just above it.
  const std::string hash = pw::hash_pbkdf2_sha256("pw", "salt", 1000000);
  const std::string hash2 = pw::hash_pbkdf2_sha256("pw", "salt", 2);
  struct Case {
    std::string stored;
    int expect;  // 1 yes, 0 no, else the error
    PasswordHashError error = PasswordHashError::BadHash;
  };
  // The method and digest names are not checked, a plus sign is allowed and a field after the hash
  // is ignored. A hash of the wrong length is a plain mismatch, while a missing field is BadHash.
  // Without colons there is no iteration field, hence InvalidIterations.
  const Case cases[] = {
      {"pbkdf2:sha256:1000000$salt$" + hash, 1},
      {"a:b:2$salt$" + hash2, 1},
      {"a:b:+2$salt$" + hash2 + "$extra", 1},
      {"a:b:2$sa:lt$" + hash2, 1},  // further colons are dropped
      {"pbkdf2:sha256:2$salt$" + hash2.substr(0, 63), 0},
      {"pbkdf2:sha256:2$salt$" + hash2 + "0", 0},
      {"pbkdf2:sha256:2$salt$" + std::string(64, '0'), 0},
      {"pbkdf2:sha256:1000001$salt$" + hash, -1, PasswordHashError::InvalidIterations},
      {"pbkdf2:sha256:-2$salt$" + hash2, -1, PasswordHashError::InvalidIterations},
      {"pbkdf2:sha256:abc$salt$" + hash2, -1, PasswordHashError::InvalidIterations},
      {"pbkdf2:sha256:$salt$" + hash2, -1, PasswordHashError::InvalidIterations},
      {"pbkdf2:sha256:4294967296$salt$" + hash2, -1, PasswordHashError::InvalidIterations},
      {"pbkdf2:sha256:0$salt$" + hash2, -1, PasswordHashError::InvalidIterations},
      {"2$salt$" + hash2, -1, PasswordHashError::InvalidIterations},
      {"pbkdf2:sha256:2$salt", -1, PasswordHashError::BadHash},
      {"pbkdf2:sha256:2", -1, PasswordHashError::BadHash},
  };
  // A result that holds false means the password did not match; an error means the text could not
  // be used at all.
  for (const auto& c : cases) {
    auto r = h.verify("pw", c.stored);
    if (c.expect >= 0) {
      ASSERT_TRUE(r) << c.stored;
      EXPECT_EQ(*r, c.expect == 1) << c.stored;
    } else {
      ASSERT_FALSE(r) << c.stored;
      EXPECT_EQ(r.error(), c.error) << c.stored;
    }
  }
  // Hex digits are compared by case, so an upper-case copy of a correct hash does not match.
  std::string upper = hash2;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_FALSE(*h.verify("pw", "pbkdf2:sha256:2$salt$" + upper));

  // An empty stored text is an error of its own, even when the password is empty too.
  EXPECT_EQ(pw::check_password("", "").error(), PasswordHashError::EmptyHash);
  EXPECT_EQ(pw::check_password("x", "").error(), PasswordHashError::EmptyHash);
  EXPECT_EQ(pw::to_string(PasswordHashError::InvalidIterations), "InvalidIterations");
}

TEST(Password, AgreesWithPythonHashlib) {
  const std::string password = "p\xC3\xA4ss w$rd:1";  // non-ASCII, '$' and ':'
  const std::string ours = pw::make_password_hash(password);
  // The single quotes keep the shell from expanding the '$' separators in the stored text.
  EXPECT_EQ(oracle("verify " + hex(password) + " '" + ours + "'"), 0) << ours;
  EXPECT_NE(oracle("verify " + hex("other") + " '" + ours + "'"), 0);

  std::string theirs;
  // A 12-character salt and 150000 iterations give the script's text the same 98-character layout
  // as ours.
  ASSERT_EQ(oracle("make " + hex(password) + " Ab3dEf6hIj9L 150000", &theirs), 0);
  ASSERT_EQ(theirs.size(), 98u) << theirs;
  EXPECT_TRUE(*pw::check_password(password, theirs));
  EXPECT_FALSE(*pw::check_password("p\xC3\xA4ss", theirs));
}

}  // namespace password_test

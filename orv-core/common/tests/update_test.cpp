/*
 * Tests the application update from package to relaunch: ZIP files are built and signed by
 * external scripts, then taken through upload, signature check, extraction, install and restart.
 * Most cases follow one order: paths_under lays out a root in a temporary folder,
 * clear_and_create_upload_app_path makes the update folder, make_zip writes the package there,
 * sign puts the signature into its ZIP comment, and extraction and apply follow. One key pair is
 * shared by sign and trust, so packages signed here verify against the trust handed to the
 * extractor. The helpers run shell commands, so Python, openssl and the zip tool must be
 * installed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/fs/app/update.hpp"
#include "common/fs/zip/archive.hpp"
#include "common/fs/zip/update_check.hpp"
#include "common/json/json.hpp"
#include "common/system/power.hpp"
#include "fs/app/fault.hpp"
#include "nlohmann/json.hpp"
#include "orv_util/utf8.hpp"
#include "orv_test/temp_dir.hpp"

namespace update_test {

namespace stdfs = std::filesystem;
using namespace common::fs::app;
using common::fs::zip::Archive;
using E = AppUpdateError;

using orv_test::slurp;
using orv_test::TempDir;

namespace {

// Creates missing parent folders first, so a test can write a nested path in a fresh temporary
// folder. Opening truncates, so a second call on the same path replaces the contents.
void spit(const stdfs::path& p, std::string_view s) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Returns the raw status of std::system, so callers compare it with 0 and read nothing else from
// it. Callers put paths in single quotes, so a path must not contain one itself.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// The system interpreter starts faster than a version manager's shim.
const std::string kPython = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3 " : "python3 ";

// Binary contents travel to the script as two lowercase digits per byte, since JSON strings cannot
// hold arbitrary bytes: 'j' is 0x6A and becomes "6a". The unsigned loop variable matters, because
// a negative char would index outside the table.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

// One ZIP entry to write. A name that ends in a slash is a directory, and for a symlink the data
// is the path it points to.
struct Entry {
  std::string name;
  std::string data;
  std::string method = "deflate";
  bool symlink = false;
};

// A ZIP written by Python's zipfile (zstd entries through the zstd tool).
void make_zip(const stdfs::path& out, const std::vector<Entry>& entries,
              std::optional<std::string> comment = std::nullopt) {
  nlohmann::json spec;
  // An absent comment is passed as JSON null, which keeps it distinct from a comment that is
  // present but empty.
  spec["comment"] = comment ? nlohmann::json(*comment) : nlohmann::json(nullptr);
  spec["entries"] = nlohmann::json::array();
  for (const auto& e : entries)
    spec["entries"].push_back({{"name", e.name}, {"hex", hex(e.data)}, {"method", e.method}, {"symlink", e.symlink}});
  // The spec is written beside the package, so build.zip gets a neighbour build.zip.json in the
  // update folder.
  const auto spec_path = out.string() + ".json";
  spit(spec_path, spec.dump());
  // A failed ASSERT leaves only this helper, which is why it returns void; the calling test goes
  // on after it.
  ASSERT_EQ(sh(kPython + ORV_TEST_DIR + "/make_zip.py '" + out.string() + "' '" + spec_path + "'"), 0);
}

const std::string kSign = kPython + ORV_SOURCE_DIR + "/scripts/sign_update.py ";

// One signing key for the whole suite.
struct Keys {
  // Must stay above pem, because members are initialised in declaration order and pem is built
  // from this path.
  TempDir dir;
  stdfs::path pem = dir.path / "key.pem";
  std::string public_hex;
  // Uses EXPECT and not ASSERT, since ASSERT contains a return statement that a constructor does
  // not allow.
  Keys() {
    EXPECT_EQ(sh("openssl genpkey -algorithm ed25519 -out '" + pem.string() + "' 2>/dev/null"), 0);
    const auto hex = dir.path / "pub.hex";
    EXPECT_EQ(sh(kSign + "--public-key '" + pem.string() + "' > '" + hex.string() + "'"), 0);
    // An Ed25519 public key has 32 bytes, so its hex form is 64 characters; cutting there drops
    // the line end that follows in the file.
    public_hex = slurp(hex).substr(0, 64);
  }
};
// The key pair is made on the first call and kept until the program exits, so its folder outlasts
// every test that signs.
const Keys& keys() {
  static Keys k;
  return k;
}

// Signs the package in place. The extra options follow the default --triple, so a case can give
// its own --triple or --signer later on the command line.
void sign(const stdfs::path& zip, const std::string& extra = "") {
  ASSERT_EQ(sh(kSign + "'" + zip.string() + "' '" + keys().pem.string() + "' --triple " +
               std::string(running_target_triple()) + " " + extra),
            0);
}

// Pairs the same triple and public key that sign uses by default, so a refusal in a test comes
// from the package and not from the trust settings.
UpdateTrust trust() { return UpdateTrust{std::string(running_target_triple()), keys().public_hex}; }

// Only computes paths and creates nothing. For a root of /r the package is
// /r/temp/.update/build.zip and the extracted files go to /r/temp/.update/extracted, so removing
// the update folder takes both away.
UpdatePaths paths_under(const stdfs::path& root) {
  const auto upd = root / "temp" / ".update";
  return UpdatePaths{root, upd, upd / "build.zip", upd / "extracted", root / "app.exe", root / "app.bkup.exe"};
}

// The binary must stay the first entry, because a later test replaces entries[0].data. The entries
// use four storage methods, and README belongs to neither the binary nor the static tree: it is
// extracted but must not be installed.
std::vector<Entry> package_entries() {
  return {{"app.exe", "#!new binary", "deflate"},
          {"static/", ""},
          {"static/index.html", "<html>new</html>", "bzip2"},
          {"static/js/app.js", std::string(5000, 'j'), "zstd"},
          {"README", "discarded", "stored"}};
}

}  // namespace

TEST(ZipArchive, ReadsEveryMethodFromPythonAndZipTool) {
  TempDir d;
  const std::string big(200000, 'q');
  const std::vector<Entry> entries = {{"stored.txt", "plain", "stored"}, {"deflate.txt", big, "deflate"},
                                      {"bzip2.txt", big + "b", "bzip2"}, {"zstd.txt", big + "z", "zstd"},
                                      {"empty.txt", "", "zstd"},         {"dir/", ""}};
  make_zip(d.path / "py.zip", entries, "a comment");
  // The zip tool, deflate and bzip2, with its comment from standard input.
  spit(d.path / "src" / "one.txt", big);
  spit(d.path / "src" / "two.txt", "two");
  // Changing into src keeps folder names out of the archive, so the entries are plain one.txt and
  // two.txt, in the order the expected list uses.
  ASSERT_EQ(sh("cd '" + (d.path / "src").string() +
               "' && zip -q ../tool.zip one.txt && zip -q -Z bzip2 ../tool.zip two.txt && echo tool-comment | zip -q "
               "-z ../tool.zip"),
            0);

  struct Case {
    stdfs::path zip;
    std::string comment;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {d.path / "py.zip", "a comment", {}},
      {d.path / "tool.zip", "tool-comment", {{"one.txt", big}, {"two.txt", "two"}}},
  };
  // Entries are compared by index, so the expectations for the Python package are taken from the
  // list it was written from, in the same order.
  for (const auto& e : entries) cases[0].want.emplace_back(e.name, e.data);
  for (const auto& c : cases) {
    auto a = Archive::open(c.zip);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->comment(), c.comment);
    ASSERT_EQ(a->size(), c.want.size());
    for (std::uint64_t i = 0; i < a->size(); ++i) {
      auto info = a->entry(i);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->name, c.want[i].first);
      std::string got;
      // The callback appends because the contents may arrive in more than one piece; returning
      // true lets the read go on.
      auto r = a->read(i, [&](std::string_view p) {
        got.append(p);
        return true;
      });
      ASSERT_TRUE(r) << info->name << ": " << r.error().text();
      EXPECT_EQ(got, c.want[i].second) << info->name;
    }
  }
  EXPECT_FALSE(Archive::open(d.path / "missing.zip"));
  spit(d.path / "junk.zip", "not a zip at all");
  // A file without ZIP structure is refused at open, not at the first read.
  EXPECT_FALSE(Archive::open(d.path / "junk.zip"));
}

TEST(ZipArchive, ChecksumMismatchFails) {
  TempDir d;
  for (const char* method : {"stored", "zstd"}) {
    const auto zip = d.path / (std::string(method) + ".zip");
    make_zip(zip, {{"f", "payload-payload-payload", method}});
    // Flip the CRC in the central directory record.
    std::string bytes = slurp(zip);
    // With a single entry, the last central directory header is the only one. The CRC-32 starts 16
    // bytes into that header, and XOR with 0xFF is sure to change the byte.
    const auto cd = bytes.rfind("PK\x01\x02");
    bytes[cd + 16] = static_cast<char>(bytes[cd + 16] ^ 0xFF);
    spit(zip, bytes);
    auto a = Archive::open(zip);
    // Opening still succeeds, as the directory remains well formed; the mismatch shows only when
    // the contents are read and summed.
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->read(0, [](std::string_view) { return true; })) << method;
  }
}

TEST(UpdateCheck, CommentSignerSignatureAndTarget) {
  TempDir d;
  const std::string triple(running_target_triple());
  // Left without its closing brace, so each case can append another key, trailing text or just the
  // brace.
  const std::string good = R"({"signer":"orvane-update-packager","triple":")" + triple + "\"";
  struct Case {
    std::string name;
    std::optional<std::string> comment;  // none: signed by the script
    std::string sign_extra;              // script options when signed
    std::optional<std::string> key;      // trust key, "" for the suite's
    orv_util::Result<bool, E> want;
  } cases[] = {
      {"valid", std::nullopt, "", "", true},
      {"no comment", "", "", "", orv_util::err(E::InvalidSignature)},
      {"not json", "signed by me", "", "", orv_util::err(E::InvalidSignature)},
      {"missing triple", R"({"signer":"orvane-update-packager"})", "", "", orv_util::err(E::InvalidSignature)},
      {"duplicate key", good + R"(,"triple":"x"})", "", "", orv_util::err(E::InvalidSignature)},
      {"trailing text", good + "} x", "", "", orv_util::err(E::InvalidSignature)},
      {"unsigned", good + "}", "", "", orv_util::err(E::InvalidSignature)},
      {"other signer", std::nullopt, "--signer someone-else-entirely!!", "", orv_util::err(E::InvalidSignature)},
      {"other target", std::nullopt, "--triple x86_64-pc-windows-gnu", "", orv_util::err(E::InvalidArchitecture)},
      {"no key configured", std::nullopt, "", std::nullopt, orv_util::err(E::InvalidSignature)},
      {"other key", std::nullopt, "", std::string(64, 'a'), orv_util::err(E::InvalidSignature)},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto zip = d.path / (std::to_string(n++) + ".zip");
    make_zip(zip, {{"app.exe", "bin"}, {"static/", ""}, {"static/a", "a", "bzip2"}}, c.comment);
    // Only an unset comment leads to signing. The "no comment" case holds an empty string instead,
    // so its package stays unsigned.
    if (!c.comment) sign(zip, c.sign_extra);
    auto a = Archive::open(zip);
    ASSERT_TRUE(a);
    std::optional<std::string> key = c.key;
    // An empty key stands for the suite's key, while an unset one is passed on as it is and must
    // make the check fail.
    if (key && key->empty()) key = keys().public_hex;
    auto got = common::fs::zip::is_valid_application_update(*a, triple, key);
    ASSERT_EQ(bool(got), bool(c.want)) << c.name;
    if (!got) {
      EXPECT_EQ(got.error(), c.want.error()) << c.name;
    }
  }
  // Changed content after signing.
  const auto zip = d.path / "tampered.zip";
  make_zip(zip, {{"app.exe", "bin"}});
  sign(zip);
  // This comment holds a valid signature for "bin". It is then attached to a package that contains
  // "evil", so the check must notice the contents although the comment itself is well formed.
  const std::string comment = Archive::open(zip)->comment();
  make_zip(zip, {{"app.exe", "evil"}}, comment);
  EXPECT_EQ(common::fs::zip::is_valid_application_update(*Archive::open(zip), triple, keys().public_hex).error(),
            E::InvalidSignature);
  // An extra comment key is accepted.
  const auto extra = d.path / "extra.zip";
  make_zip(extra, {{"app.exe", "bin"}});
  sign(extra);
  auto j = nlohmann::json::parse(Archive::open(extra)->comment());
  j["note"] = "extra";
  // The contents are written again unchanged, so the carried signature still holds and only the
  // added key is under test.
  make_zip(extra, {{"app.exe", "bin"}}, j.dump());
  EXPECT_TRUE(common::fs::zip::is_valid_application_update(*Archive::open(extra), triple, keys().public_hex));
}

TEST(UpdateUpload, ChunksAppendAndChunkOneRestarts) {
  TempDir d;
  const auto p = paths_under(d.path);
  // Before chunk 1 there is no folder to append into.
  EXPECT_FALSE(append_to_app_update_archive(p));
  // Opens, writes and closes once per part, as separate upload requests would, so each reopening
  // has to continue at the end of the file.
  auto upload = [&](const std::vector<std::string>& parts) {
    for (const auto& part : parts) {
      auto f = append_to_app_update_archive(p);
      ASSERT_TRUE(f);
      ASSERT_TRUE(f->write(part));
      ASSERT_TRUE(f->close());
    }
  };
  ASSERT_TRUE(clear_and_create_upload_app_path(p));
  upload({"one", "-two"});
  // A second round without clearing must extend the same file, which gives "one-two-three" in
  // total.
  upload({"-three"});
  EXPECT_EQ(slurp(p.archive), "one-two-three");
  // A leftover extracted file shows that starting a new upload drops the old extraction together
  // with the old package.
  spit(p.extract_dir / "left", "over");
  ASSERT_TRUE(clear_and_create_upload_app_path(p));
  EXPECT_FALSE(stdfs::exists(p.archive));
  EXPECT_FALSE(stdfs::exists(p.extract_dir));
  upload({"new"});
  EXPECT_EQ(slurp(p.archive), "new");
  // A file where the folder should be cannot be cleared.
  stdfs::remove_all(p.update_dir);
  spit(p.update_dir, "file");
  EXPECT_FALSE(clear_and_create_upload_app_path(p));
}

TEST(UpdateExtract, SuccessAndFailuresWithTheirMessages) {
  const std::string triple(running_target_triple());
  // These mark the stages in order, and a failing case lists those reached before it stopped. One
  // message with 0.35 means it failed before the contents were verified; two with 0.65 means the
  // signature passed and the extraction failed.
  const std::vector<std::string> ok_msgs = {"Extracting update files...", "Verified update contents...",
                                            "Extracted new resources...application will update on restart."};
  struct Case {
    std::string name;
    std::optional<std::vector<Entry>> entries;  // none: no build.zip
    bool signed_;
    std::string raw;  // build.zip bytes when not a zip
    std::optional<E> want;
    std::vector<std::string> msgs;
    float pct;
  } cases[] = {
      {"success", package_entries(), true, "", std::nullopt, ok_msgs, 1.0f},
      {"missing", std::nullopt, false, "", E::ArchiveNotFound, {"Error: update package not found"}, 0.0f},
      {"not a zip", std::nullopt, false, "garbage", E::ArchiveNotFound, {ok_msgs[0]}, 0.35f},
      {"unsigned", package_entries(), false, "", E::InvalidSignature, {ok_msgs[0]}, 0.35f},
      {"parent entry",
       std::vector<Entry>{{"app.exe", "b"}, {"../outside.txt", "x"}},
       true,
       "",
       E::InstallError,
       {ok_msgs[0], ok_msgs[1]},
       0.65f},
      {"nested parent",
       std::vector<Entry>{{"app.exe", "b"}, {"static/../../outside.txt", "x"}},
       true,
       "",
       E::InstallError,
       {ok_msgs[0], ok_msgs[1]},
       0.65f},
      {"absolute",
       std::vector<Entry>{{"app.exe", "b"}, {"/tmp/abs.txt", "x"}},
       true,
       "",
       E::InstallError,
       {ok_msgs[0], ok_msgs[1]},
       0.65f},
      {"symlink",
       std::vector<Entry>{{"app.exe", "b"}, {"static/link", "/etc/passwd", "stored", true}},
       true,
       "",
       E::InstallError,
       {ok_msgs[0], ok_msgs[1]},
       0.65f},
      {"no main binary",
       std::vector<Entry>{{"static/", ""}, {"static/a", "a"}},
       true,
       "",
       E::InstallError,
       {ok_msgs[0], ok_msgs[1]},
       0.65f},
  };
  for (const auto& c : cases) {
    TempDir d;
    const auto p = paths_under(d.path / "root");
    // Creates the folder but no package, which is the whole set-up of the "missing" case.
    ASSERT_TRUE(clear_and_create_upload_app_path(p));
    if (c.entries) {
      make_zip(p.archive, *c.entries);
      if (c.signed_) sign(p.archive);
    } else if (!c.raw.empty()) {
      spit(p.archive, c.raw);
    }
    AppUpdateStatus st;
    auto r = extract_application_update(p, &st, trust());
    // An unset want means success, so both sides are true for a good package and false for a bad
    // one.
    ASSERT_EQ(bool(r), !c.want) << c.name;
    if (c.want) {
      EXPECT_EQ(r.error(), *c.want) << c.name;
    }
    EXPECT_EQ(st.messages, c.msgs) << c.name;
    EXPECT_FLOAT_EQ(st.pct_done, c.pct) << c.name;
    // Only the missing package is recorded in the status as well; the other failures are reported
    // through the result alone.
    EXPECT_EQ(st.error, c.name == "missing" ? std::optional(E::ArchiveNotFound) : std::nullopt);
    // Only a complete extraction may count as pending, or the next start would try to install a
    // refused package.
    EXPECT_EQ(is_update_pending(p), !c.want) << c.name;
    EXPECT_FALSE(stdfs::exists(d.path / "root" / "temp" / "outside.txt"));
    EXPECT_FALSE(stdfs::exists(d.path / "outside.txt"));
    // Without a status record the outcome is the same.
    if (c.name == "success") {
      EXPECT_EQ(slurp(p.extract_dir / "static/js/app.js"), std::string(5000, 'j'));
      EXPECT_EQ(slurp(p.extract_dir / "README"), "discarded");
      struct stat s {};
      ASSERT_EQ(::stat((p.extract_dir / "app.exe").c_str(), &s), 0);
      // The mask removes the file type bits from st_mode. The execute bits matter because this
      // file is later started as the main program.
      EXPECT_EQ(s.st_mode & 0777, 0755u);
      // This run meets the folder filled by the first one, so it also shows that the same package
      // can be extracted twice.
      EXPECT_TRUE(extract_application_update(p, nullptr, trust()));
    }
  }
}

// A control character in an entry name fails the extraction like a parent
// entry, before anything is written under that name.
TEST(UpdateExtract, ControlCharactersInEntryNames) {
  // The last name uses an octal escape because a hex escape takes in all hex digits that follow:
  // "\x02app.exe" would swallow the first a, while \002 ends after three digits.
  for (const std::string name : {"static/a\x01.txt", "static/\x7F", "static/a\x1F/b.txt", "\002app.exe"}) {
    TempDir d;
    const auto p = paths_under(d.path / "root");
    ASSERT_TRUE(clear_and_create_upload_app_path(p));
    // A proper app.exe comes along, so the failure cannot be due to a missing main binary.
    make_zip(p.archive, {{"app.exe", "b"}, {name, "x"}});
    sign(p.archive);
    AppUpdateStatus st;
    auto r = extract_application_update(p, &st, trust());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), E::InstallError) << name;
    EXPECT_FALSE(is_update_pending(p)) << name;
    // The walk covers the whole update folder, not just the extracted part, so a stray file beside
    // it would be found too.
    for (const auto& e : stdfs::recursive_directory_iterator(p.update_dir))
      EXPECT_FALSE(orv_util::utf8::has_control(e.path().native())) << name;
  }
}

TEST(UpdateApply, InstallsAndRecoversFromFailures) {
  // Success: static tree replaced, binary moved, update folder removed.
  {
    TempDir d;
    const auto p = paths_under(d.path);
    spit(d.path / "static" / "old.html", "old");
    // The root starts with a backup and no app.exe, so whatever is under the main name afterwards
    // was put there by the apply step.
    spit(p.backup_bin_path, "old binary");
    ASSERT_TRUE(clear_and_create_upload_app_path(p));
    make_zip(p.archive, package_entries());
    sign(p.archive);
    // Apply installs what extraction left in the folder, so this must succeed first.
    ASSERT_TRUE(extract_application_update(p, nullptr, trust()));
    AppUpdateStatus st;
    ASSERT_TRUE(apply_application_update(p, &st));
    EXPECT_EQ(st.messages, (std::vector<std::string>{"Applying application update...", "Cleaning up temp files...",
                                                     "Application update complete!"}));
    EXPECT_FLOAT_EQ(st.pct_done, 1.0f);
    EXPECT_EQ(slurp(p.bin_path), "#!new binary");
    EXPECT_EQ(slurp(d.path / "static" / "index.html"), "<html>new</html>");
    EXPECT_FALSE(stdfs::exists(d.path / "static" / "old.html"));
    EXPECT_FALSE(stdfs::exists(d.path / "static.new"));
    EXPECT_FALSE(stdfs::exists(d.path / "README"));
    EXPECT_FALSE(stdfs::exists(p.update_dir));
  }
  // Nothing pending (half-uploaded package): the backup returns under the
  // main name, the static tree stays and the chain stops.
  {
    TempDir d;
    const auto p = paths_under(d.path);
    spit(d.path / "static" / "old.html", "old");
    spit(p.backup_bin_path, "old binary");
    ASSERT_TRUE(clear_and_create_upload_app_path(p));
    spit(p.archive, "half");
    AppUpdateStatus st;
    EXPECT_EQ(apply_application_update(p, &st).error(), E::InstallError);
    EXPECT_EQ(st.messages, (std::vector<std::string>{"Applying application update..."}));
    // One message and 0.12 show that the run stopped before the clean-up stage was announced.
    EXPECT_FLOAT_EQ(st.pct_done, 0.12f);
    EXPECT_EQ(slurp(p.bin_path), "old binary");
    EXPECT_FALSE(stdfs::exists(p.backup_bin_path));
    EXPECT_EQ(slurp(d.path / "static" / "old.html"), "old");
    // The update folder goes away on failure too, so the half package is not met again at the next
    // start.
    EXPECT_FALSE(stdfs::exists(p.update_dir));
  }
  // The extracted binary vanished: MainBinaryReplacement, backup restored.
  {
    TempDir d;
    const auto p = paths_under(d.path);
    spit(p.backup_bin_path, "old binary");
    ASSERT_TRUE(clear_and_create_upload_app_path(p));
    make_zip(p.archive, package_entries());
    sign(p.archive);
    ASSERT_TRUE(extract_application_update(p, nullptr, trust()));
    // Removed after a good extraction, so the update still counts as pending and the failure comes
    // at the binary step, with a different error from the case above.
    stdfs::remove(p.extract_dir / "app.exe");
    EXPECT_EQ(apply_application_update(p, nullptr).error(), E::MainBinaryReplacement);
    EXPECT_EQ(slurp(p.bin_path), "old binary");
    // The new front end is in place although the binary step failed, so the static tree is
    // installed before the binary and is not taken back here.
    EXPECT_EQ(slurp(d.path / "static" / "index.html"), "<html>new</html>");
    EXPECT_FALSE(is_update_pending(p));
  }
}

TEST(UpdateChain, SignedPackageInstallsThroughTheRelaunchSteps) {
  TempDir d;
  const auto p = paths_under(d.path);
  stdfs::copy_file(ORV_RELAUNCH_APP, p.bin_path);
  spit(d.path / "static" / "old.html", "old");
  // The package's binary is the same program marked as the new version.
  const auto new_bin = d.path / "new.bin";
  stdfs::copy_file(ORV_RELAUNCH_APP, new_bin);
  // Bytes added after the end of an executable do not stop it from running, but they make the two
  // versions differ when compared.
  std::ofstream(new_bin, std::ios::app | std::ios::binary) << "NEW-VERSION";
  auto entries = package_entries();
  // Entry 0 is app.exe, so the package now carries a program that can really be started.
  entries[0].data = slurp(new_bin);
  ASSERT_TRUE(clear_and_create_upload_app_path(p));
  make_zip(p.archive, entries);
  sign(p.archive);
  ASSERT_TRUE(extract_application_update(p, nullptr, trust()));

  // A single start carries the whole chain. The log is read as soon as the command returns, so all
  // steps must be finished by then.
  ASSERT_EQ(sh("'" + p.bin_path.string() + "'"), 0);
  // Each log line holds the program's file name, its argument or a dash, and what it did. The
  // backup copy does the install, which leaves the main name free to be replaced.
  EXPECT_EQ(slurp(d.path / "chain.log"),
            "app.exe - relaunch\n"
            "app.exe -bu backup\n"
            "app.bkup.exe -up applied\n"
            "app.exe - normal new\n");
  EXPECT_EQ(slurp(p.bin_path), slurp(new_bin));
  EXPECT_FALSE(stdfs::exists(p.backup_bin_path));
  EXPECT_FALSE(stdfs::exists(p.update_dir));
  EXPECT_EQ(slurp(d.path / "static" / "index.html"), "<html>new</html>");
  EXPECT_FALSE(stdfs::exists(d.path / "static" / "old.html"));

  // A later start is a normal one.
  ASSERT_EQ(sh("'" + p.bin_path.string() + "'"), 0);
  // The log grows across starts, so only its last line is compared.
  EXPECT_TRUE(slurp(d.path / "chain.log").ends_with("app.exe - normal new\n"));
}

TEST(UpdateChain, FailedApplyLeavesAWorkingMainBinary) {
  TempDir d;
  const auto p = paths_under(d.path);
  stdfs::copy_file(ORV_RELAUNCH_APP, p.bin_path);
  ASSERT_TRUE(clear_and_create_upload_app_path(p));
  make_zip(p.archive, package_entries());
  sign(p.archive);
  ASSERT_TRUE(extract_application_update(p, nullptr, trust()));
  // With the new binary gone, the backup process fails in its apply step and has to restore the
  // program it was started from.
  stdfs::remove(p.extract_dir / "app.exe");
  ASSERT_EQ(sh("'" + p.bin_path.string() + "'"), 0);
  EXPECT_EQ(slurp(d.path / "chain.log"),
            "app.exe - relaunch\n"
            "app.exe -bu backup\n"
            "app.bkup.exe -up apply-failed\n");
  // The next start must be a normal one with the old program: the failed update is no longer
  // pending, so the chain does not begin again.
  ASSERT_EQ(sh("'" + p.bin_path.string() + "'"), 0);
  EXPECT_TRUE(slurp(d.path / "chain.log").ends_with("app.exe - normal old\n"));
}

TEST(UpdateStatus, JsonForm) {
  using common::json::from_str;
  using common::json::to_string;
  EXPECT_EQ(to_string(AppUpdateStatus{}), R"({"messages":[],"pct_done":0.0,"error":null})");
  AppUpdateStatus st{{"Extracting update files...", "Error: ArchiveNotFound"}, 0.35f, E::ArchiveNotFound};
  // pct_done is a float widened to double for printing, and 0.35f widens to 0.3499999940395355.
  // Reading that text back narrows it to the same float, so the round trip compares equal.
  const std::string text = to_string(st);
  EXPECT_EQ(
      text,
      R"({"messages":["Extracting update files...","Error: ArchiveNotFound"],"pct_done":0.3499999940395355,"error":"ArchiveNotFound"})");
  EXPECT_EQ(*from_str<AppUpdateStatus>(text), st);
  // The integer 0 is accepted for pct_done, so the complaint is about the error name. The full
  // text is compared, so adding, renaming or reordering the listed variants changes this
  // expectation.
  EXPECT_EQ(from_str<AppUpdateStatus>(R"({"messages":[],"pct_done":0,"error":"Nope"})").error().text(),
            "unknown variant `Nope`, expected one of `InvalidSignature`, `InvalidArchitecture`, "
            "`ArchiveNotFound`, `PermissionsError`, `InstallError`, `CleanUpError`, "
            "`BackupBinaryCreation`, `MainBinaryReplacement`");
  EXPECT_EQ(from_str<AppUpdateStatus>("5").error().text(),
            "invalid type: integer `5`, expected struct AppUpdateStatus");
  EXPECT_EQ(from_str<AppUpdateStatus>(R"({"messages":[],"pct_done":0,"error":1})").error().text(),
            "invalid type: integer `1`, expected enum AppUpdateError");
  // An array is read as the fields in order, so an empty one fails by its length and not by its
  // type.
  EXPECT_EQ(from_str<common::fs::zip::ApplicationUpdateZipComment>("[]").error().text(),
            "invalid length 0, expected struct ApplicationUpdateZipComment with 3 elements");
}

// A failure injected at any file operation of the backup and install steps
// leaves a runnable program under the main name and a whole front end.
TEST(UpdateApply, EveryFailedStepLeavesAProgramAndAFrontEnd) {
  int failures_seen = 0;
  // Each round starts from a fresh install and fails a later operation. Once n lies beyond the
  // last operation, the round simply succeeds.
  for (int n = 1; n <= 12; ++n) {
    SCOPED_TRACE(n);
    TempDir d;
    const auto p = paths_under(d.path);
    spit(p.bin_path, "old binary");
    spit(d.path / "static" / "index.html", "<html>old</html>");
    ASSERT_TRUE(clear_and_create_upload_app_path(p));
    make_zip(p.archive, package_entries());
    sign(p.archive);
    ASSERT_TRUE(extract_application_update(p, nullptr, trust()));

    // Armed only after extraction, so counting starts with the first operation of the backup step.
    fault::fail_nth_operation(n);
    const bool backed_up = bool(common::system::power::make_backup_binary(p.bin_path, p.backup_bin_path));
    // Apply is skipped when the backup failed, since the install relies on that backup to recover.
    const bool applied = backed_up && bool(apply_application_update(p, nullptr));
    // Zero switches the injection off, so the set-up of the next round is not hit by it.
    fault::fail_nth_operation(0);
    if (!backed_up || !applied) ++failures_seen;

    const std::string program = slurp(p.bin_path);
    EXPECT_TRUE(program == "old binary" || program == "#!new binary") << program;
    const std::string page = slurp(d.path / "static" / "index.html");
    EXPECT_TRUE(page == "<html>old</html>" || page == "<html>new</html>") << page;
    // After a failure, old and new may be mixed, such as a new page with the old program; only a
    // full success demands that both are new.
    if (applied) {
      EXPECT_EQ(program, "#!new binary");
      EXPECT_EQ(page, "<html>new</html>");
    }
  }
  // Guards against an injector that never fires, with which all checks above would pass without
  // testing a failure.
  EXPECT_GE(failures_seen, 5);  // every counted step was hit once
}

}  // namespace update_test

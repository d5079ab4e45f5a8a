// The one-time link registry and the in-memory archive writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <thread>

#include "../src/state/app/zip_writer.hpp"
#include "common/fs/zip/archive.hpp"
#include "orv_app_lib/state/app/downloads.hpp"

namespace downloads_test {

namespace {

using orv_app_lib::state::app::DownloadRegistry;
using orv_app_lib::web::users::models::DownloadUsersModelsRequestQuery;
using orv_app_lib::web::users::models::UserModel;

// Taking an entry also removes it, which is what makes a link work once. The uuid is the key, so a
// query without one has nothing to be found by and is not stored.
TEST(DownloadRegistry, EntryIsTakenOnceAndNeverWithoutUuid) {
  DownloadRegistry reg;
  auto q = DownloadUsersModelsRequestQuery::make(std::vector<std::int32_t>{4, 5}, std::nullopt);
  ASSERT_TRUE(q.uuid);
  reg.save_download_data(UserModel::Setups, q);
  DownloadUsersModelsRequestQuery no_uuid;
  no_uuid.ids = std::vector<std::int32_t>{1};
  reg.save_download_data(UserModel::Setups, no_uuid);
  // Still 1: the second save left no entry behind.
  EXPECT_EQ(reg.size(), 1u);

  auto first = reg.get_download_data(*q.uuid);
  ASSERT_TRUE(first);
  // The ids were given as signed integers and come back unsigned.
  EXPECT_EQ(first->ids, (std::vector<std::uint32_t>{4, 5}));
  EXPECT_FALSE(first->paths);
  EXPECT_FALSE(reg.get_download_data(*q.uuid));
}

TEST(DownloadRegistry, RacingTakersGetOneEntry) {
  DownloadRegistry reg;
  auto q = DownloadUsersModelsRequestQuery::make(std::nullopt, std::vector<std::string>{"a"});
  reg.save_download_data(UserModel::RecipeLogs, q);
  std::atomic<int> got{0};
  std::vector<std::thread> ts;
  // All eight threads ask for the same uuid. Lookup and removal must be one step in the registry,
  // or two threads could both see the entry and the sum would pass 1.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { got += reg.get_download_data(*q.uuid) ? 1 : 0; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(got.load(), 1);
}

TEST(DownloadRegistry, UnfollowedLinksExpire) {
  // With a lifetime of zero an entry has expired as soon as it is stored, so the test needs no
  // sleep.
  DownloadRegistry reg(std::chrono::milliseconds(0));
  auto q = DownloadUsersModelsRequestQuery::make(std::vector<std::int32_t>{1}, std::nullopt);
  reg.save_download_data(UserModel::Setups, q);
  EXPECT_FALSE(reg.get_download_data(*q.uuid));
  // The expired entry is gone from the registry as well, not just refused.
  EXPECT_EQ(reg.size(), 0u);
}

TEST(DownloadNames, SanitisedForHeadersAndEntries) {
  using orv_app_lib::state::app::sanitize_file_name;
  // Quotes, slashes, backslashes and control characters each become one underscore, and so does
  // each pair of dots. Thus "../" gives two underscores, and "../../etc/passwd" begins with four.
  // Pairs are taken from the left, so "a...b" keeps its third dot. The row with a length of 10
  // needs it because the text holds a NUL, which would otherwise end the string.
  const std::pair<std::string, std::string> cases[] = {
      {"Mix.setup", "Mix.setup"},
      {"a\"b", "a_b"},
      {"../../etc/passwd", "____etc_passwd"},
      {"x\r\nSet-Cookie: y", "x__Set-Cookie: y"},
      {"dir\\file", "dir_file"},
      {"a...b", "a_.b"},
      {"Grün.setup", "Grün.setup"},
      {std::string("..\0x.setup", 10), "__x.setup"},
      {"a\x7Fz\x01", "a_z_"},
      // Bidirectional controls, line and paragraph separators and C1 controls go.
      {"evil\u202Egnp.setup", "evilgnp.setup"},
      {"\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069x", "x"},
      {"one\u2028two\u2029", "onetwo"},
      {"c\u0080\u009Fd\u00A0", "cd\u00A0"},
      {"\u2027\u202F\u2065\u206A", "\u2027\u202F\u2065\u206A"},  // their neighbours stay
      {"bad\xC2", "bad\xC2"},                                    // an invalid byte stays as it is
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_file_name(in), want) << in;
}

TEST(ZipWriter, ArchiveReadsBackWithDuplicateNamesAndChecksums) {
  orv_app_lib::state::app::ZipWriter zip(std::chrono::system_clock::now());
  zip.add("A.setup", "{\"id\":1}");
  // The same name again: the writer keeps both entries, and the reader tells them apart by index.
  zip.add("A.setup", "{\"id\":2}");
  zip.add("empty", "");
  zip.add("Grün.log", std::string(70000, 'x'));
  const std::string bytes = zip.finish();

  auto archive = common::fs::zip::Archive::from_memory(bytes);
  ASSERT_TRUE(archive) << archive.error().text();
  ASSERT_EQ(archive->size(), 4u);
  const std::pair<std::string, std::string> want[] = {
      {"A.setup", "{\"id\":1}"}, {"A.setup", "{\"id\":2}"}, {"empty", ""}, {"Grün.log", std::string(70000, 'x')}};
  for (std::uint64_t i = 0; i < 4; ++i) {
    auto e = archive->entry(i);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, want[i].first);
    // Method 0 is the ZIP format's stored method, so the content lies in the archive uncompressed.
    EXPECT_EQ(e->method, 0);
    EXPECT_FALSE(e->unix_mode);
    std::string content;
    // Content can arrive in several pieces, so it is appended and compared only after the read has
    // ended.
    ASSERT_TRUE(archive->read(i, [&](std::string_view piece) {
      content += piece;
      return true;
    }));
    EXPECT_EQ(content, want[i].second);
  }
}

TEST(ZipWriter, ArchivePastEightMebibytesIsBuiltInATemporaryFile) {
  const auto dir = std::filesystem::temp_directory_path();
  // 3 MiB: one piece stays below the limit of 8 MiB, and four make 12 MiB and pass it.
  const std::string piece(3 << 20, 'p');
  // Declared outside the block so that the file can be looked for after the archive that holds it
  // is gone.
  std::filesystem::path path;
  {
    orv_app_lib::state::app::ZipWriter small(std::chrono::system_clock::now(), dir);
    small.add("a", piece);
    auto a = small.close();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->file);  // under the limit: in memory
    EXPECT_TRUE(common::fs::zip::Archive::from_memory(a->bytes));

    orv_app_lib::state::app::ZipWriter zip(std::chrono::system_clock::now(), dir);
    for (int i = 0; i < 4; ++i) zip.add("p" + std::to_string(i), piece);
    auto big = zip.close();
    ASSERT_TRUE(big);
    ASSERT_TRUE(big->file);
    // The content is in one place only: in the file or in the bytes.
    EXPECT_TRUE(big->bytes.empty());
    path = big->file->path;
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto archive = common::fs::zip::Archive::from_memory(bytes);
    ASSERT_TRUE(archive) << archive.error().text();
    ASSERT_EQ(archive->size(), 4u);
    std::string content;
    // The last entry starts after 9 MiB of earlier content, so reading it checks offsets beyond
    // the point where the archive moved to the file.
    ASSERT_TRUE(archive->read(3, [&](std::string_view p) {
      content += p;
      return true;
    }));
    EXPECT_EQ(content, piece);
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // removed with its last holder
}

TEST(ZipWriter, EmptyArchiveIsValid) {
  orv_app_lib::state::app::ZipWriter zip(std::chrono::system_clock::now());
  const std::string bytes = zip.finish();
  // 22 bytes is the size of the ZIP end record without a comment, which is all an archive with no
  // entries holds.
  EXPECT_EQ(bytes.size(), 22u);
  auto archive = common::fs::zip::Archive::from_memory(bytes);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->size(), 0u);
}

}  // namespace

}  // namespace downloads_test

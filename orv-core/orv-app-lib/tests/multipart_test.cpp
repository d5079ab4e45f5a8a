/*
 * Drives the multipart form-data reader at two levels: the incremental Parser, which is fed pieces
 * and then finished, and parse, which takes a whole Request and finds the boundary in its
 * Content-Type header. The success cases share one two-part form, a text field and a file field,
 * and read the stored file back to compare its bytes. The rest covers how long the file on disk
 * lives, the cap on stored bytes and the error kind for each refused body.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "orv_app_lib/web/multipart.hpp"
#include "orv_app_lib/web/multipart_capped.hpp"

namespace multipart_test {

using namespace orv_app_lib::web;
using namespace orv_app_lib::web::multipart;

namespace {
// Text before the first delimiter and after the last one must be ignored, so it is part of every
// form built here. The CRLF in front of each "--" belongs to the delimiter, so neither "hello" nor
// file_content comes back with a line end added.
std::string body_of(const std::string& boundary, const std::string& file_content) {
  return "preamble\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--" +
         boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         file_content + "\r\n--" + boundary + "--\r\nepilogue";
}
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

TEST(Multipart, ParsesAtEveryChunkSplit) {
  // The content ends in "\r\n--boun" and the real "\r\n--bound" follows at once, so a failed
  // partial match must be given back as data and matching restarted at the new CR.
  std::string content = "x\r\n--bounX\r\n-\r\n--boun";  // near-delimiters inside the file
  auto body = body_of("bound", content);
  auto dir = std::filesystem::temp_directory_path();
  // Splits 0 and body.size() make one of the two pieces empty, which feed must accept; the others
  // cut headers and delimiters at each byte.
  for (size_t split = 0; split <= body.size(); ++split) {
    Parser p("bound", Limits{}, dir);
    ASSERT_TRUE(p.feed(std::string_view(body).substr(0, split)));
    ASSERT_TRUE(p.feed(std::string_view(body).substr(split)));
    auto form = p.finish();
    ASSERT_TRUE(form) << split;
    ASSERT_EQ(form->fields.size(), 2u);
    EXPECT_EQ(form->get("note")->text, "hello");
    const Field* f = form->get("file");
    ASSERT_TRUE(f && f->file);
    EXPECT_EQ(f->filename.value_or(""), "a.bin");
    EXPECT_EQ(read_file(f->file->path), content) << split;
  }
}

TEST(Multipart, FilePartsGoToDiskAndAreRemoved) {
  std::string content(3 * 1024 * 1024, 'z');  // above the in-memory limit
  Request req;
  req.headers.add("Content-Type", "multipart/form-data; boundary=\"b1\"");
  req.body = body_of("b1", content);
  // Declared outside the block so that the path can still be checked once the form is gone.
  std::filesystem::path path;
  {
    auto form = parse(req, Limits{}, std::filesystem::temp_directory_path());
    ASSERT_TRUE(form) << form.error().text;
    auto* f = form->get("file");
    ASSERT_TRUE(f && f->file);
    path = f->file->path;
    EXPECT_EQ(std::filesystem::file_size(path), content.size());
    EXPECT_TRUE(f->text.empty());
  }
  // The form owns its temporary file: leaving the block destroys the form and removes the file.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Multipart, FileCapKeepsOnlyTheHeadOfAPart) {
  const auto dir = std::filesystem::temp_directory_path();
  // Cap 0 still creates a file, of size 0; 5 keeps just "head!"; 3 MiB equals the content; 4 MiB
  // is above it, so min gives the full 3145728 bytes.
  for (std::size_t cap : {std::size_t{0}, std::size_t{5}, std::size_t{3 * 1024 * 1024}, std::size_t{4 * 1024 * 1024}}) {
    SCOPED_TRACE(cap);
    std::string content(3 * 1024 * 1024, 'z');
    content.replace(0, 5, "head!");
    Request req;
    req.headers.add("Content-Type", "multipart/form-data; boundary=b1");
    req.body = body_of("b1", content);
    auto form = parse(req, Limits{}, dir, cap);
    ASSERT_TRUE(form) << form.error().text;
    EXPECT_EQ(form->get("note")->text, "hello");  // text fields are not capped
    auto* f = form->get("file");
    ASSERT_TRUE(f && f->file);
    EXPECT_EQ(f->size, content.size());  // the whole part is counted
    const auto kept = std::min(cap, content.size());
    EXPECT_EQ(std::filesystem::file_size(f->file->path), kept);
    EXPECT_EQ(f->file->size, kept);
    EXPECT_EQ(read_file(f->file->path), content.substr(0, kept));
  }
}

TEST(Multipart, RefusesBadBodies) {
  struct Case {
    std::string content_type, body;
    MultipartError::Kind kind;
  };
  auto dir = std::filesystem::temp_directory_path();
  // 2097153 is 2 * 1024 * 1024 + 1, a text field one byte over 2 MiB, which the default Limits
  // refuse.
  std::string big_field = "--b\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n" + std::string(2'097'153, 'a') +
                          "\r\n--b--\r\n";
  std::vector<Case> cases{
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nabc",
       MultipartError::Kind::Incomplete},
      {"multipart/form-data", "", MultipartError::Kind::Boundary},
      {"nonsense", "", MultipartError::Kind::ParseContentType},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: attachment; name=\"t\"\r\n\r\nx\r\n--b--",
       MultipartError::Kind::NoContentDisposition},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"t\"\r\nContent-Type: multipart/mixed; "
       "boundary=c\r\n\r\nx\r\n--b--",
       MultipartError::Kind::Nested},
      {"multipart/form-data; boundary=b", big_field, MultipartError::Kind::TooLarge},
  };
  for (const auto& c : cases) {
    Request req;
    req.headers.add("Content-Type", c.content_type);
    req.body = c.body;
    auto r = parse(req, Limits{}, dir);
    ASSERT_FALSE(r) << c.content_type;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
  }
  Request none;
  auto r = parse(none, Limits{}, dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "No Content-Type header found");
  // 101 bytes against a limit of 100: feed itself refuses, without waiting for finish or for a
  // delimiter.
  Limits small{100, 100};
  Parser p("b", small, dir);
  EXPECT_FALSE(p.feed(std::string(101, 'x')));
}

}  // namespace multipart_test

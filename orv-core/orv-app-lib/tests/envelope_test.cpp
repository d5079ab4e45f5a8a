/*
 * Pins the JSON envelope that replies travel in, from the writer up to whole HTTP responses. Exact
 * strings are compared where member order matters. The error tests separate errors with a numeric
 * code, which are sent with status 200, from the others, which are sent as 500 or 503 with their
 * debug text. The end covers lookups on a bare request and the readers that take a bool or an
 * integer.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orv_app_lib/error.hpp"
#include "orv_app_lib/web/request/db.hpp"
#include "orv_app_lib/web/request/jobs.hpp"
#include "orv_app_lib/web/request/render.hpp"
#include "orv_app_lib/web/response.hpp"
#include "orv_app_lib/web/serde.hpp"

namespace envelope_test {

using namespace orv_app_lib;
using error::Error;
using error::ResponseError;
using web::JSONResponse;

TEST(Envelope, WritesPresentPartsInOrder) {
  struct Case {
    JSONResponse<int> env;
    std::string expected;
  };
  // Nothing is set here, yet a status is written: success is the default, and data, message and
  // error are left out when absent.
  JSONResponse<int> only_status;
  JSONResponse<int> data_only;
  data_only.data = 7;
  JSONResponse<int> full;
  full.data = 1;
  // An empty message is still a present one, so it is written as "" and not left out.
  full.message = "";
  // Inside the error object a missing message is written as null, unlike the parts of the envelope
  // itself.
  full.error = web::JSONResponseError<>{ResponseError::RecipeIsActive, std::nullopt};
  full.status = web::JSONResponseStatus::Error;
  JSONResponse<int> with_text_error;
  with_text_error.error = web::JSONResponseError<>{ResponseError::Unknown, std::string("a\"b")};
  std::vector<Case> cases{
      {only_status, R"({"status":"success"})"},
      {data_only, R"({"data":7,"status":"success"})"},
      {full, R"({"data":1,"message":"","error":{"code":12,"message":null},"status":"error"})"},
      {with_text_error, R"({"error":{"code":65535,"message":"a\"b"},"status":"success"})"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(c.env.write(out));
    EXPECT_EQ(out, c.expected);
  }
}

TEST(Envelope, RenderMapsStatus) {
  web::Request req;
  // Only 400 and 404 of these pass through. The rest, 500 and 302 included, are sent as 200, so a
  // client has to read the status member of the body.
  for (auto [in, out] : std::vector<std::pair<uint16_t, uint16_t>>{
           {200, 200}, {201, 200}, {500, 200}, {400, 400}, {404, 404}, {302, 200}}) {
    auto r = web::request::render::json(req, web::success_message("m"), in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, out) << in;
    EXPECT_EQ(r->headers.get("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(r->body, R"({"message":"m","status":"success"})");
  }
  EXPECT_EQ(web::request::render::redirect(req, "/x").status, 302);
}

TEST(ErrorReply, CodesTravelAt200WithFixedMessage) {
  struct Case {
    ResponseError code;
    std::string body;
  };
  std::vector<Case> cases{
      {ResponseError::Unknown, R"({"error":{"code":65535,"message":"unknown"},"status":"error"})"},
      {ResponseError::PasswordResetTokenExpired,
       R"({"error":{"code":18,"message":"reset password token expired"},"status":"error"})"},
      {ResponseError::UserNotFound, R"({"error":{"code":0,"message":"user not found"},"status":"error"})"},
      {ResponseError::PasswordExpired, R"({"error":{"code":22,"message":"password expired"},"status":"error"})"},
  };
  for (const auto& c : cases) {
    auto r = error::error_response(Error(c.code));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
  Error e(ResponseError::InvalidModel);
  // The display form of a coded error is the bare number, and the debug form gives its name.
  EXPECT_EQ(e.display(), "7");
  EXPECT_EQ(e.debug(), "ResponseError(InvalidModel)");
  // 23 belongs to no code and gives nothing, while 65535 is the code of Unknown.
  EXPECT_FALSE(error::response_error_from(23));
  EXPECT_TRUE(error::response_error_from(65535));
}

TEST(ErrorReply, OtherErrorsAre500WithDebugForm) {
  auto io = Error::io(std::make_error_code(std::errc::no_such_file_or_directory));
  auto r = error::error_response(io);
  EXPECT_EQ(r.status, 500);
  auto v = nlohmann::json::parse(r.body);
  EXPECT_EQ(v["status"], "error");
  // Only the start is compared, because the rest of the text depends on the system's error
  // message.
  EXPECT_EQ(v["message"].get<std::string>().rfind("Io(", 0), 0u);
  // There is no numeric code to report, so the error object is left out and the text goes into
  // message.
  EXPECT_FALSE(v.contains("error"));

  auto g = Error::generic("Unable to retrieve DatabaseConnection.");
  EXPECT_EQ(g.debug(), "Generic(\"Unable to retrieve DatabaseConnection.\")");
  EXPECT_EQ(g.display(), "Generic: \"Unable to retrieve DatabaseConnection.\"");
  // The debug form escapes quotes, backslashes and newlines, so the message stays on one line.
  EXPECT_EQ(Error::generic("a\"b\\c\n").debug(), "Generic(\"a\\\"b\\\\c\\n\")");
  EXPECT_EQ(Error::password_hasher(error::PasswordHasherError::BadHash).display(), "PasswordHasher: BadHash");
}

// A request refused while the audit trail cannot take its events: 503 in
// the form of any error that is not a code.
TEST(ErrorReply, AuditTrailFullIs503) {
  auto e = Error::unavailable("audit trail full: storage unavailable");
  // The kind is the same as that of a generic error, so code that looks at the kind alone cannot
  // tell the two apart.
  EXPECT_EQ(e.kind(), Error::Kind::Generic);
  auto r = error::error_response(e);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"x({"message":"Generic(\"audit trail full: storage unavailable\")","status":"error"})x");
  // The same text made as a plain generic error gives 500: the status comes from how the error was
  // made, not from its message.
  EXPECT_EQ(error::error_response(Error::generic("audit trail full: storage unavailable")).status, 500);
}

TEST(ErrorReply, MissingDatabaseIsGeneric) {
  // Nothing has been attached to this request, so both lookups must report failure and not hand
  // out an empty handle.
  web::Request req;
  auto r = web::request::db::db(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Generic);
  EXPECT_FALSE(web::request::jobs::queue_handle(req));
}

TEST(BoolFromInt, StrictAndLenientReaders) {
  using nlohmann::json;
  struct Case {
    json v;
    std::optional<bool> strict;  // nullopt: error
    std::optional<bool> lenient;
  };
  // Only the booleans and the integers 0 and 1 are read. 256 is here because it would become 0 if
  // cut to eight bits, and 1.0 because a float is refused even when its value is whole.
  std::vector<Case> cases{
      {true, true, true},
      {false, false, false},
      {0, false, false},
      {1, true, true},
      {2, std::nullopt, std::nullopt},
      {-1, std::nullopt, std::nullopt},
      {256, std::nullopt, std::nullopt},
      {1.0, std::nullopt, std::nullopt},
      {"1", std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = web::serde::bool_from_int(c.v);
    EXPECT_EQ(s.has_value(), c.strict.has_value()) << c.v;
    // The values are compared only when both exist; the line above has already reported a
    // mismatch.
    if (s && c.strict) {
      EXPECT_EQ(*s, *c.strict);
    }
    EXPECT_EQ(web::serde::optional_bool_from_int(c.v), c.lenient) << c.v;
  }
  // The two failures differ: 2 is read as an integer and then refused for its value, while -1 does
  // not even fit the integer form.
  EXPECT_NE(web::serde::bool_from_int(2).error().find("zero or one"), std::string::npos);
  EXPECT_EQ(web::serde::bool_from_int(-1).error(), "data did not match any variant of untagged enum BoolOrInt");
}

}  // namespace envelope_test

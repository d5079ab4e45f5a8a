/*
 * Pins how the login and password-reset payloads are read from JSON and query strings, and how the
 * login reply and the session user are written back as JSON.
 */
#include <gtest/gtest.h>

#include "orv_app_lib/web/auth.hpp"

namespace auth_payload_test {

using namespace orv_app_lib::web;
using namespace orv_app_lib::web::auth;

TEST(AuthPayloads, RequestsAreStrict) {
  // A missing password fails the read, while the unknown member x in the next text is ignored.
  EXPECT_FALSE(common::json::from_str<LoginRequestPayload>(R"({"username":"a"})"));
  auto ok = common::json::from_str<LoginRequestPayload>(R"({"username":"a","password":"p","x":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->password, "p");
  // A repeated member is an error; the last one does not win.
  EXPECT_FALSE(common::json::from_str<LoginRequestPayload>(R"({"username":"a","username":"b","password":"p"})"));
  // An array is read as well, its elements taken as the fields in order.
  EXPECT_TRUE(common::json::from_str<ResetPasswordPayload>(R"(["u","p","p2","t"])"));
  EXPECT_FALSE(ResetPasswordRequest::from_query(decode_query("username=a&username=b")));
  EXPECT_EQ(ResetPasswordRequest::from_query(decode_query("username=a+b&z=1"))->username, "a b");
}

TEST(AuthPayloads, RepliesAndSessionUser) {
  LoginResponsePayload r;
  r.login = true;
  r.user_id = "1";
  r.username = "admin";
  r.is_admin = true;
  // Members left unset are written as null, not omitted.
  EXPECT_EQ(
      common::json::to_string(r),
      R"({"login":true,"user_id":"1","username":"admin","is_admin":true,"token":null,"permissions":null,"settings":null})");
  orv_entity::user::Model row;
  row.id = 4;
  auto u = User::from(row);
  EXPECT_EQ(common::json::to_string(u), R"({"id":4,"username":"","is_admin":false,"is_anonymous":false})");
  // Role 2 makes an admin; the unset role above did not.
  row.role = 2;
  EXPECT_TRUE(User::from(row).is_admin);
  EXPECT_FALSE(common::json::from_str<User>(R"({"id":4,"username":"","is_admin":false})"));
}

}  // namespace auth_payload_test

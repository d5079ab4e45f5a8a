/*
 * Compares the text, debug form and source of sample errors with a table of exact expected values,
 * so a change of wording in any row fails here.
 */
#include <gtest/gtest.h>

#include "orv_ws/error.hpp"

namespace error_test {

namespace {

using orv_ws::error::Error;
using K = Error::Kind;

TEST(WsError, TextsAndSources) {
  struct Case {
    Error e;
    std::string text, debug;
    // Carrying a string does not imply a source: InvalidJson with "bad" reports it, while
    // InvalidAction shows "go" in its text and debug form but has none.
    std::optional<std::string> source;
  } cases[] = {
      {Error::packet_id(7), "Invalid packet id: 7", "InvalidPacketId(7)", std::nullopt},
      {Error(K::IncompletePacket), "Error while parsing an incomplete packet", "IncompletePacket", std::nullopt},
      {Error(K::InvalidJson, "bad"), "string is not json serializable: bad", "InvalidJson(bad)", "bad"},
      {Error(K::IncompleteIo, "eof"), "Got an IO-Error: eof", "IncompleteIo(eof)", "eof"},
      {Error(K::InvalidUrl, "x"), "Invalid Url during parsing", "InvalidUrl(x)", "x"},
      {Error(K::InvalidAction, "go"), "Invalid action: go", "InvalidAction(go)", std::nullopt},
      {Error::attachment_packet_type(3), "Invalid packet type while reading attachments",
       "InvalidAttachmentPacketType(3)", std::nullopt},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one wrong row does not hide the rest.
    EXPECT_EQ(c.e.text(), c.text);
    EXPECT_EQ(c.e.debug(), c.debug);
    EXPECT_EQ(c.e.source(), c.source);
  }
}

}  // namespace

}  // namespace error_test

/*
 * Pins the wire format between the app and its service: a request is one line of JSON ended by a
 * line feed, and a reply is one JSON value. Decoding and checking are separate steps.
 * decode_service_reply fails only on text that is not JSON, and a refusal by the service still
 * decodes; check_service_reply then turns that refusal into an error.
 */
#include "korvalen/service/service_protocol.h"

#include <string>

#include <gtest/gtest.h>

namespace korvalen::service {
namespace {

TEST(EncodeServiceRequest, WritesCompactLinesWithSortedKeys) {
  EXPECT_EQ(encode_service_request(ServiceRequest::status()).value_or(""),
            "{\"cmd\":\"status\"}\n");
  EXPECT_EQ(encode_service_request(ServiceRequest::stop()).value_or(""), "{\"cmd\":\"stop\"}\n");
  EXPECT_EQ(encode_service_request(ServiceRequest::start("/opt/k/mihomo", "/d/runtime/config.yaml",
                                                         "/d/runtime/core-stdio.log"))
                .value_or(""),
            "{\"binary\":\"/opt/k/mihomo\",\"cmd\":\"start\",\"config\":\"/d/runtime/config.yaml\","
            "\"log\":\"/d/runtime/core-stdio.log\"}\n");
}

TEST(EncodeServiceRequest, EscapesAndReplacesWhatJsonCannotCarry) {
  // The byte 0xFF is not valid UTF-8 and becomes U+FFFD. The line feed in the log path has to be
  // escaped, or it would end the request early.
  EXPECT_EQ(encode_service_request(ServiceRequest::start("a\"b\\c", "\xff", "\n")).value_or(""),
            "{\"binary\":\"a\\\"b\\\\c\",\"cmd\":\"start\",\"config\":\"\xEF\xBF\xBD\","
            "\"log\":\"\\n\"}\n");
}

TEST(EncodeServiceRequest, RefusesALineOverTheLimit) {
  // {"binary":"…","cmd":"start","config":"","log":""} plus the line feed.
  const std::size_t overhead =
      std::string(R"({"binary":"","cmd":"start","config":"","log":""})").size() + 1;
  // Each "x" takes one byte and needs no escape, so the line, with its line feed, lands exactly on
  // the limit and one more byte goes over it.
  const std::string fits(kServiceLineLimit - overhead, 'x');
  auto line = encode_service_request(ServiceRequest::start(fits, "", ""));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->size(), kServiceLineLimit);
  auto too_long = encode_service_request(ServiceRequest::start(fits + "x", "", ""));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), "service request too large");
}

TEST(DecodeServiceReply, ReadsOkErrorAndPid) {
  struct Case {
    const char* line;
    ServiceReply reply;
  };
  // A pid keeps its low 32 bits: 4294967297 is 2^32 + 1 and gives 1. Negative, fractional and
  // string pids count as absent. Only a JSON true counts as ok, so "true" in quotes reads as
  // false, and an error that is not a string is dropped. An array is valid JSON and decodes as a
  // reply that is not ok.
  const Case cases[] = {
      {R"({"ok":true,"pid":4242,"running":true})", {true, std::nullopt, 4242u}},
      {R"({"ok":true,"pid":null,"running":false})", {true, std::nullopt, std::nullopt}},
      {R"({"ok":true})", {true, std::nullopt, std::nullopt}},
      {R"({"ok":true,"pid":4294967297})", {true, std::nullopt, 1u}},
      {R"({"ok":true,"pid":-1})", {true, std::nullopt, std::nullopt}},
      {R"({"ok":true,"pid":12.5})", {true, std::nullopt, std::nullopt}},
      {R"({"ok":true,"pid":"12"})", {true, std::nullopt, std::nullopt}},
      {R"({"ok":false,"error":"mihomo missing"})", {false, "mihomo missing", std::nullopt}},
      {R"({"ok":false,"error":""})", {false, "", std::nullopt}},
      {R"({"ok":"true","error":7})", {false, std::nullopt, std::nullopt}},
      {R"([true])", {false, std::nullopt, std::nullopt}},
      {" {\"ok\":true} ", {true, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto reply = decode_service_reply(c.line);
    ASSERT_TRUE(reply.has_value()) << c.line << ": " << reply.error();
    EXPECT_EQ(*reply, c.reply) << c.line;
  }
}

TEST(DecodeServiceReply, NamesTheReaderErrorForNonJson) {
  auto reply = decode_service_reply("{\"ok\":tru");
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("service response: ")) << reply.error();
  // Asks for some parser text after the prefix without fixing its wording.
  EXPECT_GT(reply.error().size(), std::string("service response: ").size());
}

TEST(CheckServiceReply, PassesOkAndTurnsTheRestIntoItsError) {
  const ServiceReply ok{true, std::nullopt, 7u};
  // The pid of 7 differs from the fallback reply, so an error here would not pass unnoticed.
  EXPECT_EQ(check_service_reply(ok).value_or(ServiceReply{}), ok);
  EXPECT_EQ(check_service_reply({false, "no core", std::nullopt}).error(), "no core");
  // An empty error text is kept; the general "service error" is used only when the reply has no
  // text at all.
  EXPECT_EQ(check_service_reply({false, "", std::nullopt}).error(), "");
  EXPECT_EQ(check_service_reply({false, std::nullopt, 7u}).error(), "service error");
}

}  // namespace
}  // namespace korvalen::service

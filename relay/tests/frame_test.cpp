#include <gtest/gtest.h>

#include "relay/frame.hpp"

namespace qv::relay::frame_test {
namespace {

struct EncodeCase {
  Frame frame;
  std::string text;
};

TEST(RelayFrame, EncodesEachVariantCompactWithFieldsInOrder) {
  const std::vector<EncodeCase> cases = {
      {Ping{}, R"({"type":"ping"})"},
      {Pong{}, R"({"type":"pong"})"},
      {End{7}, R"({"type":"end","id":7})"},
      {Failed{7, "bad method"}, R"({"type":"failed","id":7,"message":"bad method"})"},
      {Response{7, 200, {{"content-type", "application/json"}}},
       R"({"type":"response","id":7,"status":200,"headers":[["content-type","application/json"]]})"},
      {Request{7, "GET", "/api/tasks", {}, ""},
       R"({"type":"request","id":7,"method":"GET","path":"/api/tasks","headers":[],"body":""})"},
      {Register{"gw-1", "s3cret"}, R"({"type":"register","gatewayId":"gw-1","secret":"s3cret"})"},
      {Registered{"gw-1"}, R"({"type":"registered","gateway_id":"gw-1"})"},
      {Chunk{18446744073709551615u, "aGk="}, R"({"type":"chunk","id":18446744073709551615,"data":"aGk="})"},
      // Two-character escapes where JSON has them, \u00xx in lower case for the other control
      // characters; the solidus and non-ASCII text go out as they are.
      {Failed{1, "a\"b\\c\n\r\t\b\f\x01\x1f/é"},
       "{\"type\":\"failed\",\"id\":1,\"message\":\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f/é\"}"},
      {Response{2, 204, {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}}},
       R"({"type":"response","id":2,"status":204,"headers":[["set-cookie","a=1"],["set-cookie","b=2"]]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_frame(c.frame), c.text);
    auto back = decode_frame(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().joined();
    EXPECT_EQ(*back, c.frame) << c.text;
  }
}

struct DecodeCase {
  std::string text;
  Frame frame;
};

TEST(RelayFrame, DecodesWhatTheRelaySends) {
  const std::vector<DecodeCase> cases = {
      {R"({"type":"ping","extra":{"nested":[1,2,null]}})", Ping{}},
      {" \t\r\n{\"type\":\"pong\"}\n ", Pong{}},
      // Without "body" the body is empty, and encoding writes it back.
      {R"({"type":"request","id":3,"method":"POST","path":"/x?y=1","headers":[]})",
       Request{3, "POST", "/x?y=1", {}, ""}},
      // Keys in reverse order, "type" last.
      {R"({"body":"e30=","headers":[["a","1"],["a","2"]],"path":"/p","method":"PUT","id":0,"type":"request"})",
       Request{0, "PUT", "/p", {{"a", "1"}, {"a", "2"}}, "e30="}},
      {R"({"type":"registered","gateway_id":"g","gatewayId":"ignored"})", Registered{"g"}},
      {R"({"type":"end","id":18446744073709551615})", End{18446744073709551615u}},
      {R"({"type":"response","id":1,"status":65535,"headers":[]})", Response{1, 65535, {}}},
      {R"({"type":"failed","id":1,"message":"caf\u00e9","unknown":null})", Failed{1, "café"}},
  };
  for (const auto& c : cases) {
    auto frame = decode_frame(c.text);
    ASSERT_TRUE(frame) << c.text << ": " << frame.error().joined();
    EXPECT_EQ(*frame, c.frame) << c.text;
  }
  EXPECT_EQ(
      encode_frame(*decode_frame(R"({"type":"request","id":3,"method":"GET","path":"/","headers":[]})")),
      R"({"type":"request","id":3,"method":"GET","path":"/","headers":[],"body":""})");
}

struct RejectCase {
  std::string text;
  std::string error_part;
};

TEST(RelayFrame, RejectsAnythingThatIsNotAWholeFrame) {
  const std::vector<RejectCase> cases = {
      {"", "EOF"},
      {"not json", ""},
      {"[]", "expected a map"},
      {R"({"type":"ping"}{"type":"pong"})", "trailing"},
      {R"({"type":"ping"} x)", "trailing"},
      {R"({"id":1})", "missing field `type`"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type`"},
      {R"({"type":7})", "invalid type"},
      {R"({"type":null})", "invalid type"},
      {R"({"type":"PING"})", "unknown variant `PING`"},
      {R"({"type":" ping"})", "unknown variant"},
      {R"({"type":"hello"})",
       "`register`, `registered`, `request`, `response`, `chunk`, `end`, `failed`, `ping`, `pong`"},
      // The two frames spell the identifier differently, and each spelling is exact.
      {R"({"type":"registered","gatewayId":"g"})", "missing field `gateway_id`"},
      {R"({"type":"register","gateway_id":"g","secret":"s"})", "missing field `gatewayId`"},
      {R"({"type":"register","gatewayId":"g"})", "missing field `secret`"},
      {R"({"type":"end"})", "missing field `id`"},
      {R"({"type":"end","id":-1})", "expected an unsigned integer"},
      {R"({"type":"end","id":1.5})", "expected an unsigned integer"},
      {R"({"type":"end","id":1.0})", "expected an unsigned integer"},
      {R"({"type":"end","id":1e2})", "expected an unsigned integer"},
      {R"({"type":"end","id":"1"})", "invalid type"},
      {R"({"type":"end","id":null})", "invalid type"},
      {R"({"type":"end","id":18446744073709551616})", ""},
      {R"({"type":"end","id":1,"id":2})", "duplicate field `id`"},
      {R"({"type":"response","id":1,"status":65536,"headers":[]})", "expected at most 65535"},
      {R"({"type":"response","id":1,"headers":[]})", "missing field `status`"},
      {R"({"type":"response","id":1,"status":200,"headers":[["a"]]})", "invalid length 1"},
      {R"({"type":"response","id":1,"status":200,"headers":[["a","b","c"]]})", "invalid length 3"},
      {R"({"type":"response","id":1,"status":200,"headers":[["a",1]]})", "invalid type"},
      {R"({"type":"response","id":1,"status":200,"headers":{"a":"b"}})", "invalid type"},
      {R"({"type":"response","id":1,"status":200,"headers":null})", "invalid type"},
      {R"({"type":"request","id":1,"method":"GET","path":"/","headers":[],"body":null})", "invalid type"},
      {R"({"type":"request","id":1,"method":"GET","headers":[]})", "missing field `path`"},
      {R"({"type":"chunk","id":1})", "missing field `data`"},
      {R"({"type":"failed","id":1,"message":"a","message":"b"})", "duplicate field `message`"},
  };
  for (const auto& c : cases) {
    auto frame = decode_frame(c.text);
    ASSERT_FALSE(frame) << c.text;
    EXPECT_NE(frame.error().joined().find(c.error_part), std::string::npos)
        << c.text << " gave: " << frame.error().joined();
  }
}

}  // namespace
}  // namespace qv::relay::frame_test

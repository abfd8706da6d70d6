// Where a key may go: https anywhere, plain http only to this machine as written in the URL, and
// nowhere the URL parser cannot read.

#include <gtest/gtest.h>

#include "common/key_transport.hpp"

namespace qv {
namespace {

TEST(KeyTransport, HttpsAnywhereAndPlainHttpOnlyToThisMachine) {
  struct Case {
    const char* url;
    std::string_view refusal;  // empty: allowed
  };
  const Case cases[] = {
      {"https://api.example.com/v1", ""},
      {"HTTPS://API.Example.com:8443/v1", ""},
      {"wss://live.example.com/ws", ""},
      {"http://127.0.0.1:8080/v1", ""},
      {"http://127.9.9.9/v1", ""},
      {"http://[::1]:11434", ""},
      {"http://[::ffff:127.0.0.1]:1/v1", ""},
      {"http://localhost:11434", ""},
      {"http://LocalHost/v1", ""},
      {"http://user@localhost:1/v1", ""},
      {"ws://127.0.0.1:9/live", ""},
      {"http://192.0.2.1:8080/v1", kKeyOverPlainHttpRefused},
      {"http://10.0.0.5/v1", kKeyOverPlainHttpRefused},
      {"ws://live.example.com/ws", kKeyOverPlainHttpRefused},
      // Names judged by their text, not by what they resolve to now.
      {"http://models.localhost:8080/v1", kKeyOverPlainHttpRefused},
      {"http://localhost.:8080/v1", kKeyOverPlainHttpRefused},
      {"http://localhost.nip.example/v1", kKeyOverPlainHttpRefused},
      {"http://localhost@evil.example/v1", kKeyOverPlainHttpRefused},
      {"http://0x7f000001/v1", kKeyOverPlainHttpRefused},
      {"http://2130706433/v1", kKeyOverPlainHttpRefused},
      // What the parser cannot read, libcurl might still send somewhere.
      {"http://127.0.0.1:8080/v1/{x}", kKeyToUnreadableUrlRefused},
      {"http://evil.example:8080/v1/{x}", kKeyToUnreadableUrlRefused},
      {"http://127.0.0.1\\@evil.example/v1", kKeyToUnreadableUrlRefused},
      // The parser stops a dotted address where the name goes on; libcurl would resolve the name.
      {"http://127.0.0.1.nip.example/v1", kKeyToUnreadableUrlRefused},
      {"http://127.0.0.1x:8080/v1", kKeyToUnreadableUrlRefused},
      {"http://[::1]x/v1", kKeyToUnreadableUrlRefused},
      {"api.example.com/v1", kKeyToUnreadableUrlRefused},
      {"", kKeyToUnreadableUrlRefused},
      {"https:///v1", kKeyToUnreadableUrlRefused},
      {"ftp://files.example.com/", kKeyOverOtherSchemeRefused},
  };
  for (const auto& c : cases) {
    Status s = key_may_travel_to(c.url);
    if (c.refusal.empty()) {
      EXPECT_TRUE(s) << c.url << ": " << s.error().joined();
    } else {
      ASSERT_FALSE(s) << c.url;
      EXPECT_EQ(s.error().joined(), c.refusal) << c.url;
    }
  }
}

TEST(KeyTransport, AKeyIsAttachedOnlyWhereItMayTravel) {
  HttpRequest local{
      "POST", "http://127.0.0.1:9/v1/chat/completions", {{"Content-Type", "application/json"}}, "{}"};
  ASSERT_TRUE(attach_key(local, "Authorization", "Bearer ", "sk-1"));
  EXPECT_EQ(local.headers.back(), (std::pair<std::string, std::string>{"Authorization", "Bearer sk-1"}));

  HttpRequest remote{
      "POST", "http://192.0.2.1/v1/chat/completions", {{"Content-Type", "application/json"}}, "{}"};
  Status refused = attach_key(remote, "x-api-key", "", "sk-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().joined(), kKeyOverPlainHttpRefused);
  EXPECT_EQ(remote.headers.size(), 1u) << "nothing is added to a refused request";

  // A keyless server on the local network needs no key and is not refused.
  HttpRequest keyless{"POST", "http://192.0.2.1/v1/chat/completions", {}, "{}"};
  EXPECT_TRUE(attach_key(keyless, "Authorization", "Bearer ", ""));
  EXPECT_TRUE(keyless.headers.empty());
}

}  // namespace
}  // namespace qv

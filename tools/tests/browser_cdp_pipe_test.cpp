// The DevTools connection over a launched browser's pipe: NUL-ended messages cut out of whatever
// pieces the reads return, a message over the limit refused, and the connection above it (commands,
// answers, events, the end) over a real socket pair whose far end a thread plays as the browser.

#include "tools/browser/cdp_transport.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "common/files.hpp"
#include "testing/run_coro.hpp"
#include "testing/waits.hpp"
#include "tools/browser/cdp.hpp"

namespace qv::tools::browser {
namespace {

namespace asio = boost::asio;
using namespace std::string_literals;
using namespace std::chrono_literals;

TEST(CdpPipe, NulFramingTable) {
  struct Case {
    std::string name;
    size_t limit;
    std::vector<std::string> reads;
    std::vector<std::string> messages;
    bool refused;
  };
  const Case cases[] = {
      {"one message in one read", 64, {"{\"id\":1}\0"s}, {"{\"id\":1}"}, false},
      {"split over reads, one cut just before its end",
       64,
       {"{\"id\"", ":1}", "\0{\"id\":2}"s, "\0"s},
       {"{\"id\":1}", "{\"id\":2}"},
       false},
      {"several in one read, the tail finished later", 64, {"a\0b\0c"s, "d\0"s}, {"a", "b", "cd"}, false},
      {"an unfinished message is held back", 64, {"a\0bc"s}, {"a"}, false},
      {"exactly the limit", 4, {"ab", "cd\0"s}, {"abcd"}, false},
      {"over the limit in one read", 4, {"abcde\0"s}, {}, true},
      {"over the limit across reads, before any end", 4, {"ab", "cde"}, {}, true},
      {"what came before it is kept, nothing after it", 4, {"ab\0abcde\0cd\0"s}, {"ab"}, true},
      {"once refused, always refused", 4, {"abcde", "\0ok\0"s}, {}, true},
  };
  for (const auto& c : cases) {
    NulFrameReader reader(c.limit);
    std::vector<std::string> messages;
    bool ok = true;
    for (const auto& piece : c.reads) ok = reader.feed(piece, messages) && ok;
    EXPECT_EQ(messages, c.messages) << c.name;
    EXPECT_EQ(!ok, c.refused) << c.name;
  }
}

// The next message the connection wrote to `fd`, without its NUL; none when the stream ended first.
std::optional<std::string> read_message(int fd) {
  std::string text;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\0') return text;
    text.push_back(c);
  }
  return std::nullopt;
}

TEST(CdpPipe, ACommandIsAnsweredAndEventsArriveUntilTheBrowserGoes) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::vector<std::optional<std::string>> received;
  std::thread browser([fd = pair[1], &received] {
    FileDescriptor own(fd);
    received.push_back(read_message(fd));
    const Json command = Json::parse(received.back().value_or("null"), nullptr, false);
    const uint64_t id = command.is_object() ? command.value("id", uint64_t{0}) : 0;
    // An event, then the answer, cut in the middle so that the reader sees it in two reads.
    const std::string out =
        R"({"method":"Target.targetCreated","params":{"targetInfo":{"targetId":"T1"}}})"s + '\0' +
        R"({"id":)" + std::to_string(id) + R"(,"result":{"product":"Fake/1"}})" + '\0';
    const size_t cut = out.size() - 12;
    write_all(fd, std::string_view(out).substr(0, cut));
    // The rest goes once the reader has taken the first part in (nothing of it left in the socket).
    qv::test::eventually([fd] {
      int unread = -1;
      return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
    });
    write_all(fd, std::string_view(out).substr(cut));
    // The second command goes unanswered: the browser ends instead.
    received.push_back(read_message(fd));
  });

  std::vector<Json> events;
  test::run_coro([&]() -> asio::awaitable<void> {
    auto cdp = CdpConnection::over_pipe(co_await asio::this_coro::executor, pair[0]);
    cdp->subscribe([&events](const Json& message) { events.push_back(message); });
    auto version = co_await cdp->call("Browser.getVersion", nullptr, "", 10s);
    EXPECT_TRUE(version) << version.error().joined();
    if (version) {
      EXPECT_EQ(*version, Json::parse(R"({"product":"Fake/1"})"));
    }
    Json params = {{"url", "about:blank"}};
    auto navigate = co_await cdp->call("Page.navigate", std::move(params), "S1", 10s);
    EXPECT_FALSE(navigate);
    if (!navigate) {
      EXPECT_EQ(navigate.error().joined(), "browser connection closed");
    }
    EXPECT_FALSE(cdp->is_open());
    cdp->close();
  }());
  browser.join();

  ASSERT_EQ(received.size(), 2u);
  const auto& first_text = received[0];
  const auto& second_text = received[1];
  ASSERT_TRUE(first_text && second_text);
  const Json first = Json::parse(*first_text);
  EXPECT_EQ(first["method"], "Browser.getVersion");
  EXPECT_EQ(first["params"], Json::object());
  EXPECT_FALSE(first.contains("sessionId"));
  const Json second = Json::parse(*second_text);
  EXPECT_EQ(second["id"].get<uint64_t>(), first["id"].get<uint64_t>() + 1);
  EXPECT_EQ(second["method"], "Page.navigate");
  EXPECT_EQ(second["params"], Json::parse(R"({"url":"about:blank"})"));
  EXPECT_EQ(second["sessionId"], "S1");
  // The event, then the end of the connection.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["params"]["targetInfo"]["targetId"], "T1");
  EXPECT_TRUE(events[1].is_null());
}

TEST(CdpPipe, AMessageOverTheLimitEndsTheConnection) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  FileDescriptor browser(pair[1]);
  ASSERT_EQ(write_all(browser.get(), "{\"id\":1}\0"s + std::string(40, 'x') + '\0' + "{\"id\":2}\0"s), 0);
  test::run_coro([&]() -> asio::awaitable<void> {
    auto transport = pipe_transport(co_await asio::this_coro::executor, pair[0], 16);
    auto first = co_await transport->read();
    EXPECT_EQ(first.value_or("(failed)"), "{\"id\":1}");
    for (int i = 0; i < 2; ++i) {
      auto next = co_await transport->read();
      EXPECT_FALSE(next);
      if (!next) {
        EXPECT_EQ(next.error().message(),
                  i == 0 ? "a DevTools message over 16 bytes" : "devtools pipe closed");
      }
    }
    // Refused, our end is closed: the browser sees its connection end.
    EXPECT_FALSE(co_await transport->write("{}"));
  }());
  char c;
  EXPECT_EQ(::read(browser.get(), &c, 1), 0);
}

}  // namespace
}  // namespace qv::tools::browser

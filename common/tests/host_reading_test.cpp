// A URL's host read as the transfer reads it: every IPv4 form libcurl takes, a trailing dot, the
// names of this machine, and the ports it refuses.

#include "common/host_reading.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "common/address_guard.hpp"

namespace qv {
namespace host_reading_test {

TEST(HostReading, IPv4InEveryFormTheTransferTakes) {
  struct Case {
    const char* text;
    const char* address;  // none: not an IPv4 address
  };
  // Parts may be decimal, octal after a leading 0, or hex after 0x. The last part fills all the
  // bytes the earlier ones leave: in 192.168.257 the 257 is 1 * 256 + 1, so the address ends in
  // 1.1. The refused rows sit just past a limit: 4294967296 is 2^32, 0x1000000 needs more than
  // three bytes, 65536 more than two, and 08 has a digit octal lacks.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"127.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"0X7F000001", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"017700000001", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"10.1", "10.0.0.1"},
      {"167772165", "10.0.0.5"},
      {"192.168.257", "192.168.1.1"},
      {"0", "0.0.0.0"},
      {"4294967295", "255.255.255.255"},
      // Not addresses: the transfer looks these up as names.
      {"4294967296", nullptr},
      {"256.0.0.1", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.", nullptr},
      {".1.2.3", nullptr},
      {"1..2", nullptr},
      {"08", nullptr},
      {"0x", nullptr},
      {"0xg", nullptr},
      {"1.0x1000000", nullptr},
      {"1.2.65536", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto read = read_ipv4(c.text);
    if (!c.address) {
      EXPECT_FALSE(read) << c.text;
      continue;
    }
    ASSERT_TRUE(read) << c.text;
    // ip_text takes the 16-byte form, so the four bytes go in as an IPv4-mapped address: ten zero
    // bytes, two of 0xff, then the address from index 12. The braces matter, as they zero the
    // first ten.
    IpBytes mapped{};
    mapped[10] = mapped[11] = 0xff;
    std::copy(read->begin(), read->end(), mapped.begin() + 12);
    EXPECT_EQ(ip_text(mapped), c.address) << c.text;
  }
}

TEST(HostReading, AUrlsHostAndPortAsTheTransferConnects) {
  struct Case {
    const char* url;
    const char* name;     // or the start of the failure's reason
    const char* address;  // none: a name a look-up decides
    // 0 marks a row that must fail, which is free to use because no accepted port is 0.
    uint16_t port;
  };
  // Names come back lower-cased, percent-decoded and without the trailing dot. An absent or empty
  // port falls back to the scheme's, and 0443 is decimal 443, although a leading zero in a host
  // part means octal.
  const Case cases[] = {
      {"https://127.1/x", "127.0.0.1", "127.0.0.1", 443},
      {"http://0x7f000001:8080/x", "127.0.0.1", "127.0.0.1", 8080},
      {"https://Example.COM./x", "example.com", nullptr, 443},
      {"https://hooks%2Eexample.com/x", "hooks.example.com", nullptr, 443},
      {"https://localhost./x", "localhost", "127.0.0.1", 443},
      {"http://api.LOCALHOST/x", "api.localhost", "127.0.0.1", 80},
      {"https://[::1]:9/x", "::1", "::1", 9},
      {"https://[::ffff:10.0.0.1]/x", "10.0.0.1", "10.0.0.1", 443},
      {"wss://example.com:65535/x", "example.com", nullptr, 65535},
      {"https://example.com:0443/x", "example.com", nullptr, 443},
      {"https://example.com:/x", "example.com", nullptr, 443},
      {"https://example.com:0/x", "the port 0 is outside 1-65535", nullptr, 0},
      {"https://example.com:99999/x", "the port 99999 is outside 1-65535", nullptr, 0},
      {"https://example.com:65536/x", "the port 65536 is outside 1-65535", nullptr, 0},
      {"https://10.0.0.7.example.com/x", "a host followed by more", nullptr, 0},
      {"https:///x", "no host", nullptr, 0},
      {"https://./x", "no host", nullptr, 0},
      {"ftp://example.com/x", "no port known for the scheme ftp", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = boost::urls::parse_absolute_uri(c.url);
    // Rows that must fail have to parse too, so their refusal comes from read_url_host and not
    // from the URL parser.
    ASSERT_TRUE(parsed);
    auto read = read_url_host(*parsed);
    if (c.port == 0) {
      ASSERT_FALSE(read) << read->name;
      EXPECT_TRUE(read.error().message().starts_with(c.name)) << read.error().message();
      continue;
    }
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->name, c.name);
    // Both sides turn a missing address into "none", since a std::string cannot be compared with a
    // null pointer.
    EXPECT_EQ(read->address ? ip_text(*read->address) : std::string("none"), c.address ? c.address : "none");
    EXPECT_EQ(read->port, c.port);
  }
}

// The guard reads a connection's address only in the system's own form, in which the socket layer
// hands it over.
TEST(HostReading, AnAddressLiteralIsTheSystemsForm) {
  EXPECT_TRUE(read_ip_literal("10.0.0.1"));
  EXPECT_TRUE(read_ip_literal("fe80::1%eth0"));
  // read_ipv4 takes this short form; the literal reader does not.
  EXPECT_FALSE(read_ip_literal("10.1"));
  EXPECT_FALSE(read_ip_literal("[::1]"));
  const auto mapped = read_ip_literal("::ffff:127.0.0.1");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(ip_text(*mapped), "127.0.0.1");
  // Unlike the mapped address above, a 6to4 address stays IPv6 even though 7f00:1 holds the bytes
  // of 127.0.0.1. The text is normalised: lower case, with the written 0 group joined to the run
  // behind the double colon.
  const auto six_to_four = read_ip_literal("2002:7F00:1:0::1");
  ASSERT_TRUE(six_to_four);
  EXPECT_EQ(ip_text(*six_to_four), "2002:7f00:1::1");
}

}  // namespace host_reading_test
}  // namespace qv

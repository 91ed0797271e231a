/*
 * Checks how a management host setting becomes the reset page address, and how the splitter
 * beneath it separates host from port. Both tests walk a table of inputs and expected texts. The
 * first goes through Config::ResetURL and sees the finished link; the second calls SplitResetHost
 * directly and sees the port that the link drops.
 */
#include <gtest/gtest.h>

#include "backend/internal/config/config.h"

namespace kelpo::config {
namespace {

TEST(ConfigResetURLTest, FromHostNameOrPublicIP) {
  struct Case {
    const char* hostname;
    const char* public_ip;
    const char* want;
  };
  const Case cases[] = {
      {"", "", ""},
      {"  ", " \t", ""},
      {" ", "203.0.113.7", "https://203.0.113.7/reset"},
      {"", "2001:db8::1", "https://[2001:db8::1]/reset"},
      {"", "[2001:db8::1]", "https://[2001:db8::1]/reset"},
      {"", "[2001:db8::1]:8443", "https://[2001:db8::1]/reset"},
      {"ssl.example.com", "203.0.113.7", "https://ssl.example.com/reset"},
      {"ssl.example.com:8443", "", "https://ssl.example.com/reset"},
      {"https://ssl.example.com:8443/admin?x=1", "", "https://ssl.example.com/reset"},
      {"http://ssl.example.com", "", "https://ssl.example.com/reset"},
      {"ssl.example.com/path", "", "https://ssl.example.com/reset"},
      {"203.0.113.7:8080", "", "https://203.0.113.7/reset"},
      // An IPv4-mapped address keeps its brackets so the URL stays well formed.
      {"", "::ffff:203.0.113.7", "https://[::ffff:203.0.113.7]/reset"},
      // Neither a URL nor host:port: taken as written and escaped.
      {"my host", "", "https://my%20host/reset"},
  };
  for (const Case& c : cases) {
    // A new record for each row, with both web fields overwritten, so neither earlier rows nor
    // default values for them influence the result.
    Config cfg = Default("/srv");
    cfg.web.hostname = c.hostname;
    cfg.web.public_ip = c.public_ip;
    EXPECT_EQ(cfg.ResetURL(), c.want) << "[" << c.hostname << "] [" << c.public_ip << "]";
  }
}

TEST(ConfigResetURLTest, SplitResetHost) {
  struct Case {
    const char* raw;
    const char* host;
    const char* port;
  };
  // Hosts come back without brackets and unescaped: "a b" stays as it is here, since escaping
  // happens later in ResetURL.
  const Case cases[] = {
      {" 10.0.0.1 ", "10.0.0.1", ""},
      {"[fe80::1]", "fe80::1", ""},
      {"[fe80::1]:443", "fe80::1", "443"},
      {"example.com:8443", "example.com", "8443"},
      {"https://user@example.com:9/x", "example.com", "9"},
      {"example.com:abc", "example.com", "abc"},  // not a URL port, but a host:port split
      {"example.com", "example.com", ""},
      {"a b", "a b", ""},
  };
  for (const Case& c : cases) {
    const HostPort hp = SplitResetHost(c.raw);
    // The raw input is printed on failure to identify the row.
    EXPECT_EQ(hp.host, c.host) << c.raw;
    EXPECT_EQ(hp.port, c.port) << c.raw;
  }
}

}  // namespace
}  // namespace kelpo::config

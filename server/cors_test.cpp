/*
 * Runs the origin check over a table of accepted and refused spellings, then checks that a policy
 * adds its named origins to the loopback ones without loosening the match.
 */
#include "server/cors.h"

#include <gtest/gtest.h>

namespace kelvarin::server {
namespace {

TEST(CorsOrigin, LoopbackOriginsOnly) {
  struct Case {
    const char* origin;
    bool loopback;
  };
  // The refused rows reach different checks: "127.0.0" ends with three parts,
  // "127.0.0.1.example.com" fails at the part "example", which is longer than three characters,
  // and port 99999 passes the five-digit cap but exceeds 65535.
  const Case cases[] = {
      {"http://localhost", true},
      {"http://localhost:8080", true},
      {"https://LOCALHOST:443", true},
      {"http://app.localhost:3000", true},
      {"http://127.0.0.1:5173", true},
      {"http://127.1.2.3", true},
      {"http://[::1]:8080", true},
      {"http://[::1]", true},
      // Not loopback, or not an origin at all.
      {"http://example.com", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0", false},
      {"http://127.0.0.256", false},
      {"http://[::2]", false},
      {"http://[::1", false},
      {"null", false},
      {"", false},
      {"file://localhost", false},
      {"http://localhost:99999", false},
      {"http://localhost:", false},
      {"http://localhost/path", false},
      {"http://evil@localhost", false},
      {"http://localhost@evil.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(origin_is_loopback(c.origin), c.loopback) << c.origin;
  }
}

TEST(CorsOrigin, PolicyAddsNamedOriginsExactly) {
  CorsPolicy policy{.extra_origins = {"https://console.example.org"}};
  EXPECT_TRUE(policy.allows("http://127.0.0.1:9000"));
  EXPECT_TRUE(policy.allows("https://console.example.org"));
  // The same host with a port is another string, hence another origin.
  EXPECT_FALSE(policy.allows("https://console.example.org:8443"));
  EXPECT_FALSE(policy.allows("https://other.example.org"));
}

}  // namespace
}  // namespace kelvarin::server

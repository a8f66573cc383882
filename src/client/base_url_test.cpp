#include <cstdlib>

#include <gtest/gtest.h>

#include "client/client.h"

namespace zavrin::client {
namespace {

// https goes anywhere; plain http only to this machine, however the address is written; any
// other scheme or text is refused, and a refused override never becomes a base URL.
TEST(ClientBaseURL, PlainHTTPOnlyForLoopback) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://ca.example", true},        {"https://203.0.113.7:8443/api/", true},
      {"http://localhost:8080", true},     {"http://LOCALHOST", true},
      {"http://127.0.0.1:1", true},        {"http://127.9.8.7", true},
      {"http://127.1", true},              {"http://[::1]:8443/", true},
      {"HTTP://127.0.0.1", true},          {"http://ca.example", false},
      {"http://128.0.0.1", false},         {"http://[::2]", false},
      {"http://localhost.ca.example", false}, {"http://127.0.0.1.nip.io", false},
      {"ftp://127.0.0.1", false},          {"file:///etc/passwd", false},
      {"ca.example", false},               {"not a url", false},
      {"https://", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    setenv("ZAVRIN_BASE_URL", c.url, 1);
    auto r = CheckBaseURL();
    EXPECT_EQ(r.ok(), c.accepted) << (r.ok() ? "" : r.error().message());
    if (c.accepted) {
      EXPECT_NE(BaseURL("production"), "");
    } else {
      EXPECT_EQ(BaseURL("production"), "");
      EXPECT_NE(r.error().message().find("use https"), std::string::npos) << r.error().message();
    }
  }
  unsetenv("ZAVRIN_BASE_URL");
  EXPECT_TRUE(CheckBaseURL().ok());
}

// Only the three names pass, exactly as written; the refusal quotes the name and lists them.
TEST(ClientEnvironment, OnlyTheThreeNames) {
  for (const char* known : {"production", "staging", "devel"}) EXPECT_TRUE(CheckEnvironment(known).ok()) << known;
  for (const char* other : {"", "stagin", "Staging", "dev", "DEVEL", "production ", "prod"}) {
    auto r = CheckEnvironment(other);
    ASSERT_FALSE(r.ok()) << other;
    EXPECT_EQ(r.error().message(),
              "unknown environment \"" + std::string(other) + "\": use production, staging or devel");
  }
}

}  // namespace
}  // namespace zavrin::client

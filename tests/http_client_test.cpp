// The outgoing client's choice of proxy from the environment.
#include "proxy/main/http_client.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vesk {
namespace {

TEST(ProxySettings, ReadsUpperCaseFirstThenLowerCase) {
  const std::map<std::string, std::string> environment = {
      {"HTTP_PROXY", "http://upper:1"},  {"http_proxy", "http://lower:1"}, {"HTTPS_PROXY", ""},
      {"https_proxy", "http://lower:2"}, {"no_proxy", "skip.test"},
  };
  const auto settings = ProxySettings::fromEnvironment([&](const char* name) -> const char* {
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
  EXPECT_EQ(settings.httpProxy, "http://upper:1");
  EXPECT_EQ(settings.httpsProxy, "http://lower:2");  // an empty upper-case value counts as unset
  EXPECT_EQ(settings.noProxy, "skip.test");
}

TEST(ProxySettings, ChoosesBySchemeAndNoProxy) {
  struct Case {
    std::string noProxy;
    std::string scheme;
    std::string host;
    std::uint16_t port;
    bool proxied;
  };
  const std::vector<Case> cases = {
      {"", "http", "pub.test", 80, true},
      {"*", "http", "pub.test", 80, false},
      {"pub.test", "http", "pub.test", 80, false},
      {"pub.test", "http", "a.pub.test", 80, false},
      {"pub.test", "http", "apub.test", 80, true},
      {"PUB.test", "http", "pub.TEST", 80, false},
      {".pub.test", "http", "pub.test", 80, true},
      {".pub.test", "http", "a.pub.test", 80, false},
      {"*.pub.test", "http", "pub.test", 80, true},
      {"*.pub.test", "http", "b.a.pub.test", 80, false},
      {"other.test, pub.test:8080", "http", "pub.test", 8080, false},
      {"pub.test:8080", "http", "pub.test", 80, true},
      {"203.0.113.0/24", "http", "203.0.113.7", 80, false},
      {"203.0.113.0/24", "http", "203.0.114.7", 80, true},
      {"203.0.113.0/24", "http", "pub.test", 80, true},
      {"203.0.113.7", "http", "203.0.113.7", 80, false},
      {"2001:db8::/32", "http", "[2001:db8::7]", 80, false},
      {"2001:db8::/32", "http", "2001:db9::7", 80, true},
      {"[2001:db8::7]:443", "https", "2001:db8::7", 443, false},
      {"[2001:db8::7]:443", "https", "2001:db8::7", 8443, true},
  };
  for (const Case& c : cases) {
    const ProxySettings settings{"http://p:3128", "http://ps:3128", c.noProxy};
    const std::string chosen = settings.proxyFor(c.scheme, c.host, c.port);
    EXPECT_EQ(chosen.empty(), !c.proxied) << c.noProxy << " / " << c.host << ":" << c.port;
    if (c.proxied) {
      EXPECT_EQ(chosen, c.scheme == "https" ? "http://ps:3128" : "http://p:3128");
    }
  }
  const ProxySettings onlyHttp{"http://p:3128", "", ""};
  EXPECT_EQ(onlyHttp.proxyFor("https", "pub.test", 443), "");
}

}  // namespace
}  // namespace vesk

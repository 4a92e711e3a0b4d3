// The relay's text pieces: the form reading of the query, header names, the log line's
// password mask and cuts, and the reading of a Location.
#include "proxy/main/fetch/fetch_relay.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {
namespace {

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(FormValue, ReadsTheFirstUrlPieceAsFormData) {
  struct Case {
    std::string query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"url=", ""},
      {"other=1", ""},
      {"url=http%3A%2F%2F127.0.0.1%2F", "http://127.0.0.1/"},
      {"a=1&url=first&url=second", "first"},
      {"url&url=second", ""},  // a piece without "=" is a name with an empty value
      {"url=a+b%20c", "a b c"},
      {"u%72l=x", "x"},
      {"URL=x", ""},
      {"url=%zz&url=ok", "ok"},
      {"url=%4&url=ok", "ok"},
      {"url=%&url=ok", "ok"},
      {"url=a;b&url=ok", "ok"},
      {"u;rl=a&url=ok", "ok"},
      {"&&url=x&", "x"},
      {"url=a=b", "a=b"},
      {"url=" + repeated("x", 100) + repeated("&a", 9999), repeated("x", 100)},  // 10,000 pieces
      {"url=x" + repeated("&a", 10000), ""},                                     // 10,001 pieces
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formValue(c.query, "url"), c.expected) << c.query.substr(0, 80);
  }
}

TEST(HeaderNames, CanonicalFormAndDroppedNames) {
  const std::vector<std::pair<std::string, std::string>> canonical = {
      {"content-type", "Content-Type"},
      {"X-VESK-TOKEN", "X-Vesk-Token"},
      {"accept", "Accept"},
      {"x-a1b-c", "X-A1b-C"},
      {"-x", "-X"},
      {"a_b", "A_b"},
      {"foo bar", "foo bar"},
      {"x-é", "x-é"},
      {"wEiRd(", "wEiRd("},
  };
  for (const auto& [name, expected] : canonical) {
    EXPECT_EQ(canonicalHeaderName(name), expected) << name;
  }
  for (const std::string name : {"Host", "ORIGIN", "referer", "Connection", "x-vesk-token", "X-Vesk-Token",
                                 "Content-Length", "transfer-encoding", "Expect"}) {
    EXPECT_TRUE(droppedHeader(name)) << name;
  }
  for (const std::string name : {"Authorization", "Cookie", "Accept", "Content-Type", "User-Agent",
                                 "X-Vesk-Token2", "Hostname", "Accept-Encoding"}) {
    EXPECT_FALSE(droppedHeader(name)) << name;
  }
}

TEST(LogText, MasksThePasswordThenCutsByBytes) {
  const std::vector<std::pair<std::string, std::string>> masks = {
      {"http://u:p@h/", "http://u:***@h/"},
      {"https://u:p:q@h", "https://u:***@h"},
      {"http://a:@h/x", "http://a:***@h/x"},
      {"FTP://a:b@c/", "FTP://a:***@c/"},
      {"//a:b@c/", "//a:***@c/"},
      {"http://a:b@10.0.0.1/a b|c", "http://a:***@10.0.0.1/a b|c"},  // no strict parser takes it
      {"http://a:b@c@d/", "http://a:***@d/"},
      {"http://u@h/", "http://u@h/"},
      {"http://h/p?u:p@x", "http://h/p?u:p@x"},
      {"mailto:a:b@c", "mailto:a:b@c"},
      {"", ""},
  };
  for (const auto& [text, expected] : masks) {
    EXPECT_EQ(maskPassword(text), expected) << text;
  }
}

TEST(LogText, MethodWordOfErrorTexts) {
  for (const auto& [method, expected] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "Get"}, {"post", "post"}, {"pATCH", "patch"}, {"M-SEARCH", "M-search"}, {"", ""}}) {
    EXPECT_EQ(methodWord(method), expected) << method;
  }
}

TEST(Location, ResolvesAgainstTheTargetAsABrowserReadsIt) {
  const boost::urls::url base = *boost::urls::parse_uri("http://pub.test/a/b?q#f");
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/next", "http://pub.test/next"},
      {"c", "http://pub.test/a/c"},
      {"?z", "http://pub.test/a/b?z"},
      {"", "http://pub.test/a/b?q"},
      {"//other.test/x", "http://other.test/x"},
      {"https://x.test/ y|{}?a[]=é#f#g", "https://x.test/%20y%7C%7B%7D?a%5B%5D=%C3%A9#f%23g"},
      {"http://[2001:db8::7]:8080/", "http://[2001:db8::7]:8080/"},
      {"ftp://10.0.0.1/", "ftp://10.0.0.1/"},
      {"http://[::1", std::nullopt},
      {"/bad%zz", std::nullopt},
      {"http://h/\x01", std::nullopt},
  };
  for (const auto& [location, expected] : cases) {
    const auto resolved = resolveLocation(base, location);
    ASSERT_EQ(resolved.has_value(), expected.has_value()) << location;
    if (resolved) {
      EXPECT_EQ(resolved->buffer(), *expected) << location;
    }
  }
}

}  // namespace
}  // namespace vesk

#include "proxy/main/gate/gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "proxy/main/common/server.h"
#include "proxy/main/gate/router.h"

namespace vesk {
namespace {

TEST(AllowedOrigin, LoopbackBuiltinAndExtraOrigins) {
  const server srv{"t", {"https://app.example", "null"}, defaultRoutes()};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost", true},
      {"http://localhost:5173", true},
      {"https://127.0.0.1:1", true},
      {"http://[::1]:8080", true},
      {"https://localhost:99999999999999999999", true},
      {std::string(builtinOrigins[0]), true},
      {std::string(builtinOrigins[1]), true},
      {"https://app.example", true},
      {"null", true},
      {"", false},
      {"http://localhost:", false},
      {"http://localhost/", false},
      {"HTTP://localhost", false},
      {"http://LOCALHOST", false},
      {"http://localhost.", false},
      {"http://localhost\n", false},
      {"http://localhost:80\n", false},
      {"http://localhost:８０", false},
      {"http://user@localhost", false},
      {"http://127.0.0.2", false},
      {"http://[0:0:0:0:0:0:0:1]", false},
      {"ftp://localhost", false},
      {"https://app.example/", false},
      {"https://APP.example", false},
      {"https://localhost.evil.example", false},
      {std::string(builtinOrigins[0]) + "/", false},
  };
  for (const auto& [origin, allowed] : cases) {
    EXPECT_EQ(allowedOrigin(srv, origin), allowed) << origin;
  }
  const server plain{"t", {}, defaultRoutes()};
  EXPECT_FALSE(allowedOrigin(plain, "null"));
  // A run of a million digits is matched without exhausting the stack.
  EXPECT_TRUE(localOrigin.matches("http://localhost:" + std::string(1'000'000, '7')));
}

TEST(TokenMatches, ExactBytesOnly) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false},     {"abc", "abcabc", false},
      {"abc", "", false},   {"abc", "ABC", false}, {" a b ", " a b ", true}, {"abc", "abc ", false},
  };
  for (const auto& [token, given, expected] : cases) {
    EXPECT_EQ(tokenMatches(token, given), expected) << token << " vs " << given;
  }
}

TEST(CleanPath, RedirectsOnlyUncleanPaths) {
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
      {"/fetch", "", std::nullopt},
      {"/fetch/", "", std::nullopt},
      {"/", "", std::nullopt},
      {"/a%2F..%2Fb", "", std::nullopt},
      {"//fetch", "", "/fetch"},
      {"/x/../fetch", "url=a", "/fetch?url=a"},
      {"/./health", "", "/health"},
      {"/a//b/", "q", "/a/b/?q"},
      {"/a/.", "", "/a"},
      {"/a/..", "", "/"},
      {"/a/../", "", "/"},
      {"/../..", "", "/"},
      {"//", "", "/"},
      {"/a/b/../../c/./d//", "", "/c/d/"},
      {"/...", "", std::nullopt},
      // A browser reads "\\" as "/": "/\\host" would leave this host.
      {"//\\evil.example/x", "", "/%5Cevil.example/x"},
      {"/a/..\\b//c", "q=\\", "/a/..%5Cb/c?q=\\"},
      {"/a\\b", "", std::nullopt},
  };
  for (const auto& [path, query, location] : cases) {
    EXPECT_EQ(cleanRedirect("GET", path, query), location) << path;
  }
  EXPECT_EQ(cleanRedirect("CONNECT", "//x", ""), std::nullopt);
  EXPECT_EQ(cleanRedirect("OPTIONS", "*", ""), std::nullopt);
}

}  // namespace
}  // namespace vesk

// The binary as a user starts it: exit statuses, console texts and the "ready" line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "proxy/main/settings.h"
#include "support/proxy_process.h"

namespace vesk::test {
namespace {

TEST(Startup, VersionAndRefusalsEndBeforeListening) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string usage(usageText());
  const std::vector<Case> cases = {
      {{"--version"}, 0, "2026.10.14\n", ""},
      {{"-port", "1", "--origin", "x", "-version"}, 0, "2026.10.14\n", ""},
      {{"--version", "--bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage},
      {{"--help"}, 2, "", usage},
      {{"-h", "--version"}, 2, "", usage},
      {{"--version=yes"}, 2, "", "invalid boolean value \"yes\" for -version: parse error\n" + usage},
  };
  for (const Case& c : cases) {
    const RunResult result = runProxy(c.args);
    EXPECT_EQ(result.status, c.status) << c.args.front();
    EXPECT_EQ(result.out, c.out) << c.args.front();
    EXPECT_EQ(result.err, c.err) << c.args.front();
  }
}

TEST(Startup, ListenFailures) {
  // Hold a port so that the proxy finds it busy.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string busy = std::to_string(ntohs(address.sin_port));

  const RunResult taken = runProxy({"--port", busy});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.err, "\n  Port " + busy + " is busy \xE2\x80\x94 a proxy is probably already running.\n" +
                           "  Move this one with --port 8788\n\n");
  EXPECT_EQ(taken.out, "");
  // The environment's port is used the same way.
  const RunResult fromEnvironment = runProxy({}, cleanEnvironment({{"VESK_PROXY_PORT", busy}}));
  EXPECT_EQ(fromEnvironment.status, 1);
  EXPECT_NE(fromEnvironment.err.find("Port " + busy + " is busy"), std::string::npos);
  ::close(holder);

  for (const std::string port : {"abc", "70000", " 80", "-1"}) {
    const RunResult bad = runProxy({"--port=" + port});
    EXPECT_EQ(bad.status, 1) << port;
    EXPECT_TRUE(bad.err.starts_with("\n  Could not listen on 127.0.0.1:" + port + ": ")) << bad.err;
    EXPECT_TRUE(bad.err.ends_with("\n\n")) << bad.err;
    EXPECT_EQ(bad.err.find('\n', 1), bad.err.size() - 2) << "one line: " << bad.err;
  }
}

TEST(Startup, ReadyLineAndTokens) {
  const std::regex ready(R"(  \d\d:\d\d:\d\d  ready /health · /fetch · /ai\n)");
  ProxyProcess proxy;
  ASSERT_TRUE(proxy.ready()) << proxy.err();
  ASSERT_TRUE(proxy.waitForOut("/ai\n"));
  EXPECT_TRUE(std::regex_search(proxy.out(), ready)) << proxy.out();
  EXPECT_EQ(proxy.err(), "");
}

}  // namespace
}  // namespace vesk::test

// The binary as a user starts it: exit statuses, console texts and the "ready" line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "proxy/main/startup/settings.h"
#include "support/proxy_process.h"

namespace vesk::test {
namespace {

// A loopback port held busy for the test's lifetime.
class HeldPort {
 public:
  // Binding with port 0 lets the kernel pick a free port, and getsockname() then writes the chosen
  // number into address. If any call fails, port_ stays empty, so a test must check it before use.
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = std::to_string(ntohs(address.sin_port));
    }
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  [[nodiscard]] const std::string& port() const { return port_; }

 private:
  int fd_ = -1;
  std::string port_;
};

TEST(Startup, VersionAndRefusalsEndBeforeListening) {
  // The port is held busy: a run that tried to listen would end with status 1 instead.
  const HeldPort held;
  ASSERT_FALSE(held.port().empty());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string usage(usageText());
  // The third case shows that --version prints nothing until every argument has parsed: the later
  // --bogus turns the run into status 2 with empty output. The fifth shows that -h wins over a
  // --version after it.
  const std::vector<Case> cases = {
      {{"--port", held.port(), "--version"}, 0, "2026.10.14\n", ""},
      {{"-port", held.port(), "--origin", "x", "-version"}, 0, "2026.10.14\n", ""},
      {{"--port", held.port(), "--version", "--bogus"},
       2,
       "",
       "flag provided but not defined: -bogus\n" + usage},
      {{"--port", held.port(), "--help"}, 2, "", usage},
      {{"-h", "--version"}, 2, "", usage},
      {{"--port", held.port(), "--version=yes"},
       2,
       "",
       "invalid boolean value \"yes\" for -version: parse error\n" + usage},
  };
  for (const Case& c : cases) {
    const RunResult result = runProxy(c.args);
    EXPECT_EQ(result.status, c.status) << c.args.back();
    EXPECT_EQ(result.out, c.out) << c.args.back();
    EXPECT_EQ(result.err, c.err) << c.args.back();
  }
}

TEST(Startup, ListenFailures) {
  const HeldPort held;
  ASSERT_FALSE(held.port().empty());
  const std::string& busy = held.port();

  const RunResult taken = runProxy({"--port", busy});
  EXPECT_EQ(taken.status, 1);
  // The three escaped bytes are an em dash in UTF-8. The space after \x94 also ends the escape: a
  // hex digit there, such as the "a" that follows, would be read as part of it.
  EXPECT_EQ(taken.err, "\n  Port " + busy + " is busy \xE2\x80\x94 a proxy is probably already running.\n" +
                           "  Move this one with --port 8788\n\n");
  EXPECT_EQ(taken.out, "");
  // The environment's port is used the same way.
  const RunResult fromEnvironment = runProxy({}, cleanEnvironment({{"VESK_PROXY_PORT", busy}}));
  EXPECT_EQ(fromEnvironment.status, 1);
  EXPECT_NE(fromEnvironment.err.find("Port " + busy + " is busy"), std::string::npos);

  // These values end with status 1, not the 2 of a bad flag, so they count as a failure to listen.
  // The "--port=" form keeps "-1" from standing as an argument of its own.
  for (const std::string port : {"abc", "70000", " 80", "-1"}) {
    const RunResult bad = runProxy({"--port=" + port});
    EXPECT_EQ(bad.status, 1) << port;
    EXPECT_TRUE(bad.err.starts_with("\n  Could not listen on 127.0.0.1:" + port + ": ")) << bad.err;
    EXPECT_TRUE(bad.err.ends_with("\n\n")) << bad.err;
    // The search starts at 1 to skip the leading newline. The next one found must open the closing
    // pair: "\n  x\n\n" has size 6, and its newline is at 4.
    EXPECT_EQ(bad.err.find('\n', 1), bad.err.size() - 2) << "one line: " << bad.err;
  }
}

// The token as the banner shows it.
std::string shownToken(const ProxyProcess& proxy) {
  // The match keeps iterators into the searched string, hence the local copy of the output. Five
  // spaces follow "token", and the lazy group stops where two or more spaces run up to the border.
  // So " a b" keeps its leading and inner blanks while the padding is dropped. Without a match the
  // result is empty.
  std::smatch found;
  const std::string out = proxy.out();
  return std::regex_search(out, found, std::regex("\u2502  token     (.*?)  +\u2502")) ? found[1].str() : "";
}

// An empty --token= and an empty VESK_PROXY_TOKEN both count as no token, so the second proxy must
// make its own.
TEST(Startup, FreshTokensUnlessOneIsFixed) {
  const ProxyProcess first({}, cleanEnvironment({{"PATH", "/nonexistent"}}));
  const ProxyProcess second({"--token="},
                            cleanEnvironment({{"PATH", "/nonexistent"}, {"VESK_PROXY_TOKEN", ""}}));
  ASSERT_TRUE(first.ready() && second.ready());
  const std::regex fresh("[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(shownToken(first), fresh)) << first.out();
  EXPECT_TRUE(std::regex_match(shownToken(second), fresh)) << second.out();
  EXPECT_NE(shownToken(first), shownToken(second));
  // A fixed token is used exactly as given, blanks included.
  const ProxyProcess fixed({"--token", " a b"}, cleanEnvironment({{"PATH", "/nonexistent"}}));
  ASSERT_TRUE(fixed.ready());
  EXPECT_EQ(shownToken(fixed), " a b");
  EXPECT_EQ(fixed.err(), "");
}

}  // namespace
}  // namespace vesk::test

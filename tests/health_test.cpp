// The /health route of the running proxy, over real sockets, with the stand-in claude.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/main/common/console.h"
#include "stand_in/stand_in.h"
#include "support/blocked_console.h"
#include "support/proxy_process.h"
#include "support/uninterrupted.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string token = "health-test-token-0123456789abcd";

std::string successBody(const std::string& claudeJson) {
  return R"({"claude":)" + claudeJson +
         R"(,"ok":true,"routes":["/health","/fetch","/ai"],"version":"2026.10.14"})"
         "\n";
}

// With the extra origins "https://b.example" and "https://a.example", given in that order.
const std::string refusalBody =
    R"({"allowed":["any localhost port","https://vesk.app","https://beta.vesk.app","https://b.example",)"
    R"("https://a.example"],"error":"origin not allowed","ok":false})"
    "\n";

std::string checkLine(const std::string& status, const std::string& detail) {
  return logLine("HH:MM:SS", "check", status, detail);
}

// The log lines that follow the "ready" line, with the time of day blanked out.
std::vector<std::string> logLinesAfterReady(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out.substr(std::min(out.size(), out.find("ready"))));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (line.size() >= 10) {
      line.replace(2, 8, "HH:MM:SS");
    }
    lines.push_back(line);
  }
  return lines;
}

// Waits, within a generous bound, until the proxy has written `count` log lines.
std::vector<std::string> waitForLogLines(const ProxyProcess& proxy, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (logLinesAfterReady(proxy.out()).size() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  return logLinesAfterReady(proxy.out());
}

TEST(Health, RepliesLogLinesAndProbes) {
  const ScratchDir scratch;
  const std::string runs = scratch.file("runs");
  const ProxyProcess proxy(
      {"--token", token, "--origin", "https://b.example", "--origin", "https://a.example"},
      cleanEnvironment(standInVariables("version", runs)));
  ASSERT_TRUE(proxy.ready()) << proxy.err();
  ASSERT_TRUE(proxy.waitForOut("/ai\n"));
  const std::string found = successBody(R"j("2.0.14 (stand-in build)")j");
  const std::string refused = "  \xE2\x86\x90 not an origin this proxy allows";

  struct Case {
    std::string method;
    Headers headers;
    unsigned status;
    std::string body;
    std::string allowOrigin;
    std::optional<std::string> log;
    std::size_t probes;
  };
  const std::vector<Case> cases = {
      {"GET", {}, 200, found, "", checkLine("200", "/health"), 1},
      {"GET", {{"Origin", ""}}, 200, found, "", checkLine("200", "/health"), 1},
      {"GET",
       {{"Origin", "http://localhost:5173"}},
       200,
       found,
       "http://localhost:5173",
       checkLine("200", "http://localhost:5173"),
       1},
      // A preflight is answered before the route: no probe, no log line (the next case
      // checks that it brings exactly one).
      {"OPTIONS", {{"Origin", "https://evil.example"}}, 204, "", "https://evil.example", std::nullopt, 0},
      {"POST",
       {{"Origin", "https://a.example"}},
       200,
       found,
       "https://a.example",
       checkLine("200", "https://a.example"),
       1},
      {"PUT",
       {{"Origin", "https://vesk.app"}},
       200,
       found,
       "https://vesk.app",
       checkLine("200", "https://vesk.app"),
       1},
      // The token plays no part here.
      {"GET",
       {{"Origin", "https://evil.example"}, {"X-Vesk-Token", token}},
       200,
       refusalBody,
       "https://evil.example",
       checkLine("refused", "https://evil.example" + refused),
       0},
      {"POST", {{"Origin", "null"}}, 200, refusalBody, "null", checkLine("refused", "null" + refused), 0},
      {"DELETE",
       {{"Origin", "http://127.0.0.1:8080"}},
       200,
       found,
       "http://127.0.0.1:8080",
       checkLine("200", "http://127.0.0.1:8080"),
       1},
  };
  for (const Case& c : cases) {
    const std::string name = c.method + " " + (c.headers.empty() ? "-" : c.headers.front().second);
    const std::size_t probesBefore = recordedRuns(runs).size();
    const std::size_t linesBefore = logLinesAfterReady(proxy.out()).size();
    const auto reply =
        httpRequest(proxy.port(), c.method, "/health", c.headers, c.method == "POST" ? "{}" : "");
    ASSERT_TRUE(reply) << name;
    EXPECT_EQ(reply->status, c.status) << name;
    EXPECT_EQ(reply->body, c.body) << name;
    EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), c.allowOrigin) << name;
    // A success reply is written after the probe has returned, a refusal without one.
    EXPECT_EQ(recordedRuns(runs).size() - probesBefore, c.probes) << name;
    if (c.log) {
      const std::vector<std::string> lines = waitForLogLines(proxy, linesBefore + 1);
      ASSERT_EQ(lines.size(), linesBefore + 1) << name << "\n" << proxy.out();
      EXPECT_EQ(lines.back(), *c.log) << name;
    }
  }
  EXPECT_EQ(proxy.err(), "");
}

TEST(Health, ToolWithoutAVersion) {
  const ScratchDir scratch;
  const std::string runs = scratch.file("runs");
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"PATH", scratch.path()}}, "null"},  // not installed
      {standInVariables("silent", runs), "null"},
      {standInVariables("fail", runs), "null"},
      {standInVariables("paren", runs), R"("(stand-in) 2.0.14")"},
  };
  for (const auto& [variables, claude] : cases) {
    const ProxyProcess proxy({}, cleanEnvironment(variables));
    ASSERT_TRUE(proxy.ready()) << proxy.err();
    const auto reply = httpRequest(proxy.port(), "GET", "/health");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200U);
    EXPECT_EQ(reply->body, successBody(claude));
  }
}

// Two checks at the same moment: both probes run, side by side.
TEST(Health, ConcurrentChecksEachRunTheTool) {
  const ScratchDir scratch;
  const std::string runs = scratch.file("runs");
  const std::string hold = scratch.file("hold");
  const ProxyProcess proxy({}, cleanEnvironment(standInVariables("held", runs, hold)));
  ASSERT_TRUE(proxy.ready()) << proxy.err();
  ASSERT_EQ(recordedRuns(runs).size(), 1U) << "the banner's probe";

  std::ofstream(hold) << "held\n";
  Connection first(proxy.port());
  Connection second(proxy.port());
  ASSERT_TRUE(first.sendRaw(requestText("GET", "/health")));
  ASSERT_TRUE(second.sendRaw(requestText("GET", "/health")));
  // Each stand-in records its run, then holds; it gives up holding after 8 s.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (recordedRuns(runs).size() < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(recordedRuns(runs).size(), 3U) << "both probes are running at once";
  std::filesystem::remove(hold);

  for (Connection* connection : {&first, &second}) {
    const auto reply = connection->readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, successBody(R"j("2.0.14 (held)")j"));
  }
  EXPECT_EQ(waitForLogLines(proxy, 2), std::vector<std::string>(2, checkLine("200", "/health")));
}

TEST(Health, LogLineOrderAgainstTheReply) {
  const ScratchDir scratch;
  BlockedConsole console({"--token", token}, standInVariables("version", scratch.file("runs")));
  ASSERT_TRUE(console.waitFor("/ai\n"));

  // Success: the reply goes out first, so it comes while the log line cannot be written.
  ASSERT_TRUE(console.fill());
  const auto reply = httpRequest(console.port(), "GET", "/health", {{"Origin", "http://localhost:5173"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, successBody(R"j("2.0.14 (stand-in build)")j"));
  ASSERT_TRUE(console.waitFor("http://localhost:5173\n"));
  EXPECT_EQ(console.afterFiller(), checkLine("200", "http://localhost:5173") + "\n");

  // Refusal: the log line comes first, so the reply waits until the console takes it.
  ASSERT_TRUE(console.fill());
  Connection connection(console.port());
  ASSERT_TRUE(connection.sendRaw(requestText("GET", "/health", {{"Origin", "https://evil.example"}})));
  pollfd watch{connection.fd(), POLLIN, 0};
  EXPECT_EQ(pollFor(&watch, 1, 300), 0) << "a refusal replied before its log line was written";
  ASSERT_TRUE(console.waitFor("allows\n"));
  EXPECT_EQ(
      console.afterFiller(),
      checkLine("refused", "https://evil.example  \xE2\x86\x90 not an origin this proxy allows") + "\n");
  const auto refusal = connection.readReply();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->body, R"({"allowed":["any localhost port","https://vesk.app","https://beta.vesk.app"],)"
                           R"("error":"origin not allowed","ok":false})"
                           "\n");
}

}  // namespace
}  // namespace vesk::test

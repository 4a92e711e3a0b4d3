// How the running proxy ends: the stop signals, a second signal, SIGKILL, and what each
// leaves behind (nothing: no tool, no helper, no port held), over real sockets with the
// stand-in claude.
#include "proxy/main/startup/stop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/ai/process.h"
#include "proxy/main/common/console.h"
#include "proxy/main/transport/json_reply.h"
#include "stand_in/stand_in.h"
#include "support/ai_stream.h"
#include "support/blocked_console.h"
#include "support/proxy_process.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string token = "stop-test-token-0123456789";
const std::string dot = " \xC2\xB7 ";
const AiStream::Headers page = {{"Origin", "http://localhost:5173"}, {"X-Vesk-Token", token}};
// However it is stopped, the proxy must be gone within this (stretched with the proxy's own
// clocks in a slow build).
constexpr auto stopBound = 2s * timeStretch;

std::string scriptBody(const std::vector<std::string>& steps) {
  return jsonText({{"prompt", standInScript(steps)}});
}

std::string logOf(const std::string& tag, const std::string& status, const std::string& detail) {
  return logLine("HH:MM:SS", tag, status, detail) + "\n";
}

// A tool that has written its first line and then runs until it is killed.
const std::vector<std::string> runsOn = {R"(out first\n)", "sleep 60000"};
// The same after starting a helper in its own process group.
const std::vector<std::string> runsOnWithHelper = {"helper", R"(out first\n)", "sleep 60000"};

// Every pid recorded in `runs` (tools and helpers), once there are `count`.
std::vector<pid_t> waitForPids(const std::string& runs, std::size_t count) {
  std::vector<pid_t> found;
  for (const auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    found = recordedPids(runs);
    if (found.size() >= count) {
      break;
    }
  }
  EXPECT_EQ(found.size(), count);
  return found;
}

class Stop : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void TearDown() override {
    for (const pid_t pid : escapedPids(runs)) {
      ::kill(pid, SIGKILL);
    }
  }

  void start(unsigned short port = 0) {
    proxy = std::make_unique<ProxyProcess>(std::vector<std::string>{"--token", token},
                                           cleanEnvironment(standInVariables("version", runs)), port);
    ASSERT_TRUE(proxy->ready()) << proxy->err();
    ASSERT_TRUE(proxy->waitForOut("/ai\n"));
    mark = proxy->out().size();
    std::filesystem::remove(runs);  // the banner's version probe
  }

  // `count` sessions following `steps`, each once its first line has reached the page.
  std::vector<std::unique_ptr<AiStream>> sessions(int count, const std::vector<std::string>& steps) {
    std::vector<std::unique_ptr<AiStream>> streams;
    for (int i = 0; i < count; ++i) {
      streams.push_back(std::make_unique<AiStream>(proxy->port(), scriptBody(steps), page));
      EXPECT_TRUE(streams.back()->sent()) << i;
    }
    for (auto& stream : streams) {
      EXPECT_TRUE(stream->waitForBody("first\n", 60s));
    }
    return streams;
  }

  std::vector<pid_t> pids(std::size_t count) { return waitForPids(runs, count); }

  struct Ended {
    std::optional<int> status;  // nothing: still running after a generous wait
    Clock::duration took{};
  };

  // Sends `signal` and waits for the proxy to end.
  Ended stop(int signal) {
    const auto sent = Clock::now();
    EXPECT_TRUE(proxy->signal(signal));
    Ended ended;
    ended.status = proxy->waitExit(20s);
    ended.took = Clock::now() - sent;
    return ended;
  }

  // The console since start-up, time of day and durations blanked.
  [[nodiscard]] std::string log() const { return normalizedLog(proxy->out().substr(mark)); }

  ScratchDir scratch;
  const std::string runs = scratch.file("runs");
  std::unique_ptr<ProxyProcess> proxy;
  std::size_t mark = 0;
};

void expectAllEnded(const std::vector<pid_t>& pids, const std::string& context) {
  for (const pid_t pid : pids) {
    EXPECT_TRUE(waitEnded(pid, 500ms)) << context << ": pid " << pid << " still runs";
  }
}

TEST_F(Stop, EachStopSignalEndsEverySessionWithItsToolAndHelpers) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
    if (!proxy) {
      start();
    }
    auto streams = sessions(2, runsOnWithHelper);
    const std::vector<pid_t> started = pids(4);

    const Ended ended = stop(signal);
    ASSERT_TRUE(ended.status) << name;
    EXPECT_EQ(*ended.status, 0) << name;
    EXPECT_LT(ended.took, stopBound) << name;
    expectAllEnded(started, name);
    const std::string stopped = logOf("ai", "stopped", "new" + dot + "D" + dot + "proxy stopped");
    EXPECT_EQ(log(), logOf("ai", "start", "new session") + logOf("ai", "start", "new session") + stopped +
                         stopped + logOf("stop", name, "proxy stopped" + dot + "D"))
        << name;
    // The pages' streams were cut, not ended as if the sessions had finished.
    for (auto& stream : streams) {
      EXPECT_TRUE(stream->waitClosed(5s)) << name;
      EXPECT_FALSE(stream->complete()) << name;
      EXPECT_EQ(stream->body(), "first\n") << name;
    }
    proxy.reset();
  }
}

TEST_F(Stop, HundredSessionsStopWithinTheBound) {
  constexpr int count = 100;
  auto streams = sessions(count, runsOn);
  const std::vector<pid_t> started = pids(count);
  const Ended ended = stop(SIGTERM);
  ASSERT_TRUE(ended.status);
  EXPECT_EQ(*ended.status, 0);
  EXPECT_LT(ended.took, stopBound);
  RecordProperty("stop_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(ended.took).count()));
  expectAllEnded(started, "100 sessions");
  std::string expected;
  for (int i = 0; i < count; ++i) {
    expected += logOf("ai", "start", "new session");
  }
  for (int i = 0; i < count; ++i) {
    expected += logOf("ai", "stopped", "new" + dot + "D" + dot + "proxy stopped");
  }
  EXPECT_EQ(log(), expected + logOf("stop", "SIGTERM", "proxy stopped" + dot + "D"));
}

// SIGKILL cannot be caught: the kernel ends the tool with the proxy.
TEST_F(Stop, SigkillOfTheProxyTakesTheToolAlong) {
  auto streams = sessions(2, runsOn);
  const std::vector<pid_t> started = pids(2);
  const Ended ended = stop(SIGKILL);
  ASSERT_TRUE(ended.status);
  EXPECT_EQ(*ended.status, 128 + SIGKILL);
  for (const pid_t pid : started) {
    EXPECT_TRUE(waitEnded(pid, 2s)) << "pid " << pid << " outlived the proxy";
  }
}

TEST_F(Stop, IdleProxyStopsAtOnceAndItsPortServesAgain) {
  // One connection kept open after its request, as browsers keep them.
  Connection kept(proxy->port());
  ASSERT_TRUE(kept.sendRaw(requestText("GET", "/health")));
  const auto first = kept.readReply();
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->closed);
  const unsigned short port = proxy->port();

  const Ended ended = stop(SIGTERM);
  ASSERT_TRUE(ended.status);
  EXPECT_EQ(*ended.status, 0);
  EXPECT_LT(ended.took, stopBound);
  EXPECT_EQ(log(), logOf("check", "200", "/health") + logOf("stop", "SIGTERM", "proxy stopped" + dot + "D"));
  EXPECT_FALSE(kept.readReply()) << "the kept connection was not closed";

  start(port);
  const auto again = httpRequest(port, "GET", "/health");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200U);
}

// A helper that left the tool's group holds its output open, so the session takes a moment
// to end; the second Ctrl-C does not wait for it.
TEST_F(Stop, SecondSignalEndsTheStopAtOnce) {
  auto streams = sessions(1, {"helper", "escape", R"(out first\n)", "sleep 60000"});
  const std::vector<pid_t> started = pids(3);
  const std::vector<pid_t> escaped = escapedPids(runs);
  ASSERT_EQ(escaped.size(), 1U);
  std::vector<pid_t> reachable;
  for (const pid_t pid : started) {
    if (pid != escaped[0]) {
      reachable.push_back(pid);
    }
  }

  const auto sent = Clock::now();
  ASSERT_TRUE(proxy->signal(SIGINT));
  // The stop has begun once the listener refuses connections.
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    const int fd = connectLoopback(proxy->port());
    refused = fd < 0;
    if (fd >= 0) {
      ::close(fd);
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_TRUE(refused) << "the listener still takes connections";
  // The second signal must land inside the first stop's grace, or there is no stop left for it
  // to cut short; a machine too loaded to send it in time cannot tell anything here.
  if (Clock::now() - sent > stopGrace / 2) {
    GTEST_SKIP()
        << "the stop took over half its grace to refuse connections; the second signal would come too late";
  }
  ASSERT_TRUE(proxy->signal(SIGINT));
  const std::optional<int> status = proxy->waitExit(20s);
  const auto took = Clock::now() - sent;
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, stopBound);
  expectAllEnded(reachable, "second signal");
  EXPECT_EQ(log(), logOf("ai", "start", "new session") +
                       logOf("stop", "SIGINT", "second signal: proxy stopped at once"));
}

// A tool that never reads its prompt, the proxy's write into its input waiting: the stop
// ends it all the same.
TEST_F(Stop, ToolThatNeverReadsItsPromptIsStopped) {
  proxy.reset();
  Environment variables = standInVariables("version", runs);
  variables["VESK_TEST_CLAUDE_SCRIPT"] = standInScript(runsOn);
  proxy =
      std::make_unique<ProxyProcess>(std::vector<std::string>{"--token", token}, cleanEnvironment(variables));
  ASSERT_TRUE(proxy->ready()) << proxy->err();
  ASSERT_TRUE(proxy->waitForOut("/ai\n"));
  mark = proxy->out().size();
  std::filesystem::remove(runs);
  AiStream stream(proxy->port(), jsonText({{"prompt", std::string(std::size_t{5} << 20, 'p')}}), page);
  ASSERT_TRUE(stream.waitForBody("first\n"));
  const std::vector<pid_t> tool = pids(1);

  const Ended ended = stop(SIGTERM);
  ASSERT_TRUE(ended.status);
  EXPECT_EQ(*ended.status, 0);
  EXPECT_LT(ended.took, stopBound);
  expectAllEnded(tool, "tool");
  EXPECT_EQ(log(), logOf("ai", "start", "new session") +
                       logOf("ai", "stopped", "new" + dot + "D" + dot + "proxy stopped") +
                       logOf("stop", "SIGTERM", "proxy stopped" + dot + "D"));
}

// A version probe in flight is killed, so it does not hold the stop.
TEST_F(Stop, VersionProbeInFlightIsKilled) {
  const std::string hold = scratch.file("hold");
  proxy.reset();
  proxy = std::make_unique<ProxyProcess>(std::vector<std::string>{"--token", token},
                                         cleanEnvironment(standInVariables("held", runs, hold)));
  ASSERT_TRUE(proxy->ready()) << proxy->err();
  ASSERT_TRUE(proxy->waitForOut("/ai\n"));
  mark = proxy->out().size();
  std::ofstream(hold).put('x');
  Connection health(proxy->port());
  ASSERT_TRUE(health.sendRaw(requestText("GET", "/health")));
  const std::vector<pid_t> probes = pids(2);  // the banner's, then this request's

  const Ended ended = stop(SIGTERM);
  ASSERT_TRUE(ended.status);
  EXPECT_EQ(*ended.status, 0);
  expectAllEnded(probes, "probe");
  // Not cut off at the end of the grace: the probe ended with the stop's first step.
  EXPECT_EQ(log(), logOf("check", "200", "/health") + logOf("stop", "SIGTERM", "proxy stopped" + dot + "D"));
}

// A console that takes nothing more holds every log line's writer: here the sessions, before
// they can even relay a line. The stop still ends in time, and every tool and helper with it.
TEST(StopWithStuckConsole, EndsWithinTheBound) {
  const ScratchDir scratch;
  const std::string runs = scratch.file("runs");
  BlockedConsole console({"--token", token}, standInVariables("version", runs));
  ASSERT_TRUE(console.waitFor("/ai\n"));
  std::filesystem::remove(runs);  // the banner's version probe
  ASSERT_TRUE(console.fill());
  std::vector<std::unique_ptr<AiStream>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<AiStream>(console.port(), scriptBody(runsOnWithHelper), page));
    ASSERT_TRUE(streams.back()->sent());
  }
  // A session whose line is stuck holds its loop: when that is the accepting loop, or the
  // other session's, the other never starts. At least one tool and its helper do.
  std::vector<pid_t> started;
  for (const auto until = Clock::now() + 20s; started.size() < 2 && Clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    started = recordedPids(runs);
  }
  ASSERT_GE(started.size(), 2U);

  const auto sent = Clock::now();
  ASSERT_EQ(::kill(console.pid(), SIGTERM), 0);
  EXPECT_TRUE(waitEnded(console.pid(), 10s));
  EXPECT_LT(Clock::now() - sent, stopBound);
  const ExitStatus status = console.reap();
  EXPECT_TRUE(status.success()) << status.text();
  // Whatever started until the stop, the second session's tool included, ended with it.
  expectAllEnded(recordedPids(runs), "stuck console");
}

}  // namespace
}  // namespace vesk::test

// Name lookups on Windows, on a loop (GetAddrInfoExW, answered on the system's thread and posted
// back) and blocking. Only localhost and numeric addresses are asked: any other name could reach
// a name server off this machine.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/main/policy/lookup.h"
#include "proxy/main/policy/policy.h"
#include "proxy/main/transport/loops.h"

namespace vesk {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

Task<void> lookUpInto(std::string host, LookupCancel& cancel, std::optional<LookupAnswer>& into) {
  into = co_await lookUp(host, cancel);
}

std::string shown(const LookupAnswer& answer) {
  if (!answer) return "failed: " + answer.error();
  std::string text;
  for (const std::string& address : *answer) text += (text.empty() ? "" : " ") + address;
  return text;
}

// One lookup on a loop of its own, run until nothing waits on the loop any more (at most 10 s).
std::string lookedUp(const std::string& host) {
  LookupCancel cancel;
  std::optional<LookupAnswer> answer;
  net::io_context loop(1);
  net::co_spawn(loop, lookUpInto(host, cancel, answer), net::detached);
  loop.run_for(10s);
  return answer ? shown(*answer) : "no answer within 10 s";
}

TEST(WindowsLookUp, AnswersAsTheBlockingLookupDoes) {
  struct Case {
    std::string host;
    std::string loopback;  // what each address must be
  };
  const std::vector<Case> cases = {{"localhost", ""}, {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}};
  for (const Case& c : cases) {
    const LookupAnswer blocking = systemResolver(c.host);
    ASSERT_TRUE(blocking) << c.host << ": " << blocking.error();
    for (const std::string& address : *blocking) {
      if (c.loopback.empty()) {
        EXPECT_TRUE(address == "::1" || address.starts_with("127.")) << c.host << ": " << address;
      } else {
        EXPECT_EQ(address, c.loopback) << c.host;
      }
    }
    EXPECT_EQ(lookedUp(c.host), shown(blocking)) << c.host;
  }
}

TEST(WindowsLookUp, NamesThatCannotBeAskedFailWithoutALookup) {
  for (const std::string_view name : {std::string_view(), std::string_view("localhost\0.example", 18)}) {
    EXPECT_EQ(lookedUp(std::string(name)), "failed: no host name");
    EXPECT_FALSE(systemResolver(name).has_value());
  }
}

TEST(WindowsLookUp, ACancelEndsTheLookupAtOnceAndTheLateAnswerIsDropped) {
  struct Case {
    const char* when;
    bool before;
  };
  for (const Case c : {Case{"before it starts", true}, Case{"while the system works on it", false}}) {
    net::io_context loop(1);
    LookupCancel cancel;
    if (c.before) {
      cancel.cancel();
    }
    std::optional<LookupAnswer> answer;
    net::co_spawn(loop, lookUpInto("localhost", cancel, answer), net::detached);
    if (!c.before) {
      // Runs right after the lookup was handed to the system, before its answer can be posted.
      net::post(loop, [&cancel] { cancel.cancel(); });
    }
    // The loop runs until the system's answer came back and was dropped: nothing is left waiting.
    const auto began = std::chrono::steady_clock::now();
    loop.run_for(10s);
    EXPECT_TRUE(loop.stopped()) << c.when;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << c.when;
    ASSERT_TRUE(answer.has_value()) << c.when;
    EXPECT_EQ(shown(*answer), "failed: the lookup was cancelled") << c.when;
  }
}

TEST(WindowsLookUp, ManyAtOnceOnOneLoopAreEachAnswered) {
  constexpr std::size_t count = 64;
  net::io_context loop(1);
  std::vector<LookupCancel> cancels(count);
  std::vector<std::optional<LookupAnswer>> answers(count);
  for (std::size_t i = 0; i < count; ++i) {
    net::co_spawn(loop, lookUpInto(i % 2 == 0 ? "localhost" : "127.0.0.1", cancels[i], answers[i]),
                  net::detached);
  }
  loop.run_for(20s);
  const std::string local = shown(systemResolver("localhost"));
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(answers[i].has_value()) << i;
    EXPECT_EQ(shown(*answers[i]), i % 2 == 0 ? local : "127.0.0.1") << i;
  }
}

}  // namespace
}  // namespace vesk

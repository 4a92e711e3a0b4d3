// Name lookups, on a loop (c-ares) and by getaddrinfo. Outside any namespace only the hosts
// file's localhost is asked: any other name could reach a name server off this machine. The
// cases that need name servers run inside a private network and mount namespace of their
// own, with a hosts file, a resolv.conf and two DNS servers of their own.
#include "proxy/main/policy/lookup.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/main/policy/policy.h"
#include "proxy/main/transport/loops.h"
#include "support/dns_stub.h"
#include "support/namespace.h"

namespace vesk {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

constexpr const char* insideMarker = "VESK_LOOKUP_NAMESPACE";

const std::string hostsText =
    "127.0.0.1 localhost\n::1 localhost\n203.0.113.7 four.test\n"
    "2001:db8::7 six.test\n203.0.113.8 both.test\n2001:db8::8 both.test\n";

// Counts the frames of the lookups below that have gone, however they went.
struct FrameMark {
  explicit FrameMark(std::atomic<int>& gone) : gone_(gone) {}
  FrameMark(const FrameMark&) = delete;
  FrameMark& operator=(const FrameMark&) = delete;
  ~FrameMark() { ++gone_; }

 private:
  std::atomic<int>& gone_;
};

// A lookup on the loop that runs it, its answer kept in `into`.
Task<void> lookUpInto(std::string host, LookupCancel& cancel, std::optional<LookupAnswer>& into,
                      std::atomic<int>& framesGone) {
  const FrameMark mark(framesGone);
  into = co_await lookUp(host, cancel);
}

// One lookup on a loop of its own, run to its end (at most 10 s).
LookupAnswer lookedUp(const std::string& host) {
  LookupCancel cancel;
  std::optional<LookupAnswer> answer;
  std::atomic<int> framesGone{0};
  // Goes first, with whatever still waits on it.
  net::io_context loop(1);
  net::co_spawn(loop, lookUpInto(host, cancel, answer, framesGone), net::detached);
  loop.run_for(10s);
  return answer.value_or(std::unexpected(std::string("no answer within 10 s")));
}

std::string shown(const LookupAnswer& answer) {
  if (!answer) return "failed: " + answer.error();
  std::string text;
  for (const std::string& address : *answer) text += (text.empty() ? "" : " ") + address;
  return text;
}

// How many sockets this process holds.
std::size_t openSockets() {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry->path(), unreadable).string().starts_with("socket:")) ++count;
  }
  return count;
}

// --- outside: the hosts file's localhost only ---------------------------------------------------

bool hostsNameLocalhost() {
  std::ifstream hosts("/etc/hosts");
  const std::string table((std::istreambuf_iterator<char>(hosts)), std::istreambuf_iterator<char>());
  return std::regex_search(table, std::regex(R"((^|\n)[ \t]*(127\.0\.0\.1|::1)[ \t].*\blocalhost\b)"));
}

TEST(SystemResolver, LocalhostIsLoopbackAndRefused) {
  ASSERT_TRUE(hostsNameLocalhost()) << "the hosts file must name localhost for this test";
  const auto addresses = systemResolver("localhost");
  ASSERT_TRUE(addresses.has_value()) << addresses.error();
  ASSERT_FALSE(addresses->empty());
  for (const std::string& address : *addresses) {
    EXPECT_TRUE(address == "::1" || address.starts_with("127.")) << address;
  }
  const TargetVerdict verdict = allowedTarget("http://localhost:8787/health", systemResolver);
  EXPECT_FALSE(verdict.accepted());
  EXPECT_EQ(verdict.reason, "localhost resolves to " + addresses->front() + ", which is inside this network");
}

// The loop's lookup reads the same hosts file and sorts the same way.
TEST(LookUp, LocalhostAsGetaddrinfoGivesIt) {
  ASSERT_TRUE(hostsNameLocalhost()) << "the hosts file must name localhost for this test";
  EXPECT_EQ(shown(lookedUp("localhost")), shown(systemResolver("localhost")));
}

TEST(LookUp, NamesThatCannotBeAskedFailWithoutALookup) {
  for (const std::string_view name : {std::string_view(), std::string_view("localhost\0.example", 18)}) {
    EXPECT_EQ(shown(lookedUp(std::string(name))), "failed: no host name");
    EXPECT_FALSE(systemResolver(name).has_value());
  }
}

TEST(LookUp, CancelledBeforeItStartsFailsAtOnce) {
  net::io_context loop(1);
  LookupCancel cancel;
  cancel.cancel();
  std::optional<LookupAnswer> answer;
  std::atomic<int> framesGone{0};
  net::co_spawn(loop, lookUpInto("localhost", cancel, answer, framesGone), net::detached);
  loop.run_for(10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(shown(*answer), "failed: the lookup was cancelled");
}

// --- inside: a namespace with name servers of its own ------------------------------------------

// Time limits long enough that no held answer comes too late for a case.
constexpr std::string_view resolvConf = "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n";

class World : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string problem = test::freshNamespaceProblem();
    ASSERT_TRUE(problem.empty()) << problem;
    char pattern[] = "/tmp/vesk-lookup-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    std::ofstream("/proc/sys/net/ipv6/conf/lo/disable_ipv6") << "0";
    // Routes to the test addresses, so that both resolvers find a source for each when they
    // sort them, as on a machine with both families.
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "203.0.113.1/24", "dev", "lo"},
             {"ip", "-6", "addr", "add", "2001:db8::1/64", "dev", "lo", "nodad"}}) {
      const test::ProgramRun ran = test::runProgram(command);
      ASSERT_EQ(ran.status, 0) << command[0] << " " << command[1] << ": " << ran.output;
    }
    writeHosts(hostsText);
    writeResolvConf(resolvConf);
    for (const auto& [from, to] :
         {std::pair{dir / "hosts", "/etc/hosts"}, {dir / "resolv.conf", "/etc/resolv.conf"}}) {
      ASSERT_EQ(::mount(from.c_str(), to, nullptr, MS_BIND, nullptr), 0)
          << "bind mount over " << to << ": " << std::generic_category().message(errno);
    }
    ASSERT_TRUE(first.start("127.0.0.1"))
        << "DNS server on 127.0.0.1:53: " << std::generic_category().message(errno);
    ASSERT_TRUE(second.start("127.0.0.2"))
        << "DNS server on 127.0.0.2:53: " << std::generic_category().message(errno);
  }

  void TearDown() override {
    ::umount("/etc/resolv.conf");
    ::umount("/etc/hosts");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Rewritten in place: the bind mount shows the file, not its name.
  void writeResolvConf(std::string_view text) const { std::ofstream(dir / "resolv.conf") << text; }
  void writeHosts(std::string_view text) const { std::ofstream(dir / "hosts") << text; }

  std::filesystem::path dir;
  test::DnsStub first{{{"dual.test", {"203.0.113.9", "2001:db8::9"}},
                       {"dns4.test", {"203.0.113.10"}},
                       {"dns6.test", {"2001:db8::10"}},
                       {"many.test", {"203.0.113.11", "2001:db8::11", "203.0.113.12", "2001:db8::12"}},
                       {"mapped.test", {"::ffff:203.0.113.13"}}},
                      "203.0.113.14",
                      "203.0.113.15"};
  // Knows only the name that the first does not.
  test::DnsStub second{{{"moved.test", {"203.0.113.16"}}}, "203.0.113.17", "203.0.113.18"};
};

World* world = nullptr;

// Answered on `loop`, run until it is (at most 5 s).
LookupAnswer lookedUpOn(net::io_context& loop, const std::string& host) {
  LookupCancel cancel;
  std::optional<LookupAnswer> answer;
  std::atomic<int> framesGone{0};
  loop.restart();
  net::co_spawn(loop, lookUpInto(host, cancel, answer, framesGone), net::detached);
  for (int i = 0; i < 500 && !answer; ++i) loop.run_for(10ms);
  return answer.value_or(std::unexpected(std::string("no answer within 5 s")));
}

// A loop reads the hosts file again once it has changed (at most a second late): a name that
// the file gains is answered from it, not by the name servers, and a name that it loses is
// asked of them again.
void hostsFileChangeIsFollowed() {
  net::io_context loop(1);
  const std::string gained =
      std::regex_replace(hostsText, std::regex("203.0.113.7 four"), "203.0.113.21 four") +
      "# dns4.test 203.0.113.22\n203.0.113.20 DNS4.test other.test\n";
  const struct {
    std::string file;
    std::string dns4;
    std::string four;
  } stages[] = {
      {hostsText, "203.0.113.10", "203.0.113.7"},
      {gained, "203.0.113.20", "203.0.113.21"},
      {hostsText, "203.0.113.10", "203.0.113.7"},
  };
  for (const auto& stage : stages) {
    world->writeHosts(stage.file);
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(shown(lookedUpOn(loop, "dns4.test")), stage.dns4) << stage.file;
    EXPECT_EQ(shown(lookedUpOn(loop, "four.test")), stage.four) << stage.file;
    EXPECT_EQ(shown(lookedUpOn(loop, "both.test")), shown(systemResolver("both.test")));
  }
}

// Both resolvers give the same answers, by the hosts file and by DNS, in the same order.
void agreesWithGetaddrinfo() {
  const struct {
    std::string name;
    std::size_t addresses;  // 0: no answer
  } cases[] = {
      {"localhost", 2}, {"four.test", 1},   {"FOUR.test", 1},       {"six.test", 1},
      {"both.test", 2}, {"dual.test", 2},   {"dns4.test", 1},       {"dns6.test", 1},
      {"many.test", 4}, {"mapped.test", 1}, {"nothing.invalid", 0},
  };
  for (const auto& c : cases) {
    const LookupAnswer expected = systemResolver(c.name);
    const LookupAnswer got = lookedUp(c.name);
    // Only the failure texts may differ.
    EXPECT_EQ(got.has_value(), expected.has_value())
        << c.name << ": " << shown(got) << " / " << shown(expected);
    if (got && expected) {
      EXPECT_EQ(*got, *expected) << c.name;
    }
    if (c.addresses == 0) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      EXPECT_EQ(got ? got->size() : 0, c.addresses) << c.name << ": " << shown(got);
    }
  }
}

// A lookup whose caller cancels ends at once; what was asked of the server runs to its own end
// meanwhile, after which the loop has nothing left and the socket is closed.
void cancelEndsTheWaitAtOnce() {
  world->first.holdSlow();
  const std::size_t sockets = openSockets();
  const int asked = world->first.slowQueries();
  net::io_context loop(1);
  LookupCancel cancel;
  std::optional<LookupAnswer> answer;
  std::atomic<int> framesGone{0};
  net::co_spawn(loop, lookUpInto("slow.test", cancel, answer, framesGone), net::detached);
  std::thread running([&loop] { loop.run_for(20s); });
  for (int i = 0; i < 500 && world->first.slowQueries() == asked; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(world->first.slowQueries(), asked);
  const auto cancelled = std::chrono::steady_clock::now();
  net::post(loop, [&cancel] { cancel.cancel(); });
  for (int i = 0; i < 500 && framesGone == 0; ++i) std::this_thread::sleep_for(1ms);
  const auto waited = std::chrono::steady_clock::now() - cancelled;
  EXPECT_EQ(framesGone, 1);
  EXPECT_LT(waited, 200ms) << "the lookup went on after its cancel";
  world->first.releaseSlow();
  running.join();
  EXPECT_TRUE(loop.stopped()) << "the query did not end";
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(shown(*answer), "failed: the lookup was cancelled");
  EXPECT_EQ(openSockets(), sockets) << "the lookup's socket is still open";
}

// A loop that goes while lookups wait (one of them cancelled) frees them: each frame goes with
// it, none is resumed, and nothing is touched afterwards (AddressSanitizer would tell), not even
// a cancel that went before the loop.
void loopGoesWithLookupsPending() {
  world->first.holdSlow();
  const int asked = world->first.slowQueries();
  std::atomic<int> framesGone{0};
  std::optional<LookupAnswer> answers[3];
  {
    auto loop = std::make_unique<net::io_context>(1);
    LookupCancel keeps;
    LookupCancel cancelled;
    auto goesFirst = std::make_unique<LookupCancel>();
    net::co_spawn(*loop, lookUpInto("slow.test", keeps, answers[0], framesGone), net::detached);
    net::co_spawn(*loop, lookUpInto("slow.test", cancelled, answers[1], framesGone), net::detached);
    net::co_spawn(*loop, lookUpInto("slow.test", *goesFirst, answers[2], framesGone), net::detached);
    // An A and an AAAA question each.
    for (int i = 0; i < 500 && world->first.slowQueries() < asked + 6; ++i) loop->run_for(10ms);
    ASSERT_GE(world->first.slowQueries(), asked + 6);
    cancelled.cancel();
    loop->run_for(50ms);
    EXPECT_EQ(framesGone, 1);
    goesFirst.reset();
    loop.reset();
  }
  EXPECT_EQ(framesGone, 3);
  EXPECT_FALSE(answers[0].has_value()) << "a lookup was answered after its loop went";
  EXPECT_FALSE(answers[2].has_value()) << "a lookup was answered after its loop went";
  ASSERT_TRUE(answers[1].has_value());
  EXPECT_EQ(shown(*answers[1]), "failed: the lookup was cancelled");
  world->first.releaseSlow();
}

// A changed resolv.conf is read again for the next lookup (at most a second late), and a
// lookup that was waiting on the old servers still gets its answer from them.
void resolvConfChangeIsFollowed() {
  world->first.holdSlow();
  const int asked = world->first.slowQueries();
  net::io_context loop(1);
  std::atomic<int> framesGone{0};
  LookupCancel cancels[3];
  std::optional<LookupAnswer> before;
  net::co_spawn(loop, lookUpInto("moved.test", cancels[0], before, framesGone), net::detached);
  std::optional<LookupAnswer> slow;
  net::co_spawn(loop, lookUpInto("slow.test", cancels[1], slow, framesGone), net::detached);
  for (int i = 0; i < 500 && (!before || world->first.slowQueries() == asked); ++i) loop.run_for(10ms);
  ASSERT_TRUE(before.has_value());
  EXPECT_FALSE(before->has_value()) << "the first server knew the name: " << shown(*before);

  world->writeResolvConf("nameserver 127.0.0.2\noptions timeout:5 attempts:1\n");
  std::this_thread::sleep_for(1100ms);
  std::optional<LookupAnswer> after;
  net::co_spawn(loop, lookUpInto("moved.test", cancels[2], after, framesGone), net::detached);
  for (int i = 0; i < 500 && !after; ++i) loop.run_for(10ms);
  world->writeResolvConf(resolvConf);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(shown(*after), "203.0.113.16");

  EXPECT_FALSE(slow.has_value());
  world->first.releaseSlow();
  for (int i = 0; i < 500 && !slow; ++i) loop.run_for(10ms);
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(shown(*slow), "203.0.113.15") << "the lookup on the old servers was cut off";
}

// A server that never answers fails a lookup after the time limits that resolv.conf sets, read
// as the C library reads them: the first wait, doubled for each further try.
void resolvConfTimeLimitsCount() {
  world->first.holdSlow();
  const struct {
    std::string options;
    std::chrono::milliseconds expected;
  } cases[] = {
      {"timeout:1 attempts:1", 1000ms},
      {"attempts:2 timeout:1", 3000ms},
      {"timeout:0 attempts:0", 1000ms},  // the least that means anything
  };
  for (const auto& c : cases) {
    world->writeResolvConf("nameserver 127.0.0.1\noptions " + c.options + "\n");
    const auto asked = std::chrono::steady_clock::now();
    const LookupAnswer answer = lookedUp("slow.test");
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_FALSE(answer.has_value()) << c.options << ": " << shown(answer);
    EXPECT_GT(took, c.expected - 200ms) << c.options;
    EXPECT_LT(took, c.expected + 700ms) << c.options;
  }
  world->writeResolvConf(resolvConf);
  world->first.releaseSlow();
}

class InsideCase : public ::testing::Test {
 public:
  explicit InsideCase(void (*body)()) : body_(body) {}
  void SetUp() override { ASSERT_NE(world, nullptr); }
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

const bool insideRegistered = [] {
  if (!test::insideNamespace(insideMarker)) {
    return false;
  }
  world = new World;
  ::testing::AddGlobalTestEnvironment(world);
  const std::vector<std::pair<const char*, void (*)()>> cases = {
      {"AgreesWithGetaddrinfo", agreesWithGetaddrinfo},
      {"CancelEndsTheWaitAtOnce", cancelEndsTheWaitAtOnce},
      {"LoopGoesWithLookupsPending", loopGoesWithLookupsPending},
      {"ResolvConfChangeIsFollowed", resolvConfChangeIsFollowed},
      {"HostsFileChangeIsFollowed", hostsFileChangeIsFollowed},
      {"ResolvConfTimeLimitsCount", resolvConfTimeLimitsCount},
  };
  for (const auto& [name, body] : cases) {
    ::testing::RegisterTest("LookupInside", name, nullptr, nullptr, __FILE__, __LINE__,
                            [body]() -> ::testing::Test* { return new InsideCase(body); });
  }
  return true;
}();

TEST(LookUp, RunsInsideAPrivateNetworkAndMountNamespace) {
  ASSERT_FALSE(insideRegistered);
  const test::ProgramRun ran = test::runInsideNamespace(insideMarker, "LookupInside.*", 120s);
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_NE(ran.output.find("[ RUN      ] LookupInside."), std::string::npos) << ran.output;
}

}  // namespace
}  // namespace vesk

// Pages and remotes that leave at every stage of a request, end to end: each such connection
// ends, closes its sockets and frees its memory, so the proxy's descriptors and resident
// memory come back to where they were, and it still answers. Then a mixed soak over every
// route, whose descriptors and memory must not grow.
//
// The cases run inside a private network and mount namespace of their own (support/namespace.h):
// the remote of the /fetch stages listens there on a public test address, the only kind of
// address the policy lets a relay reach.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/main/transport/json_reply.h"
#include "stand_in/stand_in.h"
#include "support/namespace.h"
#include "support/proxy_process.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view insideMarker = "VESK_LIFETIME_NAMESPACE";
constexpr std::string_view remoteAddress = "203.0.113.9";
constexpr std::string_view token = "lifetime-token";
constexpr std::string_view pageOrigin = "http://localhost:5173";
// Pages per stage and way of leaving, as the proxy is asked to hold up to.
constexpr int pagesPerCell = 50;
// Connections that may still be closing when a batch is measured.
constexpr std::size_t descriptorSlack = 2;
// How far the resident size swings between two batches without any leak: the allocator
// keeps and returns memory in large pieces, by about 2.5 MiB here. A leaked connection holds
// 20 to 35 KiB, so a batch that leaks shows above it only when its connections hold more, but
// the leaks of a few batches add up past the allowance for the whole run.
constexpr std::size_t batchResidentSlackKiB = 4096;
constexpr std::size_t runResidentSlackKiB = 8192;

// --- the proxy's descriptors and memory -----------------------------------------------------

struct Level {
  std::size_t descriptors = 0;
  std::size_t residentKiB = 0;
};

Level levelOf(int pid) {
  Level level;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    ++level.descriptors;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      level.residentKiB = std::stoul(line.substr(6));
    }
  }
  return level;
}

std::string describe(const Level& level) {
  return std::to_string(level.descriptors) + " descriptors, " + std::to_string(level.residentKiB) + " KiB";
}

// --- the remote ---------------------------------------------------------------------------------

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads into `text` until `done` says so; false when the peer ended first or `limit` passed.
bool readUntil(int fd, std::string& text, const std::function<bool()>& done,
               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[65536];
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, 50) <= 0) continue;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

// Leaves with a reset (SO_LINGER of 0, then close) or a plain close.
void leave(int fd, bool reset) {
  if (reset) {
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::close(fd);
}

// A remote that behaves as each request's path says: "/ok" reads the whole body and answers;
// "/silent" never answers; "/partial" sends its head and a first piece, then falls silent;
// "/flood" sends a long body as fast as it is taken; "/leave/WHEN/HOW" leaves with a close
// or a reset ("close", "reset") before replying ("nothing"), while the request body still
// comes ("body"), inside its head ("head") or inside its body ("reply"). Every reply closes
// its connection, so that no connection waits in the relay's pool between measurements.
class Remote {
 public:
  Remote() = default;
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;
  ~Remote() { stop(); }

  bool listen(std::string_view address) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    if (::inet_pton(AF_INET, std::string(address).c_str(), &where.sin_addr) != 1) return false;
    socklen_t length = sizeof where;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(listenFd_, 256) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
      return false;
    }
    port_ = ntohs(where.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
  }

  [[nodiscard]] unsigned short port() const { return port_; }
  // Request heads read so far.
  [[nodiscard]] std::size_t heads() const { return heads_; }
  // Connections that the remote left on purpose so far.
  [[nodiscard]] std::size_t left() const { return left_; }

  void stop() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    {
      const std::lock_guard guard(lock_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (int i = 0; i < 1000 && active_ > 0; ++i) std::this_thread::sleep_for(10ms);
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd watch{listenFd_, POLLIN, 0};
      if (::poll(&watch, 1, 100) <= 0) continue;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        const std::lock_guard guard(lock_);
        open_.push_back(fd);
      }
      ++active_;
      std::thread([this, fd] {
        const bool closed = serve(fd);
        {
          const std::lock_guard guard(lock_);
          std::erase(open_, fd);
        }
        if (!closed) ::close(fd);
        --active_;
      }).detach();
    }
  }

  // Waits (bounded) until the proxy closes the connection, dropping what it sends.
  static void drainToClose(int fd) {
    std::string ignored;
    readUntil(
        fd, ignored,
        [&] {
          ignored.clear();
          return false;
        },
        30s);
  }

  // Serves one connection; true when it closed the descriptor itself.
  bool serve(int fd) {
    std::string text;
    if (!readUntil(
            fd, text, [&] { return text.find("\r\n\r\n") != std::string::npos; }, 30s)) {
      return false;
    }
    ++heads_;
    const std::size_t headEnd = text.find("\r\n\r\n") + 4;
    const std::string head = text.substr(0, headEnd);
    const std::string path =
        head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    std::string body = text.substr(headEnd);
    if (path == "/ok") {
      const bool chunked = head.find("Transfer-Encoding: chunked") != std::string::npos;
      std::size_t length = 0;
      if (const std::size_t at = head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(head.substr(at + 16));
      }
      const bool whole = readUntil(
          fd, body, [&] { return chunked ? body.ends_with("0\r\n\r\n") : body.size() >= length; }, 30s);
      if (whole) {
        sendAll(fd,
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: "
                "close\r\n\r\nok");
      }
      return false;
    }
    if (path == "/silent") {
      drainToClose(fd);
      return false;
    }
    if (path == "/partial") {
      sendAll(
          fd,
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
      drainToClose(fd);
      return false;
    }
    if (path == "/flood") {
      constexpr std::size_t total = std::size_t{256} * 1024 * 1024;
      if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(total) + "\r\nConnection: close\r\n\r\n")) {
        return false;
      }
      const std::string piece(std::size_t{64} * 1024, 'f');
      for (std::size_t sent = 0; sent < total && !stopping_; sent += piece.size()) {
        if (!sendAll(fd, piece)) break;
      }
      return false;
    }
    if (path.starts_with("/leave/")) {
      const std::string rest = path.substr(7);
      const std::string when = rest.substr(0, rest.find('/'));
      const bool reset = rest.ends_with("/reset");
      if (when == "head") {
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Ty");
      } else if (when == "reply") {
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\nfirst");
      }
      std::this_thread::sleep_for(10ms);  // the proxy is in its read (or its sending)
      leave(fd, reset);
      ++left_;
      return true;
    }
    sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  }

  int listenFd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> heads_{0};
  std::atomic<std::size_t> left_{0};
  std::atomic<int> active_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> open_;
};

// --- the namespace's world ----------------------------------------------------------------------

class World : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string problem = freshNamespaceProblem();
    ASSERT_EQ(problem, "");
    ASSERT_EQ(bringUpLoopback({std::string(remoteAddress)}), "");
    ASSERT_TRUE(remote.listen(remoteAddress));
    test::Environment variables = standInVariables("version", scratch.file("runs"));
    // Freed memory goes back to use at once, as without the sanitizer, so that the resident
    // size tells a leak from memory held in quarantine.
    const char* asan = std::getenv("ASAN_OPTIONS");
    variables["ASAN_OPTIONS"] = std::string(asan == nullptr ? "" : asan) +
                                ":quarantine_size_mb=0:allocator_release_to_os_interval_ms=100";
    test::Environment environment = cleanEnvironment(variables);
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                             "ALL_PROXY", "all_proxy"}) {
      environment.erase(name);
    }
    proxy =
        std::make_unique<ProxyProcess>(std::vector<std::string>{"--token", std::string(token)}, environment);
    ASSERT_TRUE(proxy->ready()) << proxy->err();
  }

  void TearDown() override {
    proxy.reset();
    remote.stop();
  }

  ScratchDir scratch;
  Remote remote;
  std::unique_ptr<ProxyProcess> proxy;
};

World* world = nullptr;

// --- the pages ------------------------------------------------------------------------------------

Headers pageHeaders() {
  return {{"Origin", std::string(pageOrigin)}, {"X-Vesk-Token", std::string(token)}};
}

// A request head (no body) with the page's headers and `extra` lines.
std::string headText(std::string_view method, std::string_view target, const Headers& extra) {
  Headers headers = pageHeaders();
  headers.insert(headers.end(), extra.begin(), extra.end());
  return requestText(method, target, headers);
}

std::string fetchTarget(std::string_view path) {
  std::string url =
      "http%3A%2F%2F" + std::string(remoteAddress) + "%3A" + std::to_string(world->remote.port());
  for (const char c : path) {
    url += c == '/' ? std::string("%2F") : std::string(1, c);
  }
  return "/fetch?url=" + url;
}

std::string aiBody(const std::vector<std::string>& steps) {
  return jsonText({{"prompt", standInScript(steps)}});
}

// What a page does until the moment it leaves; a failure names what never happened.
using Play = std::function<::testing::AssertionResult(Connection& page, bool reset)>;

::testing::AssertionResult sent(Connection& page, std::string_view bytes) {
  return page.sendRaw(bytes) ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "send failed";
}

// Reads until the page has received `needle`.
::testing::AssertionResult received(Connection& page, std::string_view needle) {
  std::string text;
  if (readUntil(
          page.fd(), text, [&] { return text.find(needle) != std::string::npos; }, 20s)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "never received \"" << needle << "\", only: " << text.substr(0, 200);
}

// Waits until bytes pile up unread at the page: the proxy is then held in its writes.
::testing::AssertionResult heldInWrites(Connection& page) {
  for (int i = 0; i < 2000; ++i) {
    int unread = 0;
    if (::ioctl(page.fd(), FIONREAD, &unread) == 0 && unread >= 64 * 1024) {
      std::this_thread::sleep_for(50ms);
      return ::testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(10ms);
  }
  return ::testing::AssertionFailure() << "the reply never filled the page's buffer";
}

// Waits until the remote has read one more request head than `before`.
::testing::AssertionResult remoteGotHead(std::size_t before) {
  for (int i = 0; i < 2000 && world->remote.heads() <= before; ++i) std::this_thread::sleep_for(10ms);
  if (world->remote.heads() > before) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the remote never got the request";
}

// The page stays for the proxy's reply after the remote left.
::testing::AssertionResult answeredAfterRemoteLeft(Connection& page, unsigned status) {
  const auto reply = page.readReply();
  if (reply && reply->status == status) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "expected a reply of status " << status << ", got "
         << (reply ? std::to_string(reply->status) + ": " + reply->body : "none");
}

struct Stage {
  std::string name;
  Play play;
  bool remoteLeaves = false;  // the remote leaves (as the case says); the page stays for its reply
};

std::vector<Stage> stages() {
  const auto halfBody = [](std::string_view target, const std::string& body, bool chunked) {
    return [target = std::string(target), body, chunked](Connection& page, bool) {
      const std::string head =
          chunked ? headText("POST", target, {{"Transfer-Encoding", "chunked"}})
                  : headText("POST", target, {{"Content-Length", std::to_string(body.size())}});
      const std::string half = body.substr(0, body.size() / 2);
      std::ostringstream size;
      size << std::hex << body.size();
      if (!page.sendRaw(head)) return ::testing::AssertionFailure() << "send failed";
      std::this_thread::sleep_for(5ms);
      const auto result = sent(page, chunked ? size.str() + "\r\n" + half : half);
      std::this_thread::sleep_for(20ms);  // the proxy is in its read of the body
      return result;
    };
  };
  const auto waitForContinue = [](std::string target, bool toRemote) {
    return [target = std::move(target), toRemote](Connection& page, bool) {
      const std::size_t before = world->remote.heads();
      auto result =
          sent(page, headText("POST", target, {{"Content-Length", "100"}, {"Expect", "100-continue"}}));
      if (result) result = received(page, "HTTP/1.1 100 Continue\r\n\r\n");
      if (result && toRemote) result = remoteGotHead(before);
      return result;
    };
  };
  const auto toRemote = [](std::string path, std::function<::testing::AssertionResult(Connection&)> then,
                           const Headers& extra = {}) {
    return [path = std::move(path), then = std::move(then), extra](Connection& page, bool) {
      const std::size_t before = world->remote.heads();
      auto result = sent(page, headText("GET", fetchTarget(path), extra));
      if (result) result = remoteGotHead(before);
      if (result) result = then(page);
      return result;
    };
  };
  const auto remoteLeaves = [](std::string when) {
    return [when = std::move(when)](Connection& page, bool reset) {
      const std::string path = "/leave/" + when + (reset ? "/reset" : "/close");
      const std::size_t left = world->remote.left();
      if (when != "body") {
        auto result = sent(page, headText("GET", fetchTarget(path), {}));
        if (!result) return result;
        if (when != "reply") return answeredAfterRemoteLeft(page, 502);
        // The remote announced 1000 bytes and sent 5: the page gets that head, those bytes,
        // and then the end of its connection, as from the remote itself.
        const std::string wire = page.readToClose();
        if (wire.starts_with("HTTP/1.1 200 ") &&
            wire.find("\r\nContent-Length: 1000\r\n") != std::string::npos &&
            wire.ends_with("\r\n\r\nfirst")) {
          return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "expected 200 cut short after \"first\", got: " << wire;
      }
      // The page sends its body in two pieces, the second once the remote is gone.
      auto result = sent(
          page, headText("POST", fetchTarget(path), {{"Transfer-Encoding", "chunked"}}) + "5\r\nfirst\r\n");
      if (!result) return result;
      for (int i = 0; i < 2000 && world->remote.left() <= left; ++i) std::this_thread::sleep_for(5ms);
      if (world->remote.left() <= left) return ::testing::AssertionFailure() << "the remote never left";
      std::this_thread::sleep_for(10ms);
      page.sendRaw("4\r\nmore\r\n0\r\n\r\n");  // may fail: the proxy may have answered and closed
      return answeredAfterRemoteLeft(page, 502);
    };
  };
  const auto nothingMore = [](Connection&) { return ::testing::AssertionSuccess(); };
  const std::string aiPrompt = aiBody({R"(out {"type":"system"}\n)"});
  const std::string floodFile = world->scratch.file("flood");
  return {
      {"inside the head",
       [](Connection& page, bool) {
         auto result = sent(page, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrig");
         std::this_thread::sleep_for(20ms);
         return result;
       }},
      {"between requests",
       [](Connection& page, bool) {
         auto result = sent(page, requestText("GET", "/health", pageHeaders()));
         if (result) result = received(page, "\"ok\":true");
         return result;
       }},
      {"ai body by length, half-way", halfBody("/ai", aiPrompt, false)},
      {"ai body inside a chunk", halfBody("/ai", aiPrompt, true)},
      {"ai body never sent after 100 Continue", waitForContinue("/ai", false)},
      {"ai while the tool runs",
       [](Connection& page, bool) {
         const std::string body = aiBody({R"(out {"type":"system"}\n)", "sleep 60000"});
         auto result = sent(page, requestText("POST", "/ai", pageHeaders(), body));
         if (result) result = received(page, R"({"type":"system"})");
         return result;
       }},
      {"ai while its reply is written",
       [floodFile](Connection& page, bool) {
         const std::string body = aiBody({"flood 1073741824 " + floodFile});
         auto result = sent(page, requestText("POST", "/ai", pageHeaders(), body));
         if (result) result = heldInWrites(page);
         return result;
       }},
      {"body left unread, drained after the reply",
       [](Connection& page, bool) {
         auto result = sent(page, requestText("POST", "/health", {{"Content-Length", "100000"}}) + "unread");
         if (result) result = received(page, "\"ok\":true");
         return result;
       }},
      {"finished gently after the reply",
       [](Connection& page, bool) {
         auto result = sent(page, requestText("GET", "/health", {{"Connection", "close"}}));
         std::string text;
         readUntil(
             page.fd(), text, [] { return false; }, 20s);  // until the proxy shuts its side
         if (result && text.find("\"ok\":true") == std::string::npos) {
           result = ::testing::AssertionFailure() << "no reply before the proxy's close: " << text;
         }
         return result;
       }},
      {"fetch POST by length, half-way",
       [halfBody](Connection& page, bool reset) {
         const std::size_t before = world->remote.heads();
         auto result = halfBody(fetchTarget("/silent"), std::string(1000, 'b'), false)(page, reset);
         return result ? remoteGotHead(before) : result;
       }},
      {"fetch POST inside a chunk",
       [halfBody](Connection& page, bool reset) {
         const std::size_t before = world->remote.heads();
         auto result = halfBody(fetchTarget("/silent"), std::string(1000, 'b'), true)(page, reset);
         return result ? remoteGotHead(before) : result;
       }},
      {"fetch POST body never sent after 100 Continue", waitForContinue(fetchTarget("/silent"), true)},
      {"fetch while the remote is silent", toRemote("/silent", nothingMore)},
      {"fetch with a body it never reads", toRemote("/silent", nothingMore, {{"Content-Length", "100"}})},
      {"fetch while the body is relayed",
       toRemote("/partial", [](Connection& page) { return received(page, "first"); })},
      {"fetch while its reply is written", toRemote("/flood", heldInWrites)},
      {"remote leaves before replying", remoteLeaves("nothing"), true},
      {"remote leaves while the POST body is sent", remoteLeaves("body"), true},
      {"remote leaves inside its head", remoteLeaves("head"), true},
      {"remote leaves inside its body", remoteLeaves("reply"), true},
  };
}

// One page that plays `stage` and leaves (or, when the remote leaves, closes after its reply).
::testing::AssertionResult runPage(const Stage& stage, bool reset) {
  Connection page(world->proxy->port());
  if (!page.connected()) return ::testing::AssertionFailure() << "cannot connect";
  auto result = stage.play(page, reset);
  if (!stage.remoteLeaves && reset) {
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(page.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  return result;  // the page leaves here
}

// `count` pages of `stage`, five at a time; the first failure, if any.
::testing::AssertionResult runPages(const Stage& stage, bool reset, int count) {
  constexpr int together = 5;
  std::mutex lock;
  ::testing::AssertionResult first = ::testing::AssertionSuccess();
  std::vector<std::thread> pages;
  pages.reserve(together);
  for (int lane = 0; lane < together; ++lane) {
    pages.emplace_back([&, lane] {
      for (int i = lane; i < count; i += together) {
        ::testing::AssertionResult result = runPage(stage, reset);
        const std::lock_guard guard(lock);
        if (!result && first) first = result << " (page " << i << ")";
      }
    });
  }
  for (std::thread& page : pages) page.join();
  return first;
}

// Waits (bounded) until the proxy holds no more descriptors than `baseline`; its level then.
Level settled(const Level& baseline) {
  const int pid = world->proxy->pid();
  for (int i = 0; i < 400 && levelOf(pid).descriptors > baseline.descriptors; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  return levelOf(pid);
}

bool answersHealth() {
  const auto reply = httpRequest(world->proxy->port(), "GET", "/health");
  return reply && reply->status == 200;
}

// Every stage, left with a close and with a reset, 50 pages each: after each batch the
// proxy's descriptors and resident memory are back where they were before it.
void everyStage() {
  const std::vector<Stage> all = stages();
  // Each stage once first, so that what the allocator and the loops keep for good (pools,
  // thread caches, the tool's first start) is in place before anything is measured.
  for (const Stage& stage : all) {
    for (const bool reset : {false, true}) {
      ASSERT_TRUE(runPages(stage, reset, 5)) << stage.name << " (warm-up)";
    }
  }
  const int pid = world->proxy->pid();
  const Level first = settled(levelOf(pid));
  Level baseline = first;
  for (const Stage& stage : all) {
    for (const bool reset : {false, true}) {
      const std::string cell = stage.name + (reset ? ", reset" : ", close");
      const Level before = settled(baseline);
      const auto started = std::chrono::steady_clock::now();
      ASSERT_TRUE(runPages(stage, reset, pagesPerCell)) << cell;
      const Level after = settled(before);
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      std::cout << "  " << cell << ": " << describe(before) << " before, " << describe(after) << " after, "
                << took.count() << " ms\n";
      EXPECT_LE(after.descriptors, before.descriptors + descriptorSlack)
          << cell << ": " << describe(before) << " before, " << describe(after) << " after";
      EXPECT_LE(after.residentKiB, before.residentKiB + batchResidentSlackKiB)
          << cell << ": " << describe(before) << " before, " << describe(after) << " after";
      EXPECT_TRUE(answersHealth()) << cell;
      baseline = before;
    }
  }
  const Level last = settled(first);
  EXPECT_LE(last.descriptors, first.descriptors + descriptorSlack)
      << describe(first) << " before the first batch, " << describe(last) << " after the last";
  EXPECT_LE(last.residentKiB, first.residentKiB + runResidentSlackKiB)
      << describe(first) << " before the first batch, " << describe(last) << " after the last";
}

// The soak's length in seconds from the variable `name`, else `fallback`.
std::chrono::seconds secondsFrom(const char* name, long fallback) {
  const char* text = std::getenv(name);
  const long value = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
  return std::chrono::seconds(value > 0 ? value : fallback);
}

std::chrono::seconds soakLength() {
  return secondsFrom("VESK_SOAK_SECONDS", 24);
}

// Waits (bounded) until the proxy's descriptor count has stayed the same for a second: the
// connections of a paused load have ended.
Level quiescent() {
  const int pid = world->proxy->pid();
  Level last = levelOf(pid);
  int steady = 0;
  for (int i = 0; i < 200 && steady < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    const Level now = levelOf(pid);
    steady = now.descriptors == last.descriptors ? steady + 1 : 0;
    last = now;
  }
  return last;
}

// Requests that run to their end, beside the pages that leave.
std::vector<std::pair<std::string, std::function<::testing::AssertionResult()>>> completeRequests() {
  const auto expect = [](std::optional<HttpReply> reply, unsigned status, std::string_view body) {
    if (reply && reply->status == status && reply->body.find(body) != std::string::npos) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << (reply ? std::to_string(reply->status) + " " + reply->body : "no reply");
  };
  const unsigned short port = world->proxy->port();
  return {
      {"health", [=] { return expect(httpRequest(port, "GET", "/health"), 200, "\"ok\":true"); }},
      {"fetch GET",
       [=] { return expect(httpRequest(port, "GET", fetchTarget("/ok"), pageHeaders()), 200, "ok"); }},
      {"fetch POST",
       [=] {
         return expect(httpRequest(port, "POST", fetchTarget("/ok"), pageHeaders(), "posted"), 200, "ok");
       }},
      {"fetch POST chunked",
       [=] {
         Connection page(port);
         if (!page.sendRaw(headText("POST", fetchTarget("/ok"), {{"Transfer-Encoding", "chunked"}}) +
                           "6\r\nposted\r\n0\r\n\r\n")) {
           return ::testing::AssertionFailure() << "send failed";
         }
         return expect(page.readReply(), 200, "ok");
       }},
      {"ai",
       [=] {
         const std::string body =
             aiBody({R"(out {"type":"result","session_id":"soak","total_cost_usd":0.01}\n)"});
         return expect(httpRequest(port, "POST", "/ai", pageHeaders(), body), 200, R"("type":"result")");
       }},
  };
}

// Four clients over every route, each going through the complete requests and every stage
// left with a close and with a reset, in turn, for the soak's length (VESK_SOAK_SECONDS, by
// hand 600). The proxy's descriptors and resident memory are sampled every interval
// (VESK_SOAK_INTERVAL seconds: 60 for runs of five minutes and more, else 4). After a warm-up
// the load pauses for a level to compare with, and at the end the proxy must be back at it.
void mixedSoak() {
  const std::chrono::seconds length = soakLength();
  const std::chrono::seconds interval = secondsFrom("VESK_SOAK_INTERVAL", length >= 300s ? 60 : 4);
  const std::chrono::seconds warmUp = std::min<std::chrono::seconds>(length / 4, 60s);
  using Action = std::pair<std::string, std::function<::testing::AssertionResult()>>;
  std::vector<Action> actions = completeRequests();
  for (const Stage& stage : stages()) {
    for (const bool reset : {false, true}) {
      actions.emplace_back(stage.name + (reset ? ", reset" : ", close"),
                           [stage, reset] { return runPage(stage, reset); });
    }
  }
  std::atomic<bool> paused{false};
  std::atomic<bool> over{false};
  std::atomic<int> busy{0};
  std::atomic<std::size_t> done{0};
  std::mutex failuresLock;
  std::vector<std::string> failures;
  constexpr std::size_t clientCount = 4;
  std::vector<std::thread> clients;
  clients.reserve(clientCount);
  for (std::size_t client = 0; client < clientCount; ++client) {
    clients.emplace_back([&, client] {
      // Each client starts at another place in the list, so that all four mix.
      for (std::size_t next = client * actions.size() / clientCount; !over; ++next) {
        if (paused) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        ++busy;
        const Action& action = actions[next % actions.size()];
        const ::testing::AssertionResult result = action.second();
        --busy;
        ++done;
        if (!result) {
          const std::lock_guard guard(failuresLock);
          failures.push_back(action.first + ": " + result.message());
        }
      }
    });
  }
  const int pid = world->proxy->pid();
  const auto begin = std::chrono::steady_clock::now();
  const auto report = [&](std::string_view what, const Level& level) {
    const auto at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
    std::cout << "soak " << what << " at " << at.count() << " s: " << describe(level) << ", " << done
              << " requests\n"
              << std::flush;
  };
  std::this_thread::sleep_for(warmUp);
  paused = true;
  for (int i = 0; i < 3000 && busy > 0; ++i) std::this_thread::sleep_for(10ms);
  const Level start = quiescent();
  report("start", start);
  paused = false;
  auto nextSample = std::chrono::steady_clock::now() + interval;
  const auto end = std::chrono::steady_clock::now() + length - warmUp;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_until(std::min(nextSample, end));
    if (std::chrono::steady_clock::now() >= nextSample) {
      report("sample", levelOf(pid));
      nextSample += interval;
    }
  }
  over = true;
  for (std::thread& client : clients) client.join();
  const Level last = quiescent();
  report("end", last);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  EXPECT_LE(last.descriptors, start.descriptors + descriptorSlack)
      << describe(start) << " at the start, " << describe(last) << " at the end";
  EXPECT_LE(last.residentKiB, start.residentKiB + runResidentSlackKiB)
      << describe(start) << " at the start, " << describe(last) << " at the end";
  EXPECT_TRUE(answersHealth());
}

// Each inside case as a test of the suite "LifetimeInside"; registered only inside.
class InsideCase : public ::testing::Test {
 public:
  explicit InsideCase(void (*body)()) : body_(body) {}
  void SetUp() override { ASSERT_TRUE(world != nullptr && world->proxy && world->proxy->ready()); }
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

const bool insideRegistered = [] {
  if (!insideNamespace(insideMarker)) {
    return false;
  }
  world = new World;
  ::testing::AddGlobalTestEnvironment(world);
  const std::vector<std::pair<const char*, void (*)()>> cases = {
      {"EveryStageFreesItsConnection", everyStage},
      {"MixedSoak", mixedSoak},
  };
  for (const auto& [name, body] : cases) {
    ::testing::RegisterTest("LifetimeInside", name, nullptr, nullptr, __FILE__, __LINE__,
                            [body]() -> ::testing::Test* { return new InsideCase(body); });
  }
  return true;
}();

TEST(LifetimeEndToEnd, PagesAndRemotesThatLeaveAtEveryStageFreeTheirConnections) {
  ASSERT_FALSE(insideRegistered);
  const ProgramRun ran = runInsideNamespace(insideMarker, "LifetimeInside.EveryStage*", 280s);
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_NE(ran.output.find("[ RUN      ] LifetimeInside."), std::string::npos) << ran.output;
}

// The soak in a namespace of its own, for its length and some time to set up and settle.
TEST(LifetimeEndToEnd, MixedSoakOverEveryRouteHoldsSteady) {
  ASSERT_FALSE(insideRegistered);
  const ProgramRun ran = runInsideNamespace(insideMarker, "LifetimeInside.MixedSoak", soakLength() + 120s);
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_NE(ran.output.find("[ RUN      ] LifetimeInside."), std::string::npos) << ran.output;
  // The samples, for a run by hand.
  std::istringstream lines(ran.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("soak ")) std::cout << line << "\n";
  }
}

}  // namespace
}  // namespace vesk::test

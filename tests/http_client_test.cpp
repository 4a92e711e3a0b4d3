// The outgoing client against small servers of the test's own on 127.0.0.1, driven from a
// loop of the test's own: framing, connection reuse and its one retry, the addresses it may
// use, bodies both ways and their backpressure, an answer that comes while the body still
// goes out, cancelling, proxies. And the choice of proxy from the environment.
#include "proxy/main/client/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <ios>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/x509.h>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/main/client/connection_pool.h"
#include "proxy/main/transport/loops.h"
#include "support/proxy_process.h"
#include "support/uninterrupted.h"

namespace vesk {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using test::pollFor;
using test::uninterrupted;
using Result = std::expected<void, ClientError>;

constexpr std::size_t pieceSize = 64UL * 1024UL;

// --- the test's own servers ----------------------------------------------------------------

// One request as a server received it.
struct Seen {
  std::size_t connection = 0;    // which accepted connection, counted from 0
  std::size_t onConnection = 0;  // which request on that connection, counted from 0
  std::string head;              // the request line and header block, exactly as sent
  std::string body;              // without its chunk framing
  std::string method;
  std::string target;

  // The first value of a header, names compared without regard to case; none when absent.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const std::size_t end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end - at - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos && colon == name.size() &&
          std::equal(name.begin(), name.end(), line.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return line.substr(std::min(line.size(), line.find_first_not_of(' ', colon + 1)));
      }
      at = end;
    }
    return std::nullopt;
  }
};

// The server's side of one connection, for the handlers.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent =
          uninterrupted([&] { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  // The connection closes once the handler returns (a FIN: the request was read whole).
  void hangUp() { hungUp_ = true; }
  [[nodiscard]] bool hungUp() const { return hungUp_; }
  // Waits (up to 5 seconds) until the client has taken all that was written: a close with
  // unread input resets the connection, and a reset drops what was not sent yet.
  void flush() {
    int unsent = 1;
    for (int round = 0; round < 500 && ::ioctl(fd_, SIOCOUTQ, &unsent) == 0 && unsent > 0; ++round) {
      std::this_thread::sleep_for(10ms);
    }
  }
  // The connection closes once the handler returns, with a reset.
  void reset() {
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    hungUp_ = true;
  }
  // Reads and drops what the client sends until it closes (true), or until nothing came for
  // `quiet`, or 20 seconds in all (false); `bytes` counts what was dropped.
  bool drain(std::size_t& bytes, std::chrono::milliseconds quiet = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd watch{fd_, POLLIN, 0};
      if (::poll(&watch, 1, static_cast<int>(quiet.count())) <= 0) return false;
      char scratch[65536];
      const ssize_t got = ::recv(fd_, scratch, sizeof scratch, 0);
      if (got <= 0) return true;
      bytes += static_cast<std::size_t>(got);
    }
    return false;
  }
  // True once the client closed the connection, within `limit`.
  bool waitClosed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd watch{fd_, POLLIN | POLLRDHUP, 0};
      if (pollFor(&watch, 1, 50) > 0) {
        char scratch[4096];
        if (uninterrupted([&] { return ::recv(fd_, scratch, sizeof scratch, 0); }) <= 0) return true;
      }
    }
    return false;
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
  bool hungUp_ = false;
};

// Reads from `fd` until `pending` holds `count` bytes; false at the end of the connection.
bool fill(int fd, std::string& pending, std::size_t count) {
  while (pending.size() < count) {
    char chunk[16384];
    const ssize_t got = uninterrupted([&] { return ::recv(fd, chunk, sizeof chunk, 0); });
    if (got <= 0) return false;
    pending.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

// Reads from `fd` until `pending` holds `marker`; where it begins, or none.
std::optional<std::size_t> fillTo(int fd, std::string& pending, std::string_view marker) {
  while (pending.find(marker) == std::string::npos) {
    if (!fill(fd, pending, pending.size() + 1)) return std::nullopt;
  }
  return pending.find(marker);
}

// A request's head read by hand (not with the library under test). None at the end of the
// connection.
std::optional<Seen> readHead(int fd, std::string& pending) {
  const auto headEnd = fillTo(fd, pending, "\r\n\r\n");
  if (!headEnd) return std::nullopt;
  Seen seen;
  seen.head = pending.substr(0, *headEnd + 4);
  pending.erase(0, *headEnd + 4);
  const std::size_t blank = seen.head.find(' ');
  seen.method = seen.head.substr(0, blank);
  seen.target = seen.head.substr(blank + 1, seen.head.find(' ', blank + 1) - blank - 1);
  return seen;
}

// The body after `seen`'s head, framed by Content-Length or chunked; false at the end of the
// connection.
bool readBody(int fd, std::string& pending, Seen& seen) {
  if (seen.header("Transfer-Encoding") == "chunked") {
    while (true) {
      const auto lineEnd = fillTo(fd, pending, "\r\n");
      if (!lineEnd) return false;
      const std::size_t size = std::stoul(pending.substr(0, *lineEnd), nullptr, 16);
      pending.erase(0, *lineEnd + 2);
      if (!fill(fd, pending, size + 2)) return false;
      seen.body.append(pending, 0, size);
      pending.erase(0, size + 2);
      if (size == 0) return true;
    }
  }
  if (const auto length = seen.header("Content-Length")) {
    const std::size_t size = std::stoul(*length);
    if (!fill(fd, pending, size)) return false;
    seen.body = pending.substr(0, size);
    pending.erase(0, size);
  }
  return true;
}

// A thread-per-connection server on 127.0.0.1 that records every request and lets its
// handler answer by hand.
class Remote {
 public:
  using Handler = std::function<void(const Seen&, Peer&)>;
  // Sees a request's head before its body is read, with the bytes read past it; true when it
  // answered the request itself, without reading its body as the handler would.
  using EarlyHandler = std::function<bool(const Seen&, Peer&, std::string& pending)>;

  explicit Remote(Handler handler, EarlyHandler early = {})
      : handler_(std::move(handler)), early_(std::move(early)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0) {
      ADD_FAILURE() << "the test server cannot listen";
      return;
    }
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  ~Remote() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    {
      const std::lock_guard guard(lock_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& connection : connections_) connection.join();
    ::close(listenFd_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::vector<Seen> seen() const {
    const std::lock_guard guard(lock_);
    return seen_;
  }
  [[nodiscard]] std::size_t connections() const {
    const std::lock_guard guard(lock_);
    return accepted_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd watch{listenFd_, POLLIN, 0};
      if (pollFor(&watch, 1, 50) <= 0) continue;
      const int fd = uninterrupted([&] { return ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC); });
      if (fd < 0) continue;
      const std::lock_guard guard(lock_);
      open_.insert(fd);
      connections_.emplace_back([this, fd, index = accepted_++] { serve(fd, index); });
    }
  }

  void serve(int fd, std::size_t index) {
    std::string pending;
    Peer peer(fd);
    for (std::size_t count = 0; !stopping_ && !peer.hungUp(); ++count) {
      auto seen = readHead(fd, pending);
      if (!seen) break;
      seen->connection = index;
      seen->onConnection = count;
      if (early_ && early_(*seen, peer, pending)) {
        const std::lock_guard guard(lock_);
        seen_.push_back(*seen);
        continue;
      }
      if (!readBody(fd, pending, *seen)) break;
      {
        const std::lock_guard guard(lock_);
        seen_.push_back(*seen);
      }
      handler_(*seen, peer);
    }
    {
      const std::lock_guard guard(lock_);
      open_.erase(fd);
    }
    ::close(fd);
  }

  Handler handler_;
  EarlyHandler early_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  mutable std::mutex lock_;
  std::set<int> open_;
  std::vector<Seen> seen_;
  std::size_t accepted_ = 0;
};

Remote::Handler answering(std::string reply) {
  return [reply = std::move(reply)](const Seen&, Peer& peer) { peer.write(reply); };
}

const std::string okReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// --- the client's side -----------------------------------------------------------------------

// Records what the client hands over; sends `upload` as the request body.
class Hooks final : public TransferHooks {
 public:
  std::deque<std::string> upload;
  std::size_t smallestRoom = SIZE_MAX;  // the smallest piece the client asked the body for
  int heads = 0;
  ReplyHead head;
  std::string body;
  std::size_t received = 0;
  bool keepBody = true;
  std::function<Task<void>()> beforePiece;  // runs before each body piece is taken
  std::size_t generated = 0;                // body bytes made up as they are asked for, after `upload`
  std::size_t handedOut = 0;                // of those, how many the client took
  std::optional<std::size_t> stallAt;       // where the made-up body waits (10 s) before it goes on
  bool withdrawn = false;                   // the client ended that wait
  std::atomic<bool> stalled{false};         // the wait has begun (read by a remote's thread)

  Task<std::expected<std::size_t, std::error_code>> readBody(std::span<char> into) override {
    smallestRoom = std::min(smallestRoom, into.size());
    if (upload.empty() && handedOut < generated) {
      if (stallAt && handedOut >= *stallAt) {
        stallAt.reset();
        stalled = true;
        net::steady_timer stall(co_await net::this_coro::executor, 10s);
        const auto [ec] = co_await stall.async_wait(net::as_tuple(net::use_awaitable));
        withdrawn = ec == net::error::operation_aborted;
        if (withdrawn) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
      }
      const std::size_t count = std::min(into.size(), generated - handedOut);
      std::fill_n(into.data(), count, 'u');
      handedOut += count;
      co_return count;
    }
    if (upload.empty()) co_return 0;
    std::string& next = upload.front();
    const std::size_t count = std::min(next.size(), into.size());
    std::copy_n(next.data(), count, into.data());
    next.erase(0, count);
    if (next.empty()) upload.pop_front();
    co_return count;
  }
  Task<bool> onHead(const ReplyHead& given) override {
    ++heads;
    head = given;
    co_return true;
  }
  Task<bool> onBody(std::string_view piece) override {
    if (beforePiece) co_await beforePiece();
    received += piece.size();
    if (keepBody) body.append(piece);
    co_return true;
  }
  // Takes a body that the client offers in the socket by reading it there, as a caller that
  // splices it would, when `takeFromSocket`; the lengths offered are kept.
  bool takeFromSocket = false;
  std::vector<std::uint64_t> offered;
  Task<std::optional<SocketBody>> onBodyInSocket(net::ip::tcp::socket& socket,
                                                 std::uint64_t length) override {
    offered.push_back(length);
    if (!takeFromSocket) co_return std::nullopt;
    std::string rest(static_cast<std::size_t>(length), '\0');
    const auto [ec, got] =
        co_await net::async_read(socket, net::buffer(rest), net::as_tuple(net::use_awaitable));
    static_cast<void>(ec);
    received += got;
    body.append(rest, 0, got);
    co_return SocketBody{.moved = got, .callerFailed = false};
  }
};

OutgoingRequest requestTo(std::uint16_t port, std::string method = "GET", std::string target = "/") {
  OutgoingRequest request;
  request.method = std::move(method);
  request.host = "remote.invalid";  // never looked up: a lookup would fail
  request.port = port;
  request.addresses = {"127.0.0.1"};
  request.resolved = true;
  request.target = std::move(target);
  request.hostHeader = "remote.invalid:" + std::to_string(port);
  return request;
}

// Success, or the cause of the failure.
::testing::AssertionResult succeeded(const std::optional<Result>& sent) {
  if (!sent) return ::testing::AssertionFailure() << "the request did not end";
  if (!*sent) return ::testing::AssertionFailure() << (*sent).error().cause;
  return ::testing::AssertionSuccess();
}

Task<void> pause(std::chrono::milliseconds length) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(length);
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override { initHttpClient(ProxySettings{}); }
  void TearDown() override { initHttpClient(ProxySettings{}); }

  // Starts one request on the test's loop; its outcome lands in the returned slot.
  std::shared_ptr<std::optional<Result>> start(OutgoingRequest request, Hooks& hooks, ClientCancel& cancel) {
    auto outcome = std::make_shared<std::optional<Result>>();
    net::co_spawn(
        loop_,
        [request = std::move(request), &hooks, &cancel]() -> Task<Result> {
          co_return co_await sendRequest(request, hooks, cancel);
        },
        [this, outcome](const std::exception_ptr&, Result result) {
          *outcome = std::move(result);
          loop_.stop();
        });
    return outcome;
  }

  // Runs the loop until the request started last has ended, for at most 30 seconds.
  void run() {
    loop_.restart();
    loop_.run_for(30s);
  }

  // One request, run to its end; none when it did not end in time.
  std::optional<Result> send(const OutgoingRequest& request, Hooks& hooks) {
    ClientCancel cancel;
    const auto outcome = start(request, hooks, cancel);
    run();
    return *outcome;
  }

  net::io_context loop_;
};

// --- the cases --------------------------------------------------------------------------------

TEST_F(HttpClient, ReadsEachFramingAndKeepsTheConnectionOnlyWhenItMayCarryOn) {
  struct Case {
    std::string name;
    std::string method;
    std::string reply;  // the whole first reply
    bool hangUp;        // the server closes after it
    int status;
    std::string body;
    bool reused;  // the next request goes on the same connection
  };
  const std::vector<Case> cases = {
      {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello", true},
      {"chunked with a trailer", "GET",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\nX-Late: "
       "t\r\n\r\n",
       false, 201, "hello world", true},
      {"until the close", "GET", "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\n\r\nall of it", true, 200,
       "all of it", false},
      {"interim replies first", "GET",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\nHTTP/1.1 200 OK\r\n"
       "Content-Length: 2\r\n\r\nok",
       false, 200, "ok", true},
      {"HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, 200, "", true},
      {"204", "GET", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "", true},
      {"304 with a length", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false, 304, "",
       true},
      {"Connection: close", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       false, 200, "ok", false},
      {"HTTP/1.0", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok", false},
      {"bytes beyond the reply", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", false, 200,
       "ok", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Remote remote([&c](const Seen& seen, Peer& peer) {
      if (seen.connection == 0 && seen.onConnection == 0) {
        peer.write(c.reply);
        if (c.hangUp) peer.hangUp();
        return;
      }
      peer.write(okReply);
    });
    Hooks first;
    ASSERT_TRUE(succeeded(send(requestTo(remote.port(), c.method), first)));
    EXPECT_EQ(first.heads, 1);
    EXPECT_EQ(first.head.status, c.status);
    EXPECT_EQ(first.body, c.body);
    EXPECT_FALSE(first.head.has("Link"));
    EXPECT_FALSE(first.head.has("X-Late"));
    Hooks second;
    ASSERT_TRUE(succeeded(send(requestTo(remote.port()), second)));
    EXPECT_EQ(second.body, "ok");
    ASSERT_EQ(remote.seen().size(), 2u);
    EXPECT_EQ(remote.seen()[1].connection == 0, c.reused);
  }
}

// The head holds the reply's lines as they came, or only those of the fields the request
// names; the framing is read whether its lines are kept or not.
TEST_F(HttpClient, HandsOverEveryHeaderLineOrOnlyThoseOfTheFieldsAsked) {
  const std::string reply =
      "HTTP/1.1 200 OK\r\nServer: s\r\ncontent-type: text/plain\r\nSet-Cookie: a=1\r\n"
      "X-Own: x\r\nSet-Cookie: b=2\r\nContent-Length: 5\r\n\r\nhello";
  using Lines = std::vector<std::pair<std::string, std::string>>;
  const std::array asked{http::field::set_cookie, http::field::content_type};
  struct Case {
    std::string name;
    std::span<const http::field> fields;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"every line",
       {},
       {{"Server", "s"},
        {"content-type", "text/plain"},
        {"Set-Cookie", "a=1"},
        {"X-Own", "x"},
        {"Set-Cookie", "b=2"},
        {"Content-Length", "5"}}},
      {"the fields asked",
       asked,
       {{"content-type", "text/plain"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Remote remote([&reply](const Seen&, Peer& peer) { peer.write(reply); });
    OutgoingRequest request = requestTo(remote.port());
    request.replyFields = c.fields;
    for (int round = 0; round < 2; ++round) {
      Hooks hooks;
      ASSERT_TRUE(succeeded(send(request, hooks)));
      Lines lines;
      for (const auto& [name, value] : hooks.head.headers) lines.emplace_back(name, value);
      EXPECT_EQ(lines, c.lines);
      EXPECT_EQ(hooks.body, "hello");
    }
    // The length was read without its line: the connection carried the second request.
    ASSERT_EQ(remote.seen().size(), 2u);
    EXPECT_EQ(remote.seen()[1].connection, 0u);
  }
}

// The rest of a large plain body of known length is offered in the socket, exactly as much as
// is left; a caller that takes it ends the reply, and the connection is kept when all came.
// Chunks, short bodies and a caller that declines keep to `onBody`.
TEST_F(HttpClient, OffersTheRestOfALargeBodyOfKnownLengthInTheSocket) {
  const std::string big(std::size_t{300} * 1024, 'q');
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < big.size(); at += 65536) {
    const std::size_t size = std::min<std::size_t>(65536, big.size() - at);
    std::ostringstream line;
    line << std::hex << size << "\r\n";
    chunked += line.str() + big.substr(at, size) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string lengthHead =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;   // written first, with `first` of the body
    std::size_t first;  // body bytes sent with the head
    std::size_t sent;   // body bytes sent in all, then a pause so the head is read alone
    bool hangUp;        // the remote closes after them
    bool take;          // the caller takes what is offered
    bool offered;       // the rest was offered in the socket
    bool succeeds;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"large, taken", lengthHead, 1000, big.size(), false, true, true, true, true},
      {"large, declined", lengthHead, 1000, big.size(), false, false, true, true, true},
      {"large, the remote stops short", lengthHead, 1000, 100000, true, true, true, false, false},
      {"chunked", chunked, 0, 0, false, true, false, true, true},
      {"small", "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n", 0, 20000, false, true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Remote remote([&c, &big](const Seen& seen, Peer& peer) {
      if (seen.connection != 0 || seen.onConnection != 0) {
        peer.write(okReply);
        return;
      }
      peer.write(c.head + big.substr(0, c.first));
      std::this_thread::sleep_for(50ms);  // the head and first bytes are read on their own
      peer.write(big.substr(c.first, c.sent - c.first));
      if (c.hangUp) peer.hangUp();
    });
    Hooks first;
    first.takeFromSocket = c.take;
    const auto sent = send(requestTo(remote.port()), first);
    ASSERT_TRUE(sent);
    EXPECT_EQ(bool(*sent), c.succeeds) << (*sent ? "" : sent->error().cause);
    if (c.offered) {
      ASSERT_EQ(first.offered.size(), 1u);
      EXPECT_EQ(first.offered[0], big.size() - c.first);
    } else {
      EXPECT_TRUE(first.offered.empty());
    }
    const std::size_t length = c.head == chunked ? big.size() : c.sent;
    if (c.succeeds) {
      EXPECT_TRUE(first.body == big.substr(0, length)) << first.body.size();
    }
    Hooks second;
    ASSERT_TRUE(succeeded(send(requestTo(remote.port()), second)));
    ASSERT_EQ(remote.seen().size(), 2u);
    EXPECT_EQ(remote.seen()[1].connection == 0, c.reused);
  }
}

TEST_F(HttpClient, RepliesThatCannotBeRelayedFail) {
  struct Case {
    std::string reply;
    bool hangUp;
    std::string cause;  // the beginning of the cause
    bool unrelayable;
    bool headSeen;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", false, "malformed reply: ", false, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, "malformed reply: ", false,
       true},
      {"HTTP/1.1 099 Odd\r\nContent-Length: 2\r\n\r\nhi", false, "", true, false},
      {"HTTP/1.1 000 Odd\r\nContent-Length: 2\r\n\r\nhi", false, "", true, false},
      {"HTTP/1.1 1000 Odd\r\nContent-Length: 2\r\n\r\nhi", false, "", true, false},
      {"", true, "the remote closed the connection before replying", false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true,
       "the remote closed the connection before the reply's end", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const Remote remote([&c](const Seen&, Peer& peer) {
      peer.write(c.reply);
      if (c.hangUp) peer.hangUp();
    });
    Hooks hooks;
    const auto sent = send(requestTo(remote.port()), hooks);
    ASSERT_TRUE(sent);
    ASSERT_FALSE(*sent);
    EXPECT_EQ(sent->error().kind, ClientFailure::failed);
    EXPECT_TRUE(sent->error().cause.starts_with(c.cause)) << sent->error().cause;
    EXPECT_EQ(sent->error().unrelayableStatus, c.unrelayable);
    EXPECT_EQ(hooks.heads, c.headSeen ? 1 : 0);
    EXPECT_EQ(remote.connections(), 1u) << "a fresh connection is never retried";
  }
}

TEST_F(HttpClient, AStaleKeptConnectionIsRetriedOnceUnlessBodyBytesWentOut) {
  struct Case {
    std::string name;
    bool closeWhileIdle;  // else the server closes on reading the second request
    bool streamedBody;
    bool succeeds;
    std::size_t requestsSeen;
    std::size_t lastConnection;  // where the server saw the last request
  };
  const std::vector<Case> cases = {
      {"closed while idle", true, false, true, 2, 1},
      // Its close not yet heard of by the loop when the request takes it; a body once sent
      // cannot go again, so the taker asks the system first.
      {"closed while idle, streamed body", true, true, true, 2, 1},
      {"closed on the next request", false, false, true, 3, 1},
      {"closed on the next request, streamed body", false, true, false, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Remote remote([&c](const Seen& seen, Peer& peer) {
      if (seen.connection == 0 && seen.onConnection == 1) {
        peer.hangUp();  // a keep-alive race: the request was read, the server went anyway
        return;
      }
      peer.write(okReply);
      if (c.closeWhileIdle && seen.connection == 0) peer.hangUp();
    });
    Hooks first;
    ASSERT_TRUE(succeeded(send(requestTo(remote.port()), first)));
    OutgoingRequest second = requestTo(remote.port(), c.streamedBody ? "POST" : "GET");
    Hooks hooks;
    if (c.streamedBody) {
      second.body = BodyKind::stream;
      hooks.upload = {"data"};
    }
    const auto sent = send(second, hooks);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->has_value(), c.succeeds) << (*sent ? "" : sent->error().cause);
    if (c.succeeds) {
      EXPECT_EQ(hooks.body, "ok");
    }
    const auto seen = remote.seen();
    EXPECT_EQ(seen.size(), c.requestsSeen);
    EXPECT_EQ(seen.back().connection, c.lastConnection);
  }
}

TEST_F(HttpClient, ReusesTheConnectionAndACancelAfterTheCallTouchesNothing) {
  const Remote remote(answering(okReply));
  ClientCancel cancel;
  Hooks first;
  const auto outcome = start(requestTo(remote.port()), first, cancel);
  run();
  ASSERT_TRUE(succeeded(*outcome));
  cancel.cancel();  // after the call: its connection is idle now and must stay so
  Hooks second;
  ASSERT_TRUE(succeeded(send(requestTo(remote.port()), second)));
  EXPECT_EQ(second.body, "ok");
  ASSERT_EQ(remote.seen().size(), 2u);
  EXPECT_EQ(remote.seen()[1].connection, 0u);
  EXPECT_EQ(remote.connections(), 1u);
}

TEST_F(HttpClient, KeepsAtMostAHundredIdleAndDropsWhatTheRemoteCloses) {
  const Remote remote(answering(okReply));
  for (int i = 0; i < 101; ++i) {
    OutgoingRequest request = requestTo(remote.port());
    request.host = "h" + std::to_string(i) + ".invalid";  // a key of its own each
    Hooks hooks;
    ASSERT_TRUE(succeeded(send(request, hooks))) << i;
  }
  EXPECT_EQ(remote.connections(), 101u);
  EXPECT_EQ(idleCount(), 100u);

  const Remote closing([](const Seen&, Peer& peer) {
    peer.write(okReply);
    peer.hangUp();  // after a reply that allows keep-alive
  });
  Hooks hooks;
  ASSERT_TRUE(succeeded(send(requestTo(closing.port()), hooks)));
  const std::size_t withIt = idleCount();
  net::co_spawn(
      loop_,
      [this]() -> Task<void> {
        for (int round = 0; round < 400 && idleCount() == 100; ++round) co_await pause(10ms);
        loop_.stop();
      },
      net::detached);
  run();
  EXPECT_EQ(withIt, 100u);
  EXPECT_EQ(idleCount(), 99u) << "the closed connection was kept";
}

TEST_F(HttpClient, ConnectsOnlyToTheCheckedAddressesInTurn) {
  const Remote remote(answering(okReply));
  OutgoingRequest request = requestTo(remote.port());
  request.addresses = {"not an address", "::1", "127.0.0.1"};  // nothing listens on ::1
  Hooks hooks;
  ASSERT_TRUE(succeeded(send(request, hooks)));
  EXPECT_EQ(hooks.body, "ok");
  EXPECT_EQ(remote.seen().at(0).header("Host"), "remote.invalid:" + std::to_string(remote.port()));

  OutgoingRequest nowhere = requestTo(test::freePort());
  Hooks none;
  const auto refused = send(nowhere, none);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().cause, "connection refused");
  nowhere.addresses.clear();
  const auto empty = send(nowhere, none);
  ASSERT_TRUE(empty && !*empty);
  EXPECT_EQ(empty->error().cause, "no address to connect to");
}

TEST_F(HttpClient, WritesTheHeadAsGiven) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;  // the head after the Host line
  };
  const std::vector<Case> cases = {
      {{{"X-Empty", ""}, {"Accept", "a"}, {"accept", "b"}},
       "User-Agent: vesk-proxy/2026.10.14\r\nX-Empty: \r\nAccept: a\r\naccept: b\r\n\r\n"},
      {{{"user-agent", "page/1"}}, "user-agent: page/1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    const Remote remote(answering(okReply));
    OutgoingRequest request = requestTo(remote.port(), "PATCH", "/p?q=1");
    request.headers = c.headers;
    Hooks hooks;
    ASSERT_TRUE(succeeded(send(request, hooks)));
    ASSERT_EQ(remote.seen().size(), 1u);
    EXPECT_EQ(remote.seen()[0].head, "PATCH /p?q=1 HTTP/1.1\r\nHost: remote.invalid:" +
                                         std::to_string(remote.port()) + "\r\n" + c.expected);
  }
}

TEST_F(HttpClient, RefusesWhatCannotBeWritten) {
  const Remote remote(answering(okReply));
  for (const std::string method : {"GE T", "", "GET\r\nX: y"}) {
    Hooks hooks;
    const auto sent = send(requestTo(remote.port(), method), hooks);
    ASSERT_TRUE(sent && !*sent);
    EXPECT_EQ(sent->error().kind, ClientFailure::refused);
    EXPECT_EQ(sent->error().cause, "invalid method \"" + method + "\"");
  }
  OutgoingRequest injected = requestTo(remote.port());
  injected.headers = {{"X-A", "1\r\nX-B: 2"}};
  Hooks hooks;
  const auto sent = send(injected, hooks);
  ASSERT_TRUE(sent && !*sent);
  EXPECT_EQ(sent->error().kind, ClientFailure::refused);
  EXPECT_EQ(remote.connections(), 0u);
}

TEST_F(HttpClient, SendsBodiesChunkedOrWithLengthZero) {
  const Remote remote(answering(okReply));
  OutgoingRequest streamed = requestTo(remote.port(), "POST");
  streamed.body = BodyKind::stream;
  Hooks hooks;
  const std::string large(200'000, 'x');
  hooks.upload = {"hello", " ", large};
  ASSERT_TRUE(succeeded(send(streamed, hooks)));
  OutgoingRequest empty = requestTo(remote.port(), "POST");
  empty.body = BodyKind::empty;
  Hooks none;
  ASSERT_TRUE(succeeded(send(empty, none)));

  const auto seen = remote.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(seen[0].header("Content-Length"));
  EXPECT_EQ(seen[0].body, "hello " + large);
  EXPECT_GE(hooks.smallestRoom, pieceSize);
  EXPECT_EQ(seen[1].header("Content-Length"), "0");
  EXPECT_FALSE(seen[1].header("Transfer-Encoding"));
  EXPECT_EQ(none.smallestRoom, SIZE_MAX) << "an empty body is never read";
}

// A remote that answers before the body has all gone out (a refused upload) is heard: the
// upload stops at its answer's head, the answer is handed over whole however the remote then
// ends the connection, and that connection is never used again. Only a remote that answers
// nothing at all fails the request, as a failed send. A remote that takes the whole body
// first gets all of it and keeps its connection.
TEST_F(HttpClient, AnEarlyReplyStopsTheUploadAndIsHandedOver) {
  enum class Then : std::uint8_t { close, reset, stayOpen };
  struct Case {
    std::string name;
    bool early;             // the remote answers once 64 KiB of the body came, else after all of it
    std::string reply;      // its answer; empty: none
    std::string replyRest;  // sent once the upload has gone quiet
    Then then;              // what the remote does next
    std::optional<std::size_t> stallAt;  // where the body waits for its page
    int status;                          // 0: the request fails
    std::string body;
  };
  constexpr std::size_t total = 32UL * 1024UL * 1024UL;
  const std::string refusal = "refused: " + std::string(150'000, 'r');
  const std::string refused =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: " +
      std::to_string(refusal.size()) + "\r\n\r\n" + refusal;
  const std::string streamedHead =
      "HTTP/1.1 413 Payload Too Large\r\nTransfer-Encoding: chunked\r\n\r\nb\r\ntoo large, \r\n";
  const std::vector<Case> cases = {
      {"then closes", true, refused, "", Then::close, {}, 413, refusal},
      {"then resets", true, refused, "", Then::reset, {}, 413, refusal},
      {"and stays open", true, refused, "", Then::stayOpen, {}, 413, refusal},
      {"its body coming while the upload would go on",
       true,
       streamedHead,
       "f\r\nsays the remote\r\n0\r\n\r\n",
       Then::stayOpen,
       {},
       413,
       "too large, says the remote"},
      {"while the body waits for its page", true, refused, "", Then::stayOpen, pieceSize, 413, refusal},
      {"no answer, a reset", true, "", "", Then::reset, {}, 0, ""},
      {"after the whole body", false, okReply, "", Then::stayOpen, {}, 200, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> closedByClient{false};
    Hooks hooks;
    const Remote remote(answering(okReply), [&](const Seen& seen, Peer& peer, std::string& pending) {
      if (seen.connection != 0 || seen.onConnection != 0 || !c.early) return false;
      fill(peer.fd(), pending, pieceSize);
      // Where the body waits for its page, the answer comes only once it waits.
      for (int round = 0; round < 400 && c.stallAt && !hooks.stalled; ++round) {
        std::this_thread::sleep_for(5ms);
      }
      peer.write(c.reply);
      std::size_t dropped = 0;
      if (!c.replyRest.empty()) {
        peer.drain(dropped, 300ms);
        peer.write(c.replyRest);
      }
      peer.flush();
      if (c.then == Then::close) peer.hangUp();
      if (c.then == Then::reset) peer.reset();
      if (c.then == Then::stayOpen) closedByClient = peer.drain(dropped);
      return true;
    });
    OutgoingRequest upload = requestTo(remote.port(), "POST");
    upload.body = BodyKind::stream;
    hooks.generated = total;
    hooks.stallAt = c.stallAt;
    const auto sent = send(upload, hooks);
    ASSERT_TRUE(sent);
    if (c.status == 0) {
      ASSERT_FALSE(*sent);
      EXPECT_EQ(sent->error().kind, ClientFailure::failed);
      EXPECT_TRUE(sent->error().cause.starts_with("sending the request body failed: "))
          << sent->error().cause;
      EXPECT_EQ(hooks.heads, 0);
    } else {
      ASSERT_TRUE(succeeded(sent));
      EXPECT_EQ(hooks.heads, 1);
      EXPECT_EQ(hooks.head.status, c.status);
      EXPECT_EQ(hooks.body, c.body);
    }
    if (c.early) {
      EXPECT_LT(hooks.handedOut, total / 2) << "the upload went on after the answer";
    } else {
      EXPECT_EQ(hooks.handedOut, total);
      EXPECT_EQ(remote.seen().at(0).body.size(), total);
    }
    EXPECT_EQ(hooks.withdrawn, c.stallAt.has_value()) << "the waiting body was not let go";

    Hooks next;
    ASSERT_TRUE(succeeded(send(requestTo(remote.port()), next)));
    EXPECT_EQ(next.body, "ok");
    // The early answer's record is filed only once its handler is through, which may be after
    // the next request's: that one is found by its method.
    const auto all = remote.seen();
    const auto get = std::ranges::find_if(all, [](const Seen& seen) { return seen.method == "GET"; });
    ASSERT_NE(get, all.end());
    EXPECT_EQ(get->connection, c.early ? 1U : 0U);
    if (c.early && c.then == Then::stayOpen) {
      for (int round = 0; round < 200 && !closedByClient; ++round) std::this_thread::sleep_for(25ms);
      EXPECT_TRUE(closedByClient) << "the connection of the early answer was kept";
    }
  }
}

// While the caller holds a body piece, nothing more is read: the remote's writes stall once
// the sockets' buffers are full, far short of the body.
TEST_F(HttpClient, ReadsNoFurtherWhileTheCallerHoldsAPiece) {
  constexpr std::size_t total = 128UL * 1024UL * 1024UL;
  std::atomic<std::size_t> written{0};
  const Remote remote([&written](const Seen&, Peer& peer) {
    if (!peer.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n")) return;
    const std::string block(pieceSize, 'b');
    for (std::size_t sent = 0; sent < total && peer.write(block); sent += block.size()) {
      written += block.size();
    }
  });
  Hooks hooks;
  hooks.keepBody = false;
  bool stalled = false;
  std::size_t writtenWhileHeld = 0;
  hooks.beforePiece = [&]() -> Task<void> {
    if (hooks.received != 0) co_return;  // only the first piece is held
    std::size_t last = SIZE_MAX;
    int unchanged = 0;
    for (int round = 0; round < 500 && unchanged < 10; ++round) {
      co_await pause(20ms);
      const std::size_t now = written;
      unchanged = now == last ? unchanged + 1 : 0;
      last = now;
    }
    stalled = unchanged >= 10;
    writtenWhileHeld = last;
  };
  ASSERT_TRUE(succeeded(send(requestTo(remote.port()), hooks)));
  EXPECT_TRUE(stalled) << "the remote kept writing while the caller held a piece";
  EXPECT_LT(writtenWhileHeld, 40U * 1024U * 1024U);
  EXPECT_EQ(hooks.received, total);
}

// A cancel closes the connection and ends both directions: an upload's read of a body that
// waits for its page is withdrawn too.
TEST_F(HttpClient, ACancelEndsARequestToASilentRemote) {
  struct Case {
    std::string name;
    bool upload;
  };
  for (const Case& c : std::vector<Case>{{"no body", false}, {"an upload whose body waits", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> heard{false};
    std::atomic<bool> closed{false};
    const Remote remote(answering(okReply), [&](const Seen&, Peer& peer, std::string&) {
      heard = true;
      closed = peer.waitClosed(10s);
      return true;
    });
    ClientCancel cancel;
    Hooks hooks;
    OutgoingRequest request = requestTo(remote.port(), c.upload ? "POST" : "GET");
    if (c.upload) {
      request.body = BodyKind::stream;
      hooks.generated = 1024UL * 1024UL;
      hooks.stallAt = pieceSize;
    }
    const auto outcome = start(request, hooks, cancel);
    net::co_spawn(
        loop_,
        [&]() -> Task<void> {
          for (int round = 0; round < 500 && !heard; ++round) co_await pause(10ms);
          cancel.cancel();
        },
        net::detached);
    run();
    ASSERT_TRUE(*outcome);
    ASSERT_FALSE(**outcome);
    EXPECT_EQ((*outcome)->error().kind, ClientFailure::stopped);
    EXPECT_EQ(hooks.withdrawn, c.upload);
    for (int round = 0; round < 200 && !closed; ++round) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(closed) << "the connection stayed open";
    cancel.cancel();  // harmless once the call has ended
  }
}

// The target in its normal form, a port only when it is not 80; the Host header as given.
TEST_F(HttpClient, HttpThroughAProxyUsesTheAbsoluteForm) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string hostHeader;
    std::string target;  // what the proxy is asked for
  };
  const std::vector<Case> cases = {
      {"remote.invalid", 8080, "remote.invalid:8080", "http://remote.invalid:8080/p?q=1"},
      {"remote.invalid", 80, "remote.invalid", "http://remote.invalid/p?q=1"},
      {"remote.invalid", 80, "remote.invalid:80", "http://remote.invalid/p?q=1"},
      {"2001:db8::7", 80, "[2001:db8::7]", "http://[2001:db8::7]/p?q=1"},
      {"2001:db8::7", 8080, "[2001:db8::7]:8080", "http://[2001:db8::7]:8080/p?q=1"},
  };
  const Remote proxy(answering(okReply));
  // The proxy's own name is looked up; the target's is not, nor are its addresses used.
  initHttpClient(ProxySettings{"http://user:pw@localhost:" + std::to_string(proxy.port()), "", ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " with Host " + c.hostHeader);
    OutgoingRequest request = requestTo(c.port, "GET", "/p?q=1");
    request.host = c.host;
    request.resolved = c.host.find(':') == std::string::npos;
    request.hostHeader = c.hostHeader;
    Hooks hooks;
    ASSERT_TRUE(succeeded(send(request, hooks)));
    EXPECT_EQ(hooks.body, "ok");
    const Seen seen = proxy.seen().back();
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.header("Host"), c.hostHeader);
    EXPECT_EQ(seen.header("Proxy-Authorization"), "Basic dXNlcjpwdw==");
  }
}

// A TLS server of the test's own: a fresh key and a self-signed certificate that nobody trusts.
class SelfSignedServer {
 public:
  SelfSignedServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    const std::string commonName = "pub.test";
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, certificate);
    SSL_CTX_use_PrivateKey(context_, key);
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  SelfSignedServer(const SelfSignedServer&) = delete;
  SelfSignedServer& operator=(const SelfSignedServer&) = delete;
  ~SelfSignedServer() { SSL_CTX_free(context_); }

  // Runs the server side of a handshake on `fd`; the name that the client sent (SNI).
  std::string handshake(int fd) {
    SSL* connection = SSL_new(context_);
    SSL_set_fd(connection, fd);
    SSL_accept(connection);  // the client gives up at the certificate
    const char* name = SSL_get_servername(connection, TLSEXT_NAMETYPE_host_name);
    std::string sent = name != nullptr ? name : "";
    SSL_free(connection);
    return sent;
  }

 private:
  SSL_CTX* context_ = nullptr;
};

TEST_F(HttpClient, HttpsThroughAProxyTunnelsThenVerifies) {
  struct Case {
    std::string host;
    bool resolved;
    std::string tunnel;  // the CONNECT target
    std::string sni;
  };
  const std::vector<Case> cases = {
      {"pub.test", true, "pub.test:443", "pub.test"},
      {"2001:db8::5", false, "[2001:db8::5]:443", ""},
  };
  SelfSignedServer tls;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::mutex lock;
    std::optional<std::string> sni;
    const Remote proxy([&](const Seen&, Peer& peer) {
      peer.write("HTTP/1.1 200 Connection established\r\n\r\n");
      const std::string name = tls.handshake(peer.fd());
      const std::lock_guard guard(lock);
      sni = name;
      peer.hangUp();
    });
    initHttpClient(ProxySettings{"", "http://u:p@127.0.0.1:" + std::to_string(proxy.port()), ""});
    OutgoingRequest request = requestTo(443);
    request.tls = true;
    request.host = c.host;
    request.resolved = c.resolved;
    Hooks hooks;
    const auto sent = send(request, hooks);
    ASSERT_TRUE(sent && !*sent);
    EXPECT_TRUE(sent->error().cause.starts_with("certificate verify failed: ")) << sent->error().cause;
    ASSERT_EQ(proxy.seen().size(), 1u);
    const Seen seen = proxy.seen()[0];
    EXPECT_EQ(seen.head, "CONNECT " + c.tunnel + " HTTP/1.1\r\nHost: " + c.tunnel +
                             "\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
    for (int round = 0; round < 200; ++round) {
      {
        const std::lock_guard guard(lock);
        if (sni) break;
      }
      std::this_thread::sleep_for(25ms);
    }
    const std::lock_guard guard(lock);
    EXPECT_EQ(sni, c.sni);
  }

  const Remote refusing(answering("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"));
  initHttpClient(ProxySettings{"", "127.0.0.1:" + std::to_string(refusing.port()), ""});
  OutgoingRequest request = requestTo(443);
  request.tls = true;
  Hooks hooks;
  const auto sent = send(request, hooks);
  ASSERT_TRUE(sent && !*sent);
  EXPECT_EQ(sent->error().cause, "the proxy refused the tunnel with status 407");
}

// --- the choice of proxy ------------------------------------------------------------------------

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

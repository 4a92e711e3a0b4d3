// The transport on its event loops, with handlers of the test's own: the framing of several
// chunks in one write, the watch for a page that goes away, a body read withdrawn before the
// reply, work handed off the loop, the stop.
#include "proxy/main/transport/http_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/main/transport/loops.h"
#include "support/proxy_process.h"
#include "support/uninterrupted.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using test::pollFor;
using test::uninterrupted;

// What the server sends until it closes the connection or `limit` passes, and which came.
struct Received {
  std::string bytes;
  bool closed = false;
};
Received readToClose(int fd, std::chrono::milliseconds limit) {
  Received out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd watch{fd, POLLIN, 0};
    if (pollFor(&watch, 1, 50) <= 0) {
      continue;
    }
    const ssize_t got = uninterrupted([&] { return ::recv(fd, chunk, sizeof chunk, 0); });
    if (got <= 0) {
      out.closed = true;
      break;
    }
    out.bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return out;
}

std::string readUntilClosed(int fd, std::chrono::milliseconds limit) {
  return readToClose(fd, limit).bytes;
}

// A listener serving `handler` on its own loops, on a thread of the test's, until the end.
class Served {
 public:
  Served(Handler handler, std::size_t loopCount = 2) : loops_(loopCount) {
    auto opened = Listener::open("127.0.0.1", "");
    EXPECT_TRUE(opened.has_value());
    listener_ = std::make_unique<Listener>(std::move(*opened));
    port_ = listener_->port();
    EXPECT_TRUE(loops_.start());
    serving_ = std::async(std::launch::async, [this, handler = std::move(handler)]() mutable {
      return listener_->serve(loops_, handler);
    });
  }
  ~Served() {
    listener_->stop();
    if (serving_.valid()) serving_.wait();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  [[nodiscard]] unsigned short port() const { return port_; }
  Listener& listener() { return *listener_; }
  std::future<std::optional<std::string>>& serving() { return serving_; }

 private:
  Loops loops_;
  std::unique_ptr<Listener> listener_;
  unsigned short port_ = 0;
  std::future<std::optional<std::string>> serving_;
};

// Waits on a timer that `cancel` ends, or for `limit`.
struct Waiter {
  std::shared_ptr<net::steady_timer> timer;
  Task<void> wait(std::chrono::milliseconds limit) {
    timer = std::make_shared<net::steady_timer>(co_await net::this_coro::executor, limit);
    co_await timer->async_wait(net::as_tuple(net::use_awaitable));
  }
  void cancel() const {
    if (timer) timer->cancel();
  }
};

TEST(HttpServer, SeveralChunksGoOutInOneWriteEachFramedAsItsOwnChunk) {
  const std::string large(20000, 'x');
  const Served served([&](Request&, Reply& reply) -> Task<void> {
    co_await reply.beginStream(200, std::nullopt, "go\n");
    const std::vector<std::string_view> lines{"a\n", "", "bb\n", large, "c\n"};
    co_await reply.writeChunks(lines);
    co_await reply.writeChunk("last\n");
    co_await reply.endStream();
  });
  test::Connection page(served.port());
  ASSERT_TRUE(page.sendRaw("GET /s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string wire = readUntilClosed(page.fd(), 5s);
  const std::size_t bodyStart = wire.find("\r\n\r\n");
  ASSERT_NE(bodyStart, std::string::npos) << wire;
  EXPECT_NE(wire.substr(0, bodyStart).find("Transfer-Encoding: chunked"), std::string::npos);
  // The empty piece makes no chunk: an empty chunk would end the stream.
  EXPECT_EQ(wire.substr(bodyStart + 4), "3\r\ngo\n\r\n2\r\na\n\r\n3\r\nbb\n\r\n4e20\r\n" + large +
                                            "\r\n2\r\nc\n\r\n5\r\nlast\n\r\n0\r\n\r\n");
}

// A stream of known length goes out unframed under its Content-Length, a first piece given
// with the head included, and keeps the connection; one that falls short of its length, or would run past it,
// ends the connection after the announced bytes at most, so that the page never reads a next reply as this
// body.
struct LengthCase {
  const char* name;
  const char* method;
  std::uint64_t length;
  std::string first;  // given with the head
  std::vector<std::string> pieces;
  std::string body;  // what the page receives after the head
  bool kept;         // the next request on the connection is answered
};

TEST(HttpServer, AStreamOfKnownLengthCarriesItAndKeepsTheConnectionOnlyWhenWhole) {
  const LengthCase cases[] = {
      {"whole, in pieces", "GET", 10, "", {"abcd", "", "efghij"}, "abcdefghij", true},
      {"whole, its first piece with the head", "GET", 10, "abc", {"defghij"}, "abcdefghij", true},
      {"nothing owed", "GET", 0, "", {}, "", true},
      {"HEAD: the length without a body", "HEAD", 10, "", {}, "", true},
      {"HEAD: a first piece is not sent", "HEAD", 10, "abc", {}, "", true},
      {"short of its length", "GET", 10, "", {"abcd"}, "abcd", false},
      {"past its length", "GET", 4, "", {"ab", "cdef", "gh"}, "abcd", false},
      {"past its length in the first piece", "GET", 4, "abcdef", {}, "abcd", false},
  };
  for (const LengthCase& c : cases) {
    const Served served([&c](Request& request, Reply& reply) -> Task<void> {
      if (request.path() == "/next") {
        co_await reply.send(200, "next");
        co_return;
      }
      co_await reply.beginStream(200, c.length, c.first);
      for (const std::string& piece : c.pieces) {
        co_await reply.writeChunk(piece);
      }
      co_await reply.endStream();
    });
    test::Connection page(served.port());
    ASSERT_TRUE(page.sendRaw(std::string(c.method) + " /s HTTP/1.1\r\nHost: x\r\n\r\n" +
                             "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
        << c.name;
    const std::string wire = readUntilClosed(page.fd(), 5s);
    const std::size_t bodyStart = wire.find("\r\n\r\n");
    ASSERT_NE(bodyStart, std::string::npos) << c.name << ": " << wire;
    const std::string head = wire.substr(0, bodyStart + 2);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(c.length) + "\r\n"), std::string::npos)
        << c.name << ": " << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << c.name;
    const std::string rest = wire.substr(bodyStart + 4);
    const std::size_t next = rest.find("HTTP/1.1 200");
    EXPECT_EQ(rest.substr(0, next), c.body) << c.name;
    EXPECT_EQ(next != std::string::npos, c.kept) << c.name << ": " << rest;
    if (c.kept && next != std::string::npos) {
      EXPECT_TRUE(rest.ends_with("\r\n\r\nnext")) << c.name << ": " << rest;
    }
  }
}

// The watch fires for a page that closes, not for bytes it sent ahead; nothing fires once
// the work has ended.
TEST(HttpServer, WatchFiresWhenThePageClosesNotForPipelinedBytes) {
  std::atomic<int> fired{0};
  std::atomic<bool> workEnded{false};
  std::promise<void> waiting;
  const Served served([&](Request& request, Reply& reply) -> Task<void> {
    if (request.path() == "/quick") {
      co_await request.watched([]() -> Task<void> { co_return; }(), [&] { ++fired; });
      co_await reply.send(200, "quick");
      co_return;
    }
    Waiter waiter;
    waiting.set_value();
    co_await request.watched(waiter.wait(10s), [&] {
      ++fired;
      waiter.cancel();
    });
    workEnded = true;
  });

  {
    // Work that ends at once, then a page that closes: the ended watch stays silent.
    test::Connection page(served.port());
    ASSERT_TRUE(page.sendRaw("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto reply = page.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "quick");
  }
  test::Connection page(served.port());
  ASSERT_TRUE(page.sendRaw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(waiting.get_future().wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fired, 0) << "bytes sent ahead were taken for a closed page";
  ::shutdown(page.fd(), SHUT_WR);
  for (int i = 0; i < 200 && !workEnded; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(workEnded);
  EXPECT_EQ(fired, 1);
}

// A page that closed before the handler armed its watch: the arming itself sees the close,
// whether nothing or a next request lies before it.
TEST(HttpServer, WatchArmedAfterThePageClosedFiresAtOnce) {
  struct Case {
    std::string name;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"a close alone", "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a close behind a next request",
       "GET /wait HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    std::atomic<int> fired{0};
    std::atomic<bool> workEnded{false};
    std::promise<void> closed;
    std::shared_future<void> closedSeen = closed.get_future().share();
    const Served served([&](Request& request, Reply&) -> Task<void> {
      // The close is in before the watch is armed.
      while (closedSeen.wait_for(0s) != std::future_status::ready) {
        Waiter pause;
        co_await pause.wait(5ms);
      }
      Waiter pause;
      co_await pause.wait(50ms);
      Waiter waiter;
      co_await request.watched(waiter.wait(10s), [&] {
        ++fired;
        waiter.cancel();
      });
      workEnded = true;
    });
    test::Connection page(served.port());
    ASSERT_TRUE(page.sendRaw(c.sent)) << c.name;
    ::shutdown(page.fd(), SHUT_WR);
    closed.set_value();
    for (int i = 0; i < 200 && !workEnded; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(workEnded) << c.name << ": the watch missed a close that came before it";
    EXPECT_EQ(fired, 1) << c.name;
    // The page's end was read: the proxy closes the connection rather than wait on it for a
    // next request that cannot come.
    EXPECT_TRUE(readToClose(page.fd(), 5s).closed)
        << c.name << ": the connection was held after the page's end";
  }
}

// A page that leaves inside its body, with a close or a reset: the body's read fails, a
// handler that reads again gets the failure at once rather than a wait for ever, and the
// connection ends whatever the handler left of the body.
TEST(HttpServer, BodyThatBreaksOffEndsItsConnection) {
  struct Case {
    std::string name;
    std::string head;  // the request up to where the page leaves
    bool waitForContinue;
  };
  const std::vector<Case> cases = {
      {"by length", "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"half", false},
      {"inside a chunk", "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20\r\nhalf",
       false},
      {"after 100 Continue",
       "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n", true},
  };
  std::atomic<int> handled{0};
  std::atomic<int> secondReadsFailed{0};
  Served served([&](Request& request, Reply& reply) -> Task<void> {
    ++handled;
    std::array<char, 4096> into{};
    while (true) {
      const auto got = co_await request.readBody(into);
      if (!got || *got == 0) {
        break;
      }
    }
    if (!co_await request.readBody(into)) {
      ++secondReadsFailed;
    }
    co_await reply.send(400, "broken body");
  });
  int pages = 0;
  for (const Case& c : cases) {
    for (const bool reset : {false, true}) {
      {
        test::Connection page(served.port());
        ASSERT_TRUE(page.sendRaw(c.head)) << c.name;
        if (c.waitForContinue) {
          char answer[64] = {};
          pollfd watch{page.fd(), POLLIN, 0};
          ASSERT_GT(::poll(&watch, 1, 5000), 0) << c.name;
          ASSERT_GT(::recv(page.fd(), answer, sizeof answer - 1, 0), 0) << c.name;
          EXPECT_TRUE(std::string_view(answer).starts_with("HTTP/1.1 100 Continue")) << c.name;
        }
        // The handler runs (so the connection is counted) and is in its read of the body.
        for (int i = 0; i < 500 && handled <= pages; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_GT(handled, pages) << c.name;
        std::this_thread::sleep_for(20ms);
        if (reset) {
          const linger abort{.l_onoff = 1, .l_linger = 0};
          ::setsockopt(page.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
      }  // the page leaves
      ++pages;
      EXPECT_EQ(served.listener().waitClosed(std::chrono::steady_clock::now() + 10s), 0u)
          << c.name << (reset ? ", reset" : ", closed") << ": the connection was left open";
      EXPECT_EQ(secondReadsFailed, pages) << c.name << (reset ? ", reset" : ", closed");
    }
  }
}

// Work that throws ends its watch too: a page that closes afterwards, while the connection
// is finished, calls nothing into the handler that is gone.
TEST(HttpServer, WatchEndsWhenItsWorkThrows) {
  std::atomic<int> fired{0};
  Served served([&](Request& request, Reply&) -> Task<void> {
    co_await request.watched(
        []() -> Task<void> {
          net::steady_timer pause(co_await net::this_coro::executor, 10ms);
          co_await pause.async_wait(net::as_tuple(net::use_awaitable));
          throw std::runtime_error("the work failed");
        }(),
        [&] { ++fired; });
  });
  test::Connection page(served.port());
  ASSERT_TRUE(page.sendRaw("GET /throws HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The proxy shuts its side and drains briefly; the page closes meanwhile.
  EXPECT_EQ(readUntilClosed(page.fd(), 5s), "");
  ::shutdown(page.fd(), SHUT_WR);
  EXPECT_EQ(served.listener().waitClosed(std::chrono::steady_clock::now() + 10s), 0u);
  EXPECT_EQ(fired, 0) << "the watch fired after its work had ended";
}

// A body read that its handler withdraws, once its answer made the rest needless, leaves the
// connection whole: the streamed answer goes out to its end, and the unread rest is dealt
// with as for any unread body, drained when short (the connection carries on), else closed.
// A body already waiting in the socket reaches the handler in pieces as large as its reads
// ask for, not in the transport's smallest reads.
TEST(HttpServer, AWaitingBodyIsReadInLargePieces) {
  const std::string body(1 << 20, 'u');
  std::atomic<std::size_t> largest{0};
  std::atomic<std::size_t> total{0};
  const Served served([&](Request& request, Reply& reply) -> Task<void> {
    std::string into(std::size_t{64} * 1024, '\0');
    while (true) {
      const auto got = co_await request.readBody(into);
      if (!got || *got == 0) break;
      largest = std::max(largest.load(), *got);
      total += *got;
    }
    co_await reply.send(200, "read");
  });
  test::Connection page(served.port());
  ASSERT_TRUE(page.sendRaw("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body));
  const auto reply = page.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "read");
  EXPECT_EQ(total.load(), body.size());
  EXPECT_GE(largest.load(), std::size_t{32} * 1024);
}

TEST(HttpServer, AWithdrawnBodyReadLeavesTheReplyWhole) {
  struct Case {
    std::size_t length;  // the announced body; the page sends 10 bytes of it first
    bool carriesOn;
  };
  const std::vector<Case> cases = {{100, true}, {10'000'000, false}};
  std::atomic<bool> withdrawn{false};
  const Served served([&](Request& request, Reply& reply) -> Task<void> {
    std::array<char, 64> into{};
    if (request.path() == "/next") {
      co_await reply.send(200, "next");
      co_return;
    }
    const auto first = co_await request.readBody(into);
    if (!first || *first != 10) co_return;
    // The next read waits for bytes the page holds back; it runs beside the handler.
    const auto executor = co_await net::this_coro::executor;
    net::cancellation_signal withdraw;
    Waiter ended;
    bool done = false;
    net::co_spawn(
        executor,
        [&]() -> Task<void> {
          const auto more = co_await request.readBody(into);
          withdrawn = !more && more.error() == std::errc::operation_canceled;
        },
        net::bind_cancellation_slot(withdraw.slot(), [&](const std::exception_ptr&) {
          done = true;
          ended.cancel();
        }));
    withdraw.emit(net::cancellation_type::terminal);
    if (!done) co_await ended.wait(5s);
    co_await reply.beginStream(413);
    co_await reply.writeChunk("refused");
    co_await reply.endStream();
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    withdrawn = false;
    test::Connection page(served.port());
    ASSERT_TRUE(page.sendRaw("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(c.length) + "\r\n\r\n0123456789"));
    const auto reply = page.readReply();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(withdrawn);
    EXPECT_EQ(reply->status, 413u);
    EXPECT_EQ(reply->body, "refused");
    EXPECT_EQ(reply->closed, !c.carriesOn);
    if (c.carriesOn) {
      ASSERT_TRUE(page.sendRaw(std::string(c.length - 10, 'b') + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
      const auto next = page.readReply();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "next");
    }
  }
}

// A stop refuses new connections, cuts the open ones (their watches fire) and ends serving.
TEST(HttpServer, StopCutsOpenConnectionsAndEndsServing) {
  std::atomic<int> gone{0};
  std::atomic<int> waitingCount{0};
  Served served([&](Request& request, Reply&) -> Task<void> {
    Waiter waiter;
    ++waitingCount;
    co_await request.watched(waiter.wait(10s), [&] {
      ++gone;
      waiter.cancel();
    });
  });
  std::vector<std::unique_ptr<test::Connection>> pages;
  for (int i = 0; i < 4; ++i) {
    pages.push_back(std::make_unique<test::Connection>(served.port()));
    ASSERT_TRUE(pages.back()->sendRaw("GET /w HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  auto idle = std::make_unique<test::Connection>(served.port());  // kept alive, no request
  for (int i = 0; i < 500 && waitingCount < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(waitingCount, 4);

  served.listener().stop();
  ASSERT_EQ(served.serving().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(served.serving().get(), std::nullopt);
  EXPECT_EQ(served.listener().waitClosed(std::chrono::steady_clock::now() + 5s), 0u);
  EXPECT_EQ(gone, 4);
  EXPECT_EQ(readUntilClosed(idle->fd(), 2s), "");
  test::Connection late(served.port());
  EXPECT_FALSE(late.connected() && late.sendRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n") && late.readReply());
}

}  // namespace
}  // namespace vesk

// The HTTP/1.1 transport: the loopback listener, the connections spread over the event loops,
// and the request and reply objects that handlers see. It knows nothing of routes or policy.
//
// A handler is a coroutine on its connection's loop. It must never block that loop: even a
// name lookup waits on the loop for its answer. Every write of a reply completes
// before the handler goes on, so a page that reads slowly holds its handler back, and with it
// whatever the handler reads from (backpressure for free).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "proxy/main/transport/loops.h"
#include "proxy/main/transport/sockets.h"
#include "proxy/main/transport/splice.h"

namespace vesk {

struct Exchange;

// One request as a handler sees it. Valid only while its handler runs.
class Request {
 public:
  explicit Request(Exchange& exchange) : exchange_(&exchange) {}

  // The method exactly as sent, case kept.
  [[nodiscard]] std::string_view method() const;
  // The path in its percent-encoded form, as sent.
  [[nodiscard]] std::string_view escapedPath() const;
  // The path after percent-decoding.
  [[nodiscard]] const std::string& path() const;
  // The query string after "?", without the "?"; empty when there is none.
  [[nodiscard]] std::string_view query() const;
  // The first value of a header (names match regardless of case); empty when absent.
  [[nodiscard]] std::string_view header(std::string_view name) const;
  // Every header line in the order received.
  void forEachHeader(const std::function<void(std::string_view name, std::string_view value)>& visit) const;

  // Reads the next piece of the body into `into`; 0 means the body has ended. The first read
  // answers an "Expect: 100-continue" before it waits for data. A read that waits may be
  // withdrawn by the terminal cancellation of its coroutine: it fails with
  // `operation_aborted` and leaves the connection usable, the body's rest unread.
  Task<std::expected<std::size_t, std::error_code>> readBody(std::span<char> into);

  // True once the page's connection has been closed (or cut by a stop): the cancellation
  // signal. Bytes that the client sent ahead for a later request do not count.
  [[nodiscard]] bool peerGone() const;

  // Runs `work` to its end while watching the page's connection. When the page goes away
  // first, `onGone` is called once, on this loop, while `work` still runs: it must make `work`
  // end soon (cancel an outgoing request, kill a tool). Nothing is called after `work` ended.
  Task<void> watched(Task<void> work, std::function<void()> onGone);

 private:
  Exchange* exchange_;
};

// The reply to one request: a header set, then either one whole body or a stream of chunks,
// each written to the socket before the call returns.
class Reply {
 public:
  explicit Reply(Exchange& exchange) : exchange_(&exchange) {}

  // Sets a header, replacing every earlier value of it; the name goes on the wire as given.
  void setHeader(std::string_view name, std::string_view value);
  // The first value of a header set so far; empty when unset.
  [[nodiscard]] std::string_view header(std::string_view name) const;

  // Sends the status line, the headers and `body` as one complete reply, in one write.
  Task<void> send(unsigned status, std::string_view body);
  // Sends the status line and headers of a streamed reply; false once the page is gone. With a
  // `length` the reply carries it and the pieces go out as they are (more than it are cut off,
  // fewer end the connection, so that the page sees a short body); without, they go out as
  // chunks (or until the connection closes, for a 1.0 client). A `first` piece goes out with
  // the head in one write, as writeChunk would send it.
  Task<bool> beginStream(unsigned status, std::optional<std::uint64_t> length = std::nullopt,
                         std::string_view first = {});
  // Writes one piece of a streamed reply; false once the page is gone.
  Task<bool> writeChunk(std::string_view data);
  // Writes several pieces, each its own chunk, in one write; false once the page is gone.
  Task<bool> writeChunks(std::span<const std::string_view> pieces);
  // Moves the next `count` bytes of a stream framed by its length straight from `from`, a
  // socket of this loop, to the page (see spliceBetween); nullopt, with nothing moved, for any
  // other stream or when the system cannot. A page that fails breaks the connection.
  Task<std::optional<Spliced>> spliceFrom(boost::asio::ip::tcp::socket& from, std::uint64_t count);
  // Ends a streamed reply.
  Task<void> endStream();

  // True once the status line has gone out.
  [[nodiscard]] bool started() const;

 private:
  Exchange* exchange_;
};

using Handler = std::function<Task<void>(Request&, Reply&)>;

struct ListenerState;

// A bound, listening TCP socket; closed when destroyed.
class Listener {
 public:
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  // Binds `host:port`. `port` is a number or a service name; the empty text means any free port.
  static std::expected<Listener, ListenError> open(std::string_view host, std::string_view port);

  // The port it is bound to.
  [[nodiscard]] std::uint16_t port() const;

  // Accepts connections on the first of `loops` (already started) and serves each with
  // `handler` on the loops in turn; blocks the calling thread until `stop` is called (nothing
  // is returned then) or accepting fails for good (the error's text).
  std::optional<std::string> serve(Loops& loops, Handler handler);

  // From any thread, once serving may have begun: new connections are refused from now on, and
  // every open one is cut as if its page had gone away (a handler's `peerGone` turns true,
  // reads and writes fail). `serve` then returns; the loops keep running, so that handlers
  // finish their work.
  void stop();

  // Waits until every connection has been closed, or `deadline` has passed; the number of
  // connections still open.
  std::size_t waitClosed(std::chrono::steady_clock::time_point deadline);

 private:
  explicit Listener(SocketHandle fd);
  std::shared_ptr<ListenerState> state_;  // shared with the loops
};

}  // namespace vesk

// The HTTP/1.1 transport: the loopback listener, one thread per connection, and the
// request and reply objects that handlers see. It knows nothing of routes or policy.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk {

struct Exchange;

// One request as a handler sees it. Valid only during the handler call.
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

  // Reads the next piece of the body into `into`; 0 means the body has ended.
  // The first read answers an "Expect: 100-continue" before it waits for data.
  std::expected<std::size_t, std::error_code> readBody(std::span<char> into);

  // True once the page's connection has been closed: the cancellation signal. Bytes that
  // the client sent ahead for a later request do not count.
  [[nodiscard]] bool peerGone() const;
  // The connection's descriptor, for poll loops: POLLRDHUP or POLLHUP on it means gone.
  [[nodiscard]] int peerFd() const;

 private:
  Exchange* exchange_;
};

// The reply to one request: a header set, then either one whole body or a stream of
// chunks, each flushed to the socket as it is written.
class Reply {
 public:
  explicit Reply(Exchange& exchange) : exchange_(&exchange) {}

  // Sets a header, replacing every earlier value of it; the name goes on the wire as given.
  void setHeader(std::string_view name, std::string_view value);
  // The first value of a header set so far; empty when unset.
  [[nodiscard]] std::string_view header(std::string_view name) const;

  // Sends the status line, the headers and `body` as one complete reply.
  void send(unsigned status, std::string_view body);
  // Sends the status line and headers of a streamed (chunked) reply.
  bool beginStream(unsigned status);
  // Writes one piece of a streamed reply and flushes it; false once the page is gone.
  bool writeChunk(std::string_view data);
  // Ends a streamed reply.
  void endStream();

  // True once the status line has gone out.
  [[nodiscard]] bool started() const;

 private:
  Exchange* exchange_;
};

using Handler = std::function<void(Request&, Reply&)>;

// Why the listener could not be opened.
struct ListenError {
  bool addressInUse = false;
  std::string message;
};

struct ListenerState;

// A bound, listening TCP socket; closed when destroyed.
class Listener {
 public:
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  // Binds `host:port`. `port` is a number or a service name; the empty text means any
  // free port.
  static std::expected<Listener, ListenError> open(std::string_view host, std::string_view port);

  // Accepts connections, each served on a thread of its own by `handler`, until `stop` is
  // called (nothing is returned then) or accepting fails for good (the error's text).
  std::optional<std::string> serve(Handler handler);

  // From any thread, once serving may have begun: new connections are refused from now on,
  // and every open one is cut as if its page had gone away (a handler's `peerGone` turns
  // true, blocked reads and writes end). `serve` then returns.
  void stop();

  // Waits until every connection has been closed, or `deadline` has passed; the number of
  // connections still open.
  std::size_t waitClosed(std::chrono::steady_clock::time_point deadline);

 private:
  explicit Listener(int fd);
  std::shared_ptr<ListenerState> state_;  // shared with the connections' threads
};

}  // namespace vesk

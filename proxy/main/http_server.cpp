#include "proxy/main/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "proxy/main/text.h"

namespace vesk {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Browsers send every cookie of 127.0.0.1, whatever the port, so header blocks grow large.
constexpr std::uint32_t headerLimit = 1U << 20U;
// A body left unread after the reply is read and dropped up to this size; beyond it the
// connection is closed instead, so that the body is never parsed as the next request.
constexpr std::uint64_t drainLimit = 256U * 1024U;

// Pieces up to this size are framed into one buffer before they are written.
constexpr std::size_t smallChunk = 16U * 1024U;

// The chunk size line: hexadecimal digits and CR LF.
void appendChunkSize(std::string& out, std::size_t size) {
  static constexpr std::string_view hex = "0123456789abcdef";
  char digits[16];
  std::size_t count = 0;
  do {
    digits[count++] = hex[size & 0xFU];
    size >>= 4U;
  } while (size != 0);
  while (count > 0) {
    out += digits[--count];
  }
  out += "\r\n";
}

// Synchronous socket operations never run the context; one is enough for every thread.
net::io_context& ioContext() {
  static net::io_context context;
  return context;
}

// The text changes once a second, so each thread keeps the last one it made.
std::string httpDate() {
  thread_local std::time_t madeFor = -1;
  thread_local std::string made;
  const std::time_t now = std::time(nullptr);
  if (now != madeFor) {
    std::tm utc{};
    char text[64] = "";
    if (::gmtime_r(&now, &utc) != nullptr) {
      std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    }
    made = text;
    madeFor = now;
  }
  return made;
}

// 1xx, 204 and 304 replies carry neither a body nor a length.
bool bodyAllowed(unsigned status) {
  return status >= 200 && status != 204 && status != 304;
}

// Splits a request target into its escaped path and query. Origin form ("/p?q"), absolute
// form ("http://host/p?q") and the asterisk are accepted; anything else is malformed.
std::optional<std::pair<std::string_view, std::string_view>> splitTarget(std::string_view target) {
  if (target == "*") {
    return std::pair{target, std::string_view{}};
  }
  if (!target.starts_with('/')) {
    const std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) {
      return std::nullopt;
    }
    const std::size_t pathStart = target.find_first_of("/?", scheme + 3);
    if (pathStart == std::string_view::npos) {
      return std::pair{std::string_view{"/"}, std::string_view{}};
    }
    target.remove_prefix(pathStart);
    if (target.starts_with('?')) {
      return std::pair{std::string_view{"/"}, target.substr(1)};
    }
  }
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) {
    return std::pair{target, std::string_view{}};
  }
  return std::pair{target.substr(0, mark), target.substr(mark + 1)};
}

// A request parser that keeps header lines in a plain list: the stock fields container
// cannot hold a single value beyond 64 KiB, and one Cookie line may be larger. Body bytes
// go straight into the buffer the handler offers.
class RequestParser : public http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> headers;
  std::span<char> output;  // where body bytes go; shrinks as it fills

  [[nodiscard]] std::string_view header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (beast::iequals(key, name)) {
        return value;
      }
    }
    return {};
  }

 private:
  void on_request_impl(http::verb, beast::string_view methodText, beast::string_view targetText,
                       int versionNumber, beast::error_code&) override {
    method = methodText;
    target = targetText;
    version = static_cast<unsigned>(versionNumber);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    headers.emplace_back(name, value);
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t take(std::string_view body, beast::error_code& ec) {
    const std::size_t count = std::min(body.size(), output.size());
    std::copy_n(body.data(), count, output.data());
    output = output.subspan(count);
    if (count < body.size()) {
      ec = http::error::need_buffer;
    }
    return count;
  }
};

}  // namespace

// Everything about one request and its reply while its handler runs.
struct Exchange {
  tcp::socket& socket;
  beast::flat_buffer& buffer;
  RequestParser& parser;
  std::string_view method;
  std::string_view escapedPath;
  std::string path;
  std::string_view query;
  // The reply's headers in the order set; kept here rather than in Beast's fields, which
  // cannot hold one value beyond 64 KiB (an echoed Origin may be longer).
  std::vector<std::pair<std::string, std::string>> replyHeaders;
  bool headOnly = false;
  bool expectContinue = false;
  bool continueSent = false;
  bool started = false;
  bool streaming = false;
  bool chunked = false;
  bool ended = false;
  bool keepAlive = true;
  bool broken = false;

  // Whether the connection may carry another request once this reply is out.
  bool decideKeepAlive() {
    if (!parser.keep_alive() || broken) {
      return false;
    }
    if (!parser.is_done()) {
      const auto remaining = parser.content_length_remaining();
      if (!remaining || *remaining > drainLimit || (expectContinue && !continueSent)) {
        return false;
      }
    }
    return true;
  }

  void setHeader(std::string_view name, std::string_view value) {
    std::erase_if(replyHeaders, [name](const auto& header) { return beast::iequals(header.first, name); });
    replyHeaders.emplace_back(name, value);
  }

  [[nodiscard]] std::string_view header(std::string_view name) const {
    for (const auto& [key, value] : replyHeaders) {
      if (beast::iequals(key, name)) {
        return value;
      }
    }
    return {};
  }

  enum class Framing { none, length, chunked, close };

  // The status line and the header block. The transport owns the framing headers: any that a
  // handler set are left out in favour of its own.
  std::string head(unsigned status, Framing framing, std::size_t length = 0) {
    keepAlive = keepAlive && framing != Framing::close && decideKeepAlive();
    const bool oldClient = parser.version == 10;
    std::string out = oldClient ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    if (reason == "<unknown-status>") {
      out += "status code " + std::to_string(status);
    } else {
      out += reason;
    }
    out += "\r\n";
    bool dated = false;
    for (const auto& [name, value] : replyHeaders) {
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
          beast::iequals(name, "Connection")) {
        continue;
      }
      dated = dated || beast::iequals(name, "Date");
      out.append(name).append(": ").append(value).append("\r\n");
    }
    if (!dated) {
      out.append("Date: ").append(httpDate()).append("\r\n");
    }
    if (framing == Framing::length) {
      out.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
    } else if (framing == Framing::chunked) {
      out.append("Transfer-Encoding: chunked\r\n");
    }
    if (!keepAlive && !oldClient) {
      out.append("Connection: close\r\n");
    } else if (keepAlive && oldClient) {
      out.append("Connection: keep-alive\r\n");
    }
    out += "\r\n";
    started = true;
    return out;
  }

  void fail() {
    broken = true;
    keepAlive = false;
  }

  // A status that a reply can carry: three digits from 100 on; anything else is a fault here.
  static unsigned sendable(unsigned status) { return status < 100 || status > 999 ? 500 : status; }

  void send(unsigned status, std::string_view body) {
    if (started) {
      return;
    }
    status = sendable(status);
    const bool withBody = bodyAllowed(status);
    const std::string block = head(status, withBody ? Framing::length : Framing::none, body.size());
    beast::error_code ec;
    if (headOnly || !withBody || body.empty()) {
      net::write(socket, net::buffer(block), ec);
    } else {
      // Head and body in one gathered write; the body goes out from where it lies.
      const std::array<net::const_buffer, 2> pieces{net::buffer(block),
                                                    net::buffer(body.data(), body.size())};
      net::write(socket, pieces, ec);
    }
    ended = true;
    if (ec) {
      fail();
    }
  }

  bool beginStream(unsigned status) {
    if (started) {
      return !broken;
    }
    status = sendable(status);
    // A 1.0 client cannot read chunks: its stream ends when the connection closes.
    chunked = parser.version != 10;
    const std::string block = head(status, chunked ? Framing::chunked : Framing::close);
    streaming = true;
    beast::error_code ec;
    net::write(socket, net::buffer(block), ec);
    if (ec) {
      fail();
    }
    return !broken;
  }

  std::string chunkText{};  // reused for small chunks

  bool writeChunk(std::string_view data) {
    if (!streaming || ended || broken) {
      return false;
    }
    if (headOnly || data.empty()) {
      return true;
    }
    beast::error_code ec;
    if (chunked && data.size() <= smallChunk) {
      // A small piece (an event line) costs less as one contiguous buffer than as the four
      // pieces of a gathered chunk: the copy is cheaper than the kernel's per-piece work.
      chunkText.clear();
      appendChunkSize(chunkText, data.size());
      chunkText.append(data).append("\r\n");
      net::write(socket, net::buffer(chunkText), ec);
    } else if (chunked) {
      net::write(socket, http::make_chunk(net::const_buffer(data.data(), data.size())), ec);
    } else {
      net::write(socket, net::const_buffer(data.data(), data.size()), ec);
    }
    if (ec) {
      fail();
    }
    return !broken;
  }

  void endStream() {
    if (!streaming || ended) {
      return;
    }
    ended = true;
    if (broken || headOnly || !chunked) {
      return;
    }
    beast::error_code ec;
    net::write(socket, http::make_chunk_last(), ec);
    if (ec) {
      fail();
    }
  }

  std::expected<std::size_t, std::error_code> readBody(std::span<char> into) {
    if (parser.is_done() || into.empty()) {
      return 0;
    }
    beast::error_code ec;
    if (expectContinue && !continueSent && !started) {
      static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
      net::write(socket, net::const_buffer(goOn.data(), goOn.size()), ec);
      continueSent = true;
      if (ec) {
        fail();
        return std::unexpected(std::error_code(ec.value(), std::system_category()));
      }
    }
    while (true) {
      parser.output = into;
      http::read_some(socket, buffer, parser, ec);
      const std::size_t got = into.size() - parser.output.size();
      parser.output = {};
      if (ec == http::error::need_buffer) {
        ec = {};
      }
      if (ec) {
        fail();
        return std::unexpected(std::error_code(ec.value(), ec.category()));
      }
      if (got > 0 || parser.is_done()) {
        return got;
      }
    }
  }

  // Reads and drops what the handler left of the body; false when the connection must close.
  bool drainBody() {
    if (parser.is_done()) {
      return true;
    }
    if (expectContinue && !continueSent) {
      return false;
    }
    std::array<char, 16384> scratch{};
    std::uint64_t dropped = 0;
    while (!parser.is_done()) {
      const auto got = readBody(scratch);
      if (!got) {
        return false;
      }
      dropped += *got;
      if (dropped > drainLimit) {
        return false;
      }
    }
    return true;
  }
};

std::string_view Request::method() const {
  return exchange_->method;
}
std::string_view Request::escapedPath() const {
  return exchange_->escapedPath;
}
const std::string& Request::path() const {
  return exchange_->path;
}
std::string_view Request::query() const {
  return exchange_->query;
}

std::string_view Request::header(std::string_view name) const {
  return exchange_->parser.header(name);
}

void Request::forEachHeader(const std::function<void(std::string_view, std::string_view)>& visit) const {
  for (const auto& [name, value] : exchange_->parser.headers) {
    visit(name, value);
  }
}

std::expected<std::size_t, std::error_code> Request::readBody(std::span<char> into) {
  return exchange_->readBody(into);
}

bool Request::peerGone() const {
  pollfd watch{exchange_->socket.native_handle(), POLLRDHUP, 0};
  if (::poll(&watch, 1, 0) <= 0) {
    return false;
  }
  return (watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int Request::peerFd() const {
  return exchange_->socket.native_handle();
}

void Reply::setHeader(std::string_view name, std::string_view value) {
  exchange_->setHeader(name, value);
}

std::string_view Reply::header(std::string_view name) const {
  return exchange_->header(name);
}

void Reply::send(unsigned status, std::string_view body) {
  exchange_->send(status, body);
}
bool Reply::beginStream(unsigned status) {
  return exchange_->beginStream(status);
}
bool Reply::writeChunk(std::string_view data) {
  return exchange_->writeChunk(data);
}
void Reply::endStream() {
  exchange_->endStream();
}
bool Reply::started() const {
  return exchange_->started;
}

namespace {

// A minimal reply from the transport itself, for requests that never reach a handler.
void refuse(tcp::socket& socket, http::status status) {
  http::response<http::string_body> response{status, 11};
  response.set("Content-Type", "text/plain; charset=utf-8");
  response.set("Date", httpDate());
  response.body() = std::string(http::obsolete_reason(status)) + "\n";
  response.prepare_payload();
  response.keep_alive(false);
  beast::error_code ec;
  http::write(socket, response, ec);
}

// Ends a connection after its last reply without resetting it: closing a socket that still
// holds unread input makes the kernel reset the connection, and the client may lose the
// reply. So the sending side is shut first and what the client still sends is read and
// dropped, briefly and up to a bound. The caller closes the socket.
void finishGently(tcp::socket& socket) {
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  std::array<char, 16384> scratch{};
  std::size_t dropped = 0;
  while (!ec && dropped < 4U * 1024U * 1024U) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd watch{socket.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    dropped += socket.read_some(net::buffer(scratch), ec);
  }
}

// Serves one connection until it closes; runs on the connection's own thread.
// Reads and answers requests until the connection is done with.
void serveRequests(tcp::socket& socket, const Handler& handler) {
  beast::flat_buffer buffer;
  while (true) {
    RequestParser parser;
    parser.header_limit(headerLimit);
    parser.body_limit(boost::none);
    beast::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec == http::error::header_limit) {
      refuse(socket, http::status::request_header_fields_too_large);
      return;
    }
    if (ec) {
      // A header block that breaks the syntax gets 400; a connection that ended gets nothing.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        refuse(socket, http::status::bad_request);
      }
      return;
    }
    const auto target = splitTarget(parser.target);
    std::optional<std::string> path;
    if (target) {
      path = percentDecode(target->first);
    }
    if (!path) {
      refuse(socket, http::status::bad_request);
      return;
    }
    Exchange exchange{socket,        buffer,           parser,         parser.method,
                      target->first, std::move(*path), target->second, {}};
    exchange.headOnly = parser.method == "HEAD";
    exchange.expectContinue = beast::iequals(parser.header("Expect"), "100-continue");
    Request request(exchange);
    Reply reply(exchange);
    handler(request, reply);
    if (!exchange.started && !exchange.broken) {
      exchange.send(200, "");
    }
    exchange.endStream();
    if (!exchange.keepAlive || exchange.broken || !exchange.drainBody()) {
      return;
    }
  }
}

}  // namespace

// What the listener shares with its connections' threads: the open connections, so that a
// stop can cut them all, and whether it has stopped.
struct ListenerState {
  std::mutex lock;
  std::condition_variable closed;  // a connection was closed
  int fd = -1;                     // the listening socket
  bool stopped = false;
  std::unordered_set<int> open;  // the connections' sockets

  // Takes a new connection on; false once stopped.
  bool admit(int connection) {
    const std::lock_guard guard(lock);
    if (stopped) {
      return false;
    }
    open.insert(connection);
    return true;
  }

  // Before the socket is closed, so that a stop never cuts a descriptor reused meanwhile.
  void forget(int connection) {
    const std::lock_guard guard(lock);
    open.erase(connection);
    if (open.empty()) {
      closed.notify_all();
    }
  }
};

namespace {

// Serves one connection until it closes; runs on the connection's own thread.
void serveConnection(int fd, const Handler& handler, ListenerState& state) {
  beast::error_code ec;
  tcp::socket socket(ioContext());
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    state.forget(fd);
    ::close(fd);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  try {
    serveRequests(socket, handler);
  } catch (...) {
    // Whatever threw (a header value the reply fields cannot hold, memory) leaves nothing
    // to trust on this connection; the others go on.
  }
  finishGently(socket);
  state.forget(fd);
  socket.close(ec);
}

}  // namespace

Listener::Listener(int fd) : state_(std::make_shared<ListenerState>()) {
  state_->fd = fd;
}

Listener::Listener(Listener&& other) noexcept : state_(std::move(other.state_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (state_ && state_->fd >= 0) {
      ::close(state_->fd);
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

Listener::~Listener() {
  if (state_) {
    const std::lock_guard guard(state_->lock);
    if (state_->fd >= 0) {
      ::close(state_->fd);
      state_->fd = -1;
    }
  }
}

std::expected<Listener, ListenError> Listener::open(std::string_view host, std::string_view port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, std::string(host).c_str(), &address.sin_addr) != 1) {
    return std::unexpected(ListenError{false, "invalid address"});
  }
  const bool numeric = port.find_first_not_of("0123456789") == std::string_view::npos;
  if (numeric) {
    unsigned long number = 0;
    for (const char digit : port) {
      number = number * 10 + static_cast<unsigned long>(digit - '0');
      if (number > 65535) {
        return std::unexpected(ListenError{false, "invalid port"});
      }
    }
    address.sin_port = htons(static_cast<std::uint16_t>(number));
  } else {
    servent entry{};
    servent* found = nullptr;
    std::array<char, 4096> scratch{};
    const std::string name(port);
    if (::getservbyname_r(name.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 ||
        found == nullptr) {
      return std::unexpected(ListenError{false, "unknown port"});
    }
    address.sin_port = static_cast<in_port_t>(found->s_port);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(ListenError{false, std::system_category().message(errno)});
  }
  Listener listener(fd);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    return std::unexpected(
        ListenError{error == EADDRINUSE, "bind: " + std::system_category().message(error)});
  }
  return listener;
}

std::optional<std::string> Listener::serve(Handler handler) {
  using namespace std::chrono_literals;
  const std::shared_ptr<ListenerState> state = state_;
  // Connection threads may outlive this call by a moment; they share the handler with it.
  const auto shared = std::make_shared<const Handler>(std::move(handler));
  auto pause = 5ms;
  while (true) {
    const int fd = ::accept4(state->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      {
        const std::lock_guard guard(state->lock);
        if (state->stopped) {
          ::close(state->fd);  // the port is free from here on
          state->fd = -1;
          return std::nullopt;
        }
      }
      switch (error) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM: continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory for now: wait for connections to end, then retry.
          std::this_thread::sleep_for(pause);
          pause = std::min(pause * 2, std::chrono::milliseconds(1000));
          continue;
        default: return "accept: " + std::system_category().message(error);
      }
    }
    pause = 5ms;
    if (!state->admit(fd)) {
      ::close(fd);
      continue;
    }
    try {
      std::thread([fd, shared, state] { serveConnection(fd, *shared, *state); }).detach();
    } catch (const std::system_error&) {
      state->forget(fd);
      ::close(fd);
      std::this_thread::sleep_for(pause);
    }
  }
}

void Listener::stop() {
  const std::lock_guard guard(state_->lock);
  if (state_->stopped) {
    return;
  }
  state_->stopped = true;
  // Ends a blocked accept at once and refuses every connection from now on.
  if (state_->fd >= 0) {
    ::shutdown(state_->fd, SHUT_RDWR);
  }
  // Blocked reads and writes on each connection end; polls on it see the page as gone.
  for (const int connection : state_->open) {
    ::shutdown(connection, SHUT_RDWR);
  }
}

std::size_t Listener::waitClosed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(state_->lock);
  state_->closed.wait_until(guard, deadline, [this] { return state_->open.empty(); });
  return state_->open.size();
}

}  // namespace vesk

#include "proxy/main/transport/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "proxy/main/common/console.h"
#include "proxy/main/common/text.h"
#include "proxy/main/transport/header_list.h"
#include "proxy/main/transport/loops.h"
#include "proxy/main/transport/peer.h"
#include "proxy/main/transport/readiness.h"
#include "proxy/main/transport/sockets.h"
#include "proxy/main/transport/splice.h"
#include "proxy/main/transport/write_whole.h"

namespace vesk {

using namespace std::string_view_literals;

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Browsers send every cookie of 127.0.0.1, whatever the port, so header blocks grow large.
constexpr std::uint32_t headerLimit = 1U << 20U;
// A body left unread after the reply is read and dropped up to this size; beyond it the
// connection is closed instead, so that the body is never parsed as the next request.
constexpr std::uint64_t drainLimit = 256UL * 1024UL;

// Pieces up to this size are framed into one buffer before they are written.
constexpr std::size_t smallChunk = 16UL * 1024UL;
// Room for one read of a request body.
constexpr std::size_t bodyRead = 64UL * 1024UL;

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
  out += "\r\n"sv;
}

// The text changes once a second, so each loop keeps the last one it made; the view holds
// until the loop asks again.
std::string_view httpDate() {
  thread_local std::time_t madeFor = -1;
  thread_local std::string made;
  const std::time_t now = std::time(nullptr);
  if (now != madeFor) {
    std::tm utc{};
    char text[64] = "";
    std::size_t length = 0;
    if (utcClock(now, utc)) {
      length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    }
    made.assign(text, length);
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
  std::span<char> output;  // where body bytes go; shrinks as it fills

  [[nodiscard]] const HeaderList& headers() const {
    static const HeaderList none;
    return lines_ ? **lines_ : none;
  }
  [[nodiscard]] std::string_view header(std::string_view name) const { return headers().get(name); }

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
    // Taken with the first line, not before: a kept connection waits for its next request
    // with a parser made ahead, and an idle connection holds no header storage.
    if (!lines_) {
      lines_.emplace();
    }
    (*lines_)->add(name, value);
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::optional<HeaderLease> lines_;

  std::size_t take(std::string_view body, beast::error_code& ec) {
    const std::size_t count = std::min(body.size(), output.size());
    body.copy(output.data(), count);
    output = output.subspan(count);
    if (count < body.size()) {
      ec = http::error::need_buffer;
    }
    return count;
  }
};

// I/O results as values: nothing on the request path throws for a closed peer.
constexpr auto asResult = net::as_tuple(net::use_awaitable);

// Whether a failed read of the page's socket read its end (a close, a reset, a stop's cut)
// rather than bytes that break the syntax. Once a read took less than it asked for, Asio's
// reactor waits for the socket's next readiness change before it reads again, and a socket
// whose end was read never changes again: a second read of it would never complete. So
// nothing reads a page's socket after its end.
bool endOfInput(const beast::error_code& ec) {
  return ec.category() != http::make_error_code(http::error::bad_target).category() ||
         ec == http::error::end_of_stream || ec == http::error::partial_message;
}

}  // namespace

// Everything about one request and its reply while its handler runs.
class PeerWatch;

// The page's watch of one request, kept from the first watched work to the handler's end, so
// that works watched one after the other (a lookup, then the relay) share one pending peek.
struct WatchHold {
  WatchHold() = default;
  WatchHold(const WatchHold&) = delete;
  WatchHold& operator=(const WatchHold&) = delete;
  ~WatchHold();
  // Nothing is called, and the socket not touched, from now on.
  void end();
  std::shared_ptr<PeerWatch> watch;
};

struct Exchange {
  tcp::socket& socket;
  beast::flat_buffer& buffer;
  RequestParser& parser;
  bool& inputEnded;  // the connection's: its end has been read (see endOfInput)
  std::string_view method;
  std::string_view escapedPath;
  std::string path;
  std::string_view query;
  // The reply's headers in the order set; kept here rather than in Beast's fields, which
  // cannot hold one value beyond 64 KiB (an echoed Origin may be longer).
  HeaderList& replyHeaders;
  bool headOnly = false;
  bool expectContinue = false;
  bool continueSent = false;
  bool started = false;
  bool streaming = false;
  bool chunked = false;
  // What a stream framed by its length still owes the page; none for chunks or a stream that
  // the connection's end closes.
  std::optional<std::uint64_t> owed = std::nullopt;
  bool ended = false;
  bool keepAlive = true;
  bool broken = false;
  // Reused for the framing of small chunks, and for gathered writes.
  // NOLINTNEXTLINE(readability-redundant-member-init): without it g++ -Wextra warns where it is left out
  std::string chunkText{};
  // NOLINTNEXTLINE(readability-redundant-member-init): without it g++ -Wextra warns where it is left out
  std::vector<net::const_buffer> pieces{};
  // A head that goes out in front of the next gathered write's pieces.
  // NOLINTNEXTLINE(readability-redundant-member-init): without it g++ -Wextra warns where it is left out
  std::string leadingHead{};
  // NOLINTNEXTLINE(readability-redundant-member-init): without it g++ -Wextra warns where it is left out
  WatchHold watch{};

  // Whether the connection may carry another request once this reply is out.
  bool decideKeepAlive() {
    // A connection whose end was read carries no next request.
    if (!parser.keep_alive() || broken || inputEnded) {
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

  void setHeader(std::string_view name, std::string_view value) { replyHeaders.set(name, value); }

  [[nodiscard]] std::string_view header(std::string_view name) const { return replyHeaders.get(name); }

  enum class Framing : std::uint8_t { none, length, chunked, close };

  // The status line and the header block. The transport owns the framing headers: any that a
  // handler set are left out in favour of its own.
  std::string head(unsigned status, Framing framing, std::size_t length = 0) {
    keepAlive = keepAlive && framing != Framing::close && decideKeepAlive();
    const bool oldClient = parser.version == 10;
    // Room for the whole block up front: one allocation, not one per doubling.
    std::size_t room = 160;
    for (const auto& [name, value] : replyHeaders) {
      room += name.size() + value.size() + 4;
    }
    std::string out;
    out.reserve(room);
    out = oldClient ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    if (reason == "<unknown-status>") {
      out += "status code " + std::to_string(status);
    } else {
      out += reason;
    }
    out += "\r\n"sv;
    bool dated = false;
    for (const auto& [name, value] : replyHeaders) {
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
          beast::iequals(name, "Connection")) {
        continue;
      }
      dated = dated || beast::iequals(name, "Date");
      out.append(name).append(": "sv).append(value).append("\r\n"sv);
    }
    if (!dated) {
      out.append("Date: "sv).append(httpDate()).append("\r\n"sv);
    }
    if (framing == Framing::length) {
      out.append("Content-Length: "sv).append(std::to_string(length)).append("\r\n"sv);
    } else if (framing == Framing::chunked) {
      out.append("Transfer-Encoding: chunked\r\n"sv);
    }
    if (!keepAlive && !oldClient) {
      out.append("Connection: close\r\n"sv);
    } else if (keepAlive && oldClient) {
      out.append("Connection: keep-alive\r\n"sv);
    }
    out += "\r\n"sv;
    started = true;
    return out;
  }

  void fail() {
    broken = true;
    keepAlive = false;
  }

  // Writes `buffers` whole; a failure breaks the connection.
  template <class Buffers>
  Task<bool> writeAll(const Buffers& buffers) {
    co_return wrote(co_await writeWhole(socket, buffers));
  }

  // Takes a write's end: a failure breaks the connection. False once it is broken.
  bool wrote(const boost::system::error_code& ec) {
    if (ec) {
      fail();
    }
    return !broken;
  }

  // A status that a reply can carry: three digits from 100 on; anything else is a fault here.
  static unsigned sendable(unsigned status) { return status < 100 || status > 999 ? 500 : status; }

  Task<void> send(unsigned status, std::string_view body) {
    if (started) {
      co_return;
    }
    status = sendable(status);
    const bool withBody = bodyAllowed(status);
    const std::string block = head(status, withBody ? Framing::length : Framing::none, body.size());
    ended = true;
    if (headOnly || !withBody || body.empty()) {
      co_await writeAll(net::buffer(block));
      co_return;
    }
    // Head and body in one gathered write; the body goes out from where it lies. Written here
    // rather than through writeAll: a reply that goes out at once costs no coroutine more.
    const std::array<net::const_buffer, 2> both{net::buffer(block), net::buffer(body.data(), body.size())};
    AtOnce once = writeAtOnce(socket, both);
    if (!once.done) {
      once.ec = co_await writeRest(socket, both, once.taken);
    }
    wrote(once.ec);
  }

  Task<bool> beginStream(unsigned status, std::optional<std::uint64_t> length, std::string_view first) {
    const std::array<std::string_view, 1> one{first};
    if (started) {
      if (first.empty()) {
        co_return !broken;
      }
      co_return co_await writeChunks(one);
    }
    status = sendable(status);
    std::string block;
    if (length && bodyAllowed(status)) {
      // Its length known, the body goes out as it comes, unframed, and the connection stays.
      chunked = false;
      owed = headOnly ? 0 : *length;
      block = head(status, Framing::length, static_cast<std::size_t>(*length));
    } else {
      // A 1.0 client cannot read chunks: its stream ends when the connection closes.
      chunked = parser.version != 10;
      block = head(status, chunked ? Framing::chunked : Framing::close);
    }
    streaming = true;
    if (first.empty() || headOnly) {
      co_return co_await writeAll(net::buffer(block));
    }
    // The head goes out in front of the first piece, in one gathered write.
    leadingHead = std::move(block);
    co_return co_await writeChunks(one);
  }

  // Adds one piece to the pending gathered write. A small piece (an event line) is framed
  // into one contiguous buffer with its neighbours: the copy costs less than the kernel's
  // work per extra piece. A large one goes out from where it lies.
  void frame(std::string_view data, std::vector<std::string>& sizeLines) {
    if (!chunked) {
      if (owed) {
        // Never past the announced length: what would follow it is another reply to the page.
        overrun = overrun || data.size() > *owed;
        data = data.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), *owed)));
        *owed -= data.size();
      }
      if (!data.empty()) {
        pieces.emplace_back(data.data(), data.size());
      }
      return;
    }
    if (data.size() <= smallChunk) {
      appendChunkSize(chunkText, data.size());
      chunkText.append(data).append("\r\n"sv);
      return;
    }
    flushFramed();
    sizeLines.emplace_back();
    appendChunkSize(sizeLines.back(), data.size());
    pieces.emplace_back(sizeLines.back().data(), sizeLines.back().size());
    pieces.emplace_back(data.data(), data.size());
    pieces.emplace_back("\r\n", 2);
  }

  // Moves the small framed chunks gathered so far into the write. `chunkText` must not grow
  // after this until the write is out, so each call starts a fresh region of it.
  void flushFramed() {
    if (framedFrom < chunkText.size()) {
      pieces.emplace_back(chunkText.data() + framedFrom, chunkText.size() - framedFrom);
      framedFrom = chunkText.size();
    }
  }
  std::size_t framedFrom = 0;
  bool overrun = false;

  Task<bool> writeChunks(std::span<const std::string_view> data) {
    if (!streaming || ended || broken) {
      co_return false;
    }
    if (headOnly) {
      co_return true;
    }
    pieces.clear();
    if (!leadingHead.empty()) {
      pieces.emplace_back(leadingHead.data(), leadingHead.size());
    }
    chunkText.clear();
    framedFrom = 0;
    // Reserved up front so that no buffer already listed moves when the text grows.
    std::size_t smallBytes = 0;
    std::size_t large = 0;
    for (const std::string_view piece : data) {
      if (piece.size() <= smallChunk) {
        smallBytes += piece.size() + 20;
      } else {
        ++large;
      }
    }
    chunkText.reserve(smallBytes);
    std::vector<std::string> sizeLines;
    sizeLines.reserve(large);
    for (const std::string_view piece : data) {
      if (!piece.empty()) {
        frame(piece, sizeLines);
      }
    }
    flushFramed();
    // As in `send`: a write that goes out at once costs no coroutine more.
    AtOnce once = writeAtOnce(socket, pieces);
    if (!once.done) {
      once.ec = co_await writeRest(socket, pieces, once.taken);
    }
    leadingHead.clear();
    if (!wrote(once.ec)) {
      co_return false;
    }
    if (overrun) {
      fail();
      co_return false;
    }
    co_return true;
  }

  Task<bool> writeChunk(std::string_view data) {
    const std::array<std::string_view, 1> one{data};
    co_return co_await writeChunks(one);
  }

  // Only a stream framed by its length takes bytes it never sees: chunks need their sizes.
  Task<std::optional<Spliced>> spliceFrom(tcp::socket& from, std::uint64_t count) {
    if (!streaming || ended || broken || headOnly || chunked || !owed || *owed < count) {
      co_return std::nullopt;
    }
    limitUnsent(socket.native_handle());
    auto moved = co_await spliceBetween(from, socket, count);
    if (moved) {
      *owed -= moved->count;
      if (moved->toFailed) {
        fail();
      }
    }
    co_return moved;
  }

  Task<void> endStream() {
    if (!streaming || ended) {
      co_return;
    }
    ended = true;
    if (owed && *owed > 0) {
      // The body ended short of its announced length: only the connection's end can tell the
      // page so, never a next reply read as the rest of this one.
      fail();
    }
    if (broken || headOnly || !chunked) {
      co_return;
    }
    static constexpr std::string_view last = "0\r\n\r\n";
    co_await writeAll(net::buffer(last.data(), last.size()));
  }

  Task<std::expected<std::size_t, std::error_code>> readBody(std::span<char> into) {
    if (parser.is_done() || into.empty()) {
      co_return 0;
    }
    if (broken || inputEnded) {
      co_return std::unexpected(std::make_error_code(std::errc::connection_aborted));
    }
    if (expectContinue && !continueSent && !started) {
      static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
      continueSent = true;
      const auto [ec, written] =
          co_await net::async_write(socket, net::buffer(goOn.data(), goOn.size()), asResult);
      static_cast<void>(written);
      if (ec) {
        fail();
        co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
      }
    }
    // Beast reads as much as the buffer has room for, 512 bytes at the least: room for one
    // large read while a body comes. The buffer is given back once the exchange is over.
    if (buffer.capacity() - buffer.size() < bodyRead) {
      buffer.reserve(buffer.size() + bodyRead);
    }
    while (true) {
      parser.output = into;
      auto [ec, count] = co_await http::async_read_some(socket, buffer, parser, asResult);
      static_cast<void>(count);
      const std::size_t got = into.size() - parser.output.size();
      parser.output = {};
      if (ec == http::error::need_buffer) {
        ec = {};
      }
      if (ec) {
        // A read that the handler withdrew leaves the connection whole: the reply still goes
        // out, and the rest of the body is dealt with after it like any body left unread.
        if (ec != net::error::operation_aborted) {
          fail();
          inputEnded = inputEnded || endOfInput(ec);
        }
        co_return std::unexpected(std::error_code(ec.value(), ec.category()));
      }
      if (got > 0 || parser.is_done()) {
        co_return got;
      }
    }
  }

  // Whether the handler left some of the request's body unread.
  [[nodiscard]] bool bodyLeft() const { return !parser.is_done(); }

  // Reads and drops what the handler left of the body; false when the connection must close.
  // Its own coroutine, called only when a body is left: the scratch space makes the frame
  // 16 KiB, too large to take for every request.
  Task<bool> drainBody() {
    if (expectContinue && !continueSent) {
      co_return false;
    }
    std::array<char, 16384> scratch{};
    std::uint64_t dropped = 0;
    while (!parser.is_done()) {
      const auto got = co_await readBody(scratch);
      if (!got) {
        co_return false;
      }
      dropped += *got;
      if (dropped > drainLimit) {
        co_return false;
      }
    }
    co_return true;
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
  for (const auto& [name, value] : exchange_->parser.headers()) {
    visit(name, value);
  }
}

Task<std::expected<std::size_t, std::error_code>> Request::readBody(std::span<char> into) {
  return exchange_->readBody(into);
}

bool Request::peerGone() const {
  return peerClosed(exchange_->socket.native_handle());
}

namespace {

// How soon a page's close is looked for again while bytes it sent lie unread before it.
constexpr auto bytesAheadRecheck = std::chrono::milliseconds(20);

}  // namespace

// Watches a page's connection for its close while a handler's works run. Each wake-up (a
// FIN, a reset, or bytes sent ahead) is checked; the watch goes on until the handler ends. A
// close seen between two works is told to the next.
class PeerWatch : public std::enable_shared_from_this<PeerWatch> {
 public:
  explicit PeerWatch(Exchange& exchange) : exchange_(exchange), socket_(exchange.socket) {}

  // Arms the wait, which looks at once: Asio tries a receive on the spot when the socket has
  // none pending, as here (the head has been read, the handler's own reads have not begun),
  // and Windows' peek completes at once when there is news. Only after its end was read does
  // Asio's reactor skip that try and wait for a change that a closed socket never makes; then
  // the close is looked for here, after the arming, so that one in between is not missed.
  void begin() {
    arm();
    if (exchange_.inputEnded && !over_ && !gone_ && peerClosed(socket_.native_handle())) {
      sawClose();
    }
  }

  // A work starts: `onGone` is called once if the page goes while it runs, at once if it
  // has gone already.
  void attach(std::function<void()> onGone) {
    onGone_ = std::move(onGone);
    if (gone_) {
      tell();
    }
  }

  // The work has ended: its `onGone` is not called from now on.
  void detach() { onGone_ = nullptr; }

  // The handler has ended: nothing is called, and the socket not touched, from now on.
  void end() {
    over_ = true;
    onGone_ = nullptr;
    // A peek still waiting leaves the page's socket known empty: the next request's read
    // waits for news at once.
    cancelReceives(socket_, [this] { signal_.emit(net::cancellation_type::all); });
  }

 private:
  // A peeking receive rather than a wait for readiness: after a read that emptied the socket,
  // Asio queues it on the reactor as it stands, where a wait would re-register the socket
  // with the system first. It reads nothing: what it sees stays for the next request.
  void arm() {
    socket_.async_receive(net::buffer(&peeked_, 1), tcp::socket::message_peek,
                          net::bind_cancellation_slot(
                              signal_.slot(), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                          std::size_t got) {
                                // Over: the socket may be gone already, so it is not touched.
                                if (self->over_) {
                                  return;
                                }
                                // Aborted while the handler runs: only a cut of the connection (a
                                // stop's, on Windows) cancels the socket's receives.
                                if (ec == net::error::operation_aborted) {
                                  if (peerClosed(self->socket_.native_handle())) {
                                    self->sawClose();
                                  }
                                  return;
                                }
                                // The page's FIN with nothing before it (or a reset): the peek read the
                                // socket's end, after which Asio's reactor waits for a change that never
                                // comes rather than try a read, so nothing may wait on its input again.
                                if (ec) {
                                  self->exchange_.inputEnded = self->exchange_.inputEnded || endOfInput(ec);
                                }
                                // A reset, the page's FIN (nothing to peek), or a FIN behind bytes sent
                                // ahead.
                                if (ec || got == 0 || peerClosed(self->socket_.native_handle())) {
                                  self->sawClose();
                                  return;
                                }
                                // Where a close behind the bytes cannot be seen, they are read first.
                                if (!peerClosedBehindUnread && self->readAhead()) {
                                  return;
                                }
                                self->later();
                              }));
  }

  // Moves what the page sent ahead into the connection's buffer, where the next request's read
  // parses it first, and watches again: on a system that tells a close only once everything
  // before it was read, so the next peek sees the close. Only once the body has been read whole
  // (before, the bytes are the body's, and the handler's own read may be pending), and no more
  // than a request head may hold. False when nothing was moved: the bytes are looked at later.
  bool readAhead() {
    if (!exchange_.parser.is_done() || exchange_.inputEnded) {
      return false;
    }
    boost::system::error_code ec;
    const std::size_t ready = socket_.available(ec);
    const std::size_t held = exchange_.buffer.size();
    if (ec || ready == 0 || held >= headerLimit) {
      return false;
    }
    // The peek saw these bytes arrive: the read takes them without waiting.
    const std::size_t got =
        socket_.read_some(exchange_.buffer.prepare(std::min(ready, headerLimit - held)), ec);
    exchange_.buffer.commit(got);
    if (ec) {
      exchange_.inputEnded = endOfInput(ec);
      sawClose();
      return true;
    }
    arm();
    return true;
  }

  // Bytes lie ahead (a next request, a body not read yet): the socket stays readable, so a
  // receive armed again would complete at once, over and over, and spin the loop. The close
  // behind them is looked for a little later instead, until the bytes are read.
  void later() {
    if (!retry_) {
      retry_.emplace(socket_.get_executor());
    }
    retry_->expires_after(bytesAheadRecheck);
    retry_->async_wait(net::bind_cancellation_slot(
        signal_.slot(), [self = shared_from_this()](const boost::system::error_code& ec) {
          if (ec || self->over_) {
            return;
          }
          if (peerClosed(self->socket_.native_handle())) {
            self->sawClose();
            return;
          }
          self->arm();
        }));
  }

  void sawClose() {
    gone_ = true;
    tell();
  }

  void tell() {
    if (onGone_) {
      const std::function<void()> onGone = std::move(onGone_);
      onGone_ = nullptr;
      onGone();
    }
  }

  Exchange& exchange_;
  tcp::socket& socket_;
  std::function<void()> onGone_;
  net::cancellation_signal signal_;
  // Made when first needed: most requests never look again, and a timer is costly to make.
  std::optional<net::steady_timer> retry_;
  char peeked_ = 0;
  bool gone_ = false;  // the close was seen: the watch is not armed again
  bool over_ = false;
};

WatchHold::~WatchHold() {
  end();
}

void WatchHold::end() {
  if (watch) {
    watch->end();
    watch.reset();
  }
}

namespace {

// Detaches a work from the watch however it ends, a throw included: an `onGone` left attached
// would be called into the handler's frame after that had gone.
class WatchDetach {
 public:
  explicit WatchDetach(PeerWatch& watch) : watch_(watch) {}
  WatchDetach(const WatchDetach&) = delete;
  WatchDetach& operator=(const WatchDetach&) = delete;
  ~WatchDetach() { watch_.detach(); }

 private:
  PeerWatch& watch_;
};

}  // namespace

Task<void> Request::watched(Task<void> work, std::function<void()> onGone) {
  std::shared_ptr<PeerWatch>& held = exchange_->watch.watch;
  const bool fresh = !held;
  if (fresh) {
    held = std::make_shared<PeerWatch>(*exchange_);
  }
  // Kept alive here too: the handler's end may come while the work unwinds.
  const std::shared_ptr<PeerWatch> watch = held;
  const WatchDetach detaching(*watch);
  watch->attach(std::move(onGone));
  if (fresh) {
    watch->begin();
  }
  co_await std::move(work);
}

void Reply::setHeader(std::string_view name, std::string_view value) {
  exchange_->setHeader(name, value);
}

std::string_view Reply::header(std::string_view name) const {
  return exchange_->header(name);
}

Task<void> Reply::send(unsigned status, std::string_view body) {
  return exchange_->send(status, body);
}
Task<bool> Reply::beginStream(unsigned status, std::optional<std::uint64_t> length, std::string_view first) {
  return exchange_->beginStream(status, length, first);
}
Task<bool> Reply::writeChunk(std::string_view data) {
  return exchange_->writeChunk(data);
}
Task<bool> Reply::writeChunks(std::span<const std::string_view> pieces) {
  return exchange_->writeChunks(pieces);
}
Task<std::optional<Spliced>> Reply::spliceFrom(tcp::socket& from, std::uint64_t count) {
  return exchange_->spliceFrom(from, count);
}
Task<void> Reply::endStream() {
  return exchange_->endStream();
}
bool Reply::started() const {
  return exchange_->started;
}

// What the listener shares with the loops: whether it has stopped, how many connections
// are open, and how serving ended.
struct ListenerState {
  SocketHandle fd = noSocket;  // the listening socket, until the accepting loop takes it
  std::atomic<bool> stopped{false};
  std::atomic<std::size_t> open{0};
  Loops* loops = nullptr;

  std::mutex lock;  // for the waits below only: never taken per request
  std::condition_variable changed;
  bool serving = false;
  std::optional<std::string> failure;  // why accepting ended, when it failed

  // A connection closed; the waits hear of the last one.
  void closed() {
    if (open.fetch_sub(1) == 1) {
      const std::lock_guard guard(lock);
      changed.notify_all();
    }
  }

  // Under the lock, so that a stop never shuts a descriptor number reused meanwhile.
  void closeListening(tcp::acceptor& acceptor) {
    const std::lock_guard guard(lock);
    boost::system::error_code ignored;
    acceptor.close(ignored);
    fd = noSocket;
  }

  // For a listener that never served; once serving began the accepting loop owns the socket
  // and closes it, on its own thread, hence the lock.
  void closeUnserved() {
    const std::lock_guard guard(lock);
    if (fd != noSocket && loops == nullptr) {
      closeSocket(fd);
      fd = noSocket;
    }
  }

  // Accepting ended, with `why` when it failed.
  void servingEnded(std::optional<std::string> why) {
    const std::lock_guard guard(lock);
    serving = false;
    failure = std::move(why);
    changed.notify_all();
  }
};

namespace {

// The connections open on the current loop, so that a stop can cut them; each loop touches
// its own set only.
thread_local std::unordered_set<tcp::socket*> loopConnections;

// Cuts every connection of the current loop: reads end, writes fail, watches fire.
void cutLoopConnections() {
  for (tcp::socket* socket : loopConnections) {
    cutSocket(socket->native_handle());
  }
}

// A minimal reply from the transport itself, for requests that never reach a handler. The
// reply to HEAD ends with its head: a body there would be read as the start of another reply.
Task<void> refuse(tcp::socket& socket, http::status status, bool headOnly) {
  http::response<http::string_body> response{status, 11};
  response.set("Content-Type", "text/plain; charset=utf-8");
  response.set("Date", httpDate());
  response.body() = std::string(http::obsolete_reason(status)) + "\n";
  response.prepare_payload();
  response.keep_alive(false);
  if (headOnly) {
    http::response_serializer<http::string_body> serializer(response);
    co_await http::async_write_header(socket, serializer, asResult);
  } else {
    co_await http::async_write(socket, response, asResult);
  }
}

// Reads and drops what the client still sends, up to a bound; ends on error or cancel.
Task<void> dropInput(tcp::socket& socket) {
  std::array<char, 16384> scratch{};
  std::size_t dropped = 0;
  while (dropped < 4UL * 1024UL * 1024UL) {
    const auto [ec, got] = co_await socket.async_read_some(net::buffer(scratch), asResult);
    if (ec) {
      co_return;
    }
    dropped += got;
  }
}

// Ends a connection after its last reply without resetting it: closing a socket that still
// holds unread input makes the kernel reset the connection, and the client may lose the
// reply. So the sending side is shut first and what the client still sends is read and
// dropped, briefly and up to a bound. A socket whose end was read already holds nothing more
// (and could not be read again). The caller closes the socket.
Task<void> finishGently(tcp::socket& socket, bool inputEnded) {
  using namespace net::experimental::awaitable_operators;
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec || inputEnded) {
    co_return;
  }
  net::steady_timer grace(socket.get_executor(), std::chrono::milliseconds(500));
  co_await (dropInput(socket) || grace.async_wait(asResult));
}

// The request's target as the handler sees it, or nothing when it is malformed.
struct Target {
  std::string_view escapedPath;
  std::string_view query;
  std::string path;
};

std::optional<Target> readTarget(std::string_view text) {
  const auto split = splitTarget(text);
  if (!split) {
    return std::nullopt;
  }
  auto path = percentDecode(split->first);
  if (!path) {
    return std::nullopt;
  }
  return Target{.escapedPath = split->first, .query = split->second, .path = std::move(*path)};
}

// Reads the next request's header. False when the connection is done with: it ended, or it
// was refused (431, 400) here.
Task<bool> readHead(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                    bool& inputEnded) {
  parser.header_limit(headerLimit);
  parser.body_limit(boost::none);
  const auto [ec, count] = co_await http::async_read_header(socket, buffer, parser, asResult);
  static_cast<void>(count);
  inputEnded = ec && endOfInput(ec);
  if (ec == http::error::header_limit) {
    co_await refuse(socket, http::status::request_header_fields_too_large, parser.method == "HEAD");
    co_return false;
  }
  if (ec) {
    // A header block that breaks the syntax gets 400; a connection that ended gets nothing.
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      co_await refuse(socket, http::status::bad_request, parser.method == "HEAD");
    }
    co_return false;
  }
  co_return true;
}

// Runs the handler for one parsed request and completes its reply. False when the
// connection must close afterwards.
Task<bool> exchangeOne(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                       bool& inputEnded, const Handler& handler) {
  auto target = readTarget(parser.target);
  if (!target) {
    co_await refuse(socket, http::status::bad_request, parser.method == "HEAD");
    co_return false;
  }
  HeaderLease replyHeaders;
  Exchange exchange{.socket = socket,
                    .buffer = buffer,
                    .parser = parser,
                    .inputEnded = inputEnded,
                    .method = parser.method,
                    .escapedPath = target->escapedPath,
                    .path = std::move(target->path),
                    .query = target->query,
                    .replyHeaders = *replyHeaders};
  exchange.headOnly = parser.method == "HEAD";
  exchange.expectContinue = beast::iequals(parser.header("Expect"), "100-continue");
  Request request(exchange);
  Reply reply(exchange);
  co_await handler(request, reply);
  exchange.watch.end();
  if (!exchange.started && !exchange.broken) {
    co_await exchange.send(200, "");
  }
  co_await exchange.endStream();
  // Spelled out: in a co_return, GCC 12 runs a co_await on the right of && even when the left
  // is false, and a drain of a connection that is done with reads a socket whose end was read.
  // A page whose end was read while the reply went out (its watch saw it) has no next request.
  if (!exchange.keepAlive || exchange.broken || inputEnded) {
    co_return false;
  }
  if (!exchange.bodyLeft()) {
    co_return true;
  }
  co_return co_await exchange.drainBody();
}

// Reads and answers requests until the connection is done with; `inputEnded` tells whether
// the page's end was read meanwhile.
Task<void> serveRequests(tcp::socket& socket, const Handler& handler, bool& inputEnded) {
  beast::flat_buffer buffer;
  while (true) {
    RequestParser parser;
    if (!co_await readHead(socket, buffer, parser, inputEnded) ||
        !co_await exchangeOne(socket, buffer, parser, inputEnded, handler)) {
      co_return;
    }
    // An idle connection keeps no more memory than it needs (most hold thousands), but the
    // usual small buffer stays, so that the next request does not allocate it anew.
    if (buffer.size() == 0 && buffer.capacity() > smallChunk) {
      buffer.shrink_to_fit();
    }
  }
}

// One connection from its accept to its close, on its own loop.
Task<void> serveConnection(tcp::socket socket, std::shared_ptr<const Handler> handler,
                           std::shared_ptr<ListenerState> state) {
  loopConnections.insert(&socket);
  if (state->stopped) {
    // Accepted just as the stop began, after its cut of this loop.
    cutSocket(socket.native_handle());
  }
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  bool inputEnded = false;
  try {
    co_await serveRequests(socket, *handler, inputEnded);
  } catch (...) {  // NOLINT(bugprone-empty-catch): the connection closes below
    // Whatever threw (a header value the reply fields cannot hold, memory) leaves nothing
    // to trust on this connection; the others go on.
  }
  co_await finishGently(socket, inputEnded);
  loopConnections.erase(&socket);
  socket.close(ec);
  state->closed();
}

// Accepts on the first loop and hands each connection to the next loop in turn.
Task<void> acceptConnections(std::shared_ptr<ListenerState> state, std::shared_ptr<const Handler> handler) {
  Loops& loops = *state->loops;
  boost::system::error_code ec;
  tcp::acceptor acceptor(co_await net::this_coro::executor);
  acceptor.assign(tcp::v4(), state->fd, ec);
  if (ec) {
    state->servingEnded("accept: " + ec.message());
    co_return;
  }
  auto pause = std::chrono::milliseconds(5);
  net::steady_timer wait(co_await net::this_coro::executor);
  while (true) {
    net::io_context& loop = loops.next();
    auto [error, socket] = co_await acceptor.async_accept(loop, asResult);
    if (state->stopped) {
      state->closeListening(acceptor);  // the port is free from here on
      state->servingEnded(std::nullopt);
      co_return;
    }
    if (error && transientAcceptError(error)) {
      continue;
    }
    if (error && outOfResources(error)) {
      // Out of descriptors or memory for now: wait for connections to end, then retry.
      wait.expires_after(pause);
      co_await wait.async_wait(asResult);
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    if (error) {
      state->closeListening(acceptor);
      state->servingEnded("accept: " + error.message());
      co_return;
    }
    pause = std::chrono::milliseconds(5);
    state->open.fetch_add(1);
    net::co_spawn(loop, serveConnection(std::move(socket), handler, state), net::detached);
  }
}

}  // namespace

Listener::Listener(SocketHandle fd) : state_(std::make_shared<ListenerState>()) {
  state_->fd = fd;
}

Listener::Listener(Listener&& other) noexcept : state_(std::move(other.state_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (state_) {
      state_->closeUnserved();
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

Listener::~Listener() {
  if (state_) {
    state_->closeUnserved();
  }
}

std::expected<Listener, ListenError> Listener::open(std::string_view host, std::string_view port) {
  auto fd = listenOn(host, port);
  if (!fd) {
    return std::unexpected(std::move(fd.error()));
  }
  return Listener(*fd);
}

std::uint16_t Listener::port() const {
  // The accepting loop may be closing the socket meanwhile.
  const std::lock_guard guard(state_->lock);
  return state_->fd == noSocket ? 0 : localPort(state_->fd);
}

std::optional<std::string> Listener::serve(Loops& loops, Handler handler) {
  const std::shared_ptr<ListenerState> state = state_;
  {
    const std::lock_guard guard(state->lock);
    state->loops = &loops;
    state->serving = true;
  }
  // Connections may outlive this call by a moment; they share the handler with it.
  auto shared = std::make_shared<const Handler>(std::move(handler));
  net::co_spawn(loops.at(0), acceptConnections(state, std::move(shared)), net::detached);
  // A stop returns at once, without waiting for the accepting loop: a loop may be held up
  // (by a console that takes nothing, say), and the stop must go on regardless.
  std::unique_lock guard(state->lock);
  state->changed.wait(guard, [&] { return !state->serving || state->stopped; });
  return state->stopped ? std::nullopt : state->failure;
}

void Listener::stop() {
  Loops* loops = nullptr;
  {
    const std::lock_guard guard(state_->lock);
    if (state_->stopped.exchange(true)) {
      return;
    }
    state_->changed.notify_all();
    // Ends the pending accept at once and refuses every connection from now on.
    if (state_->fd != noSocket) {
      stopAccepting(state_->fd);
    }
    loops = state_->loops;
  }
  if (loops == nullptr) {
    return;  // not serving yet: no connection exists
  }
  for (std::size_t i = 0; i < loops->size(); ++i) {
    net::post(loops->at(i), cutLoopConnections);
  }
}

std::size_t Listener::waitClosed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(state_->lock);
  state_->changed.wait_until(guard, deadline, [this] { return state_->open.load() == 0; });
  return state_->open.load();
}

}  // namespace vesk

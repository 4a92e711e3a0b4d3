// The outgoing client reading a remote's reply: a server of this target's own on 127.0.0.1
// answers the client's request with the input, written in pieces, then closes. Input: one
// byte of settings (bit 0: the request is HEAD; bits 1 to 3: the piece size), then the reply.
// The client's reading is held against Beast's own parser reading the same bytes into one
// string: a reply that parser takes whole the client relays with the same status and body;
// one it refuses, the client refuses too, as a failure with a cause.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "fuzz/property.h"
#include "proxy/main/client/http_client.h"
#include "proxy/main/transport/loops.h"

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

using vesk::fuzz::fail;
using vesk::fuzz::require;

// What Beast's parser makes of the whole reply: interim replies skipped, the body of the
// final one; nothing when it is malformed, cut short or has a status below 100.
struct Reference {
  int status = 0;
  std::string body;
};

std::optional<Reference> referenceReading(std::string_view bytes, bool head) {
  while (true) {
    http::response_parser<http::string_body> parser;
    parser.header_limit(1U << 20U);
    // A longer body cannot end within the bytes; unbounded, the parser would reserve all that a
    // Content-Length claims.
    parser.body_limit(bytes.size());
    parser.eager(true);
    parser.skip(head);
    boost::beast::error_code ec;
    const std::size_t used = parser.put(net::buffer(bytes.data(), bytes.size()), ec);
    if (!parser.got_some()) {
      return std::nullopt;  // no final reply at all
    }
    if (ec == http::error::need_more || (!ec && !parser.is_done())) {
      ec = {};
      parser.put_eof(ec);
    }
    if (ec || !parser.is_done()) {
      return std::nullopt;
    }
    const int status = static_cast<int>(parser.get().result_int());
    if (status < 100) {
      return std::nullopt;
    }
    if (status < 200) {
      bytes.remove_prefix(used);
      continue;
    }
    return Reference{.status = status, .body = std::move(parser.get().body())};
  }
}

class Collect final : public vesk::TransferHooks {
 public:
  vesk::Task<std::expected<std::size_t, std::error_code>> readBody(std::span<char>) override { co_return 0; }
  vesk::Task<bool> onHead(const vesk::ReplyHead& reply) override {
    require(!head_);  // the final head, once, before any body
    require(body.empty());
    head_ = reply.status;
    co_return true;
  }
  vesk::Task<bool> onBody(std::string_view piece) override {
    require(head_.has_value() && !piece.empty());
    body.append(piece);
    co_return true;
  }

  std::optional<int> head_;
  std::string body;
};

// The remote: answers every connection with the reply once the request head is in, then
// closes its side. The request has no body, so no unread input turns the close into a reset.
vesk::Task<void> serve(tcp::acceptor& acceptor, std::string_view reply, std::size_t piece) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
    if (ec) {
      co_return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    std::string request;
    const auto [readError, got] = co_await net::async_read_until(
        socket, net::dynamic_buffer(request, 65536), "\r\n\r\n", net::as_tuple(net::use_awaitable));
    static_cast<void>(got);
    if (readError) {
      continue;
    }
    for (std::size_t at = 0; at < reply.size(); at += piece) {
      const std::size_t size = std::min(piece, reply.size() - at);
      const auto [writeError, wrote] = co_await net::async_write(socket, net::buffer(reply.data() + at, size),
                                                                 net::as_tuple(net::use_awaitable));
      static_cast<void>(wrote);
      if (writeError) {
        break;
      }
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }
}

int listeningSocket() {
  static const int fd = [] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s, 64) != 0) {
      std::abort();
    }
    return s;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::initHttpClient(vesk::ProxySettings{});  // never a proxy, whatever the environment says
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool head = (data[0] & 1U) != 0;
  static constexpr std::array<std::size_t, 8> pieces{1, 2, 3, 7, 16, 64, 512, 65536};
  const std::size_t piece = pieces[(data[0] >> 1U) & 7U];
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);

  // A loop of its own for every input, so that no kept connection carries over.
  net::io_context loop;
  tcp::acceptor acceptor(loop);
  acceptor.assign(tcp::v4(), ::dup(listeningSocket()));
  const std::uint16_t port = acceptor.local_endpoint().port();

  vesk::OutgoingRequest request;
  request.method = head ? "HEAD" : "GET";
  request.host = "127.0.0.1";
  request.port = port;
  request.addresses = {"127.0.0.1"};
  request.target = "/";
  request.hostHeader = "127.0.0.1:" + std::to_string(port);

  Collect hooks;
  vesk::ClientCancel cancel;
  std::optional<std::expected<void, vesk::ClientError>> result;
  bool served = false;
  net::co_spawn(
      loop,
      [&]() -> vesk::Task<void> {
        co_await serve(acceptor, reply, piece);
        served = true;
      },
      net::detached);
  net::co_spawn(
      loop,
      [&]() -> vesk::Task<void> {
        result = co_await vesk::sendRequest(request, hooks, cancel);
        boost::system::error_code ignored;
        acceptor.close(ignored);
      },
      net::detached);
  // Until both sides are done; a kept connection's sweep timer would hold `run` for minutes.
  while (!(result && served) && loop.run_one() > 0) {
  }
  if (!result) {
    fail();  // the request never ended
  }
  const auto reference = referenceReading(reply, head);
  if (*result) {
    if (!reference) {
      fail();  // read as a whole reply, though the reference refuses it
    }
    require(hooks.head_ == reference->status && hooks.body == reference->body);
  } else {
    require(!reference.has_value());
    require(result->error().kind == vesk::ClientFailure::failed && !result->error().cause.empty());
  }
  return 0;
}

// The outgoing HTTP/1.1 client of the fetch relay, on Beast over Asio. One call sends one
// request on the calling coroutine's loop and streams both bodies through the caller's hooks.
// It never follows a redirect, keeps no cookies, decodes no content coding, and connects only
// to the addresses it is handed (or to the proxy that the environment names for the target):
// it never reads a URL and never looks the target's name up. Connecting may take 30 seconds,
// a TLS handshake 10; TCP keep-alive probes every 30 seconds; certificates are checked
// against the system's roots and the host name or IP literal; TLS sessions are resumed.
//
// Idle connections are kept in one pool for the whole process, keyed by scheme, host, port,
// address and proxy: at most 100 in all, each for at most 90 seconds; a relay on any loop
// takes what another loop left. A request that fails on a reused
// connection before any of its reply arrived and before any of its body was sent is retried
// once on a fresh connection.
//
// A streamed request body is sent while the reply is read. A final reply that comes before
// the body has all gone out stops the sending, is relayed like any other, even when the
// remote then closes or resets the connection, and that connection is never kept.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/field.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "proxy/main/transport/header_list.h"
#include "proxy/main/transport/loops.h"

namespace vesk {

// Reads the environment's proxies and the system's trusted roots. Call once at program start,
// before the loops run. A TLS set-up that failed is kept and reported by every later https
// request.
void initHttpClient();

// The proxies that the environment names: HTTP_PROXY, HTTPS_PROXY, NO_PROXY, each upper case
// first, then lower case.
struct ProxySettings {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;

  // Reads the variables through `lookup` (the process environment by default).
  static ProxySettings fromEnvironment(const std::function<const char*(const char*)>& lookup = {});

  // The proxy URL for a target, or empty for a direct connection. NO_PROXY is a comma list:
  // "*" (every host), an IP address or CIDR prefix, or a name, each with an optional ":port";
  // a name matches itself and every name under it, while ".name" or "*.name" match only the
  // names under it. Names compare without regard to case.
  [[nodiscard]] std::string proxyFor(std::string_view scheme, std::string_view host,
                                     std::uint16_t port) const;
};

// As `initHttpClient()`, with the proxies given instead of read. For tests, which may call it
// again while no request runs.
void initHttpClient(const ProxySettings& proxies);

// What the body of the outgoing request is.
enum class BodyKind : std::uint8_t {
  none,    // no body at all
  empty,   // a body of length 0 ("Content-Length: 0")
  stream,  // read through TransferHooks::readBody, sent chunked
};

struct OutgoingRequest {
  std::string method;                  // sent as it is; must be an HTTP token
  bool tls = false;                    // https, else http
  std::string host;                    // as the target policy judged it: no brackets, a zone kept
  std::uint16_t port = 0;              // the port that connects
  std::vector<std::string> addresses;  // the only addresses a direct connection may use, in order
  bool resolved = false;               // `host` is a name (SNI and name check), not an IP literal
  std::string target;                  // origin form: the escaped path ("/" at least) and "?query"
  std::string hostHeader;              // the Host header's value, e.g. "[2001:db8::7]:8080"
  // Header lines as (name, value), sent in this order after Host; nothing is added but
  // Host, the body's framing and, when the list has none, a User-Agent.
  std::vector<std::pair<std::string, std::string>> headers;
  BodyKind body = BodyKind::none;
  // The reply's header lines that the caller reads, by name; every line when empty. A caller
  // that reads a few keeps the rest from being stored.
  std::span<const boost::beast::http::field> replyFields;
};

// The head of the final reply: its status code and its header lines as received (those of
// the request's `replyFields`, when it names any).
struct ReplyHead {
  int status = 0;
  HeaderList headers;

  // The first value of a header, names compared without regard to case; empty when absent.
  [[nodiscard]] std::string_view first(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const;
};

// The caller's side of a running request; all of it is called on the caller's loop. A hook
// that returns false stops the request; the call then reports `ClientFailure::stopped`.
class TransferHooks {
 public:
  virtual ~TransferHooks() = default;
  // The next piece of the outgoing body into `into`; 0 at its end. It runs beside the reply's
  // reading: once the final reply has come, the client asks for no more, and a call that
  // waits then is withdrawn by the terminal cancellation of its coroutine; it must end soon,
  // with any error, and leave the caller's side usable.
  virtual Task<std::expected<std::size_t, std::error_code>> readBody(std::span<char> into) = 0;
  // The final reply's head, once, before any body piece (1xx replies are skipped).
  virtual Task<bool> onHead(const ReplyHead& head) = 0;
  // One piece of the reply body as it arrives; the next piece is not read before this returns.
  virtual Task<bool> onBody(std::string_view piece) = 0;

  // What the caller made of a body that it took from the socket.
  struct SocketBody {
    std::uint64_t moved = 0;    // bytes of it taken from the socket and passed on
    bool callerFailed = false;  // the caller's side failed (as a false from onBody)
  };
  // The rest of a body of known length, `length` bytes still in the socket of a plain
  // connection with nothing of them read: a caller that can pass it on unread (the kernel
  // splicing it into another socket) takes exactly those bytes, no more, and says how far it
  // got; nullopt leaves them to `onBody`. The socket is the client's: never closed here.
  virtual Task<std::optional<SocketBody>> onBodyInSocket(boost::asio::ip::tcp::socket& socket,
                                                         std::uint64_t length);
};

// Ends a running request from outside (the page went away, the proxy stops): its connection
// is closed, and the call ends soon after with `ClientFailure::stopped`. Harmless once the
// call has ended; only for use on the call's loop.
class ClientCancel {
 public:
  void cancel();
  [[nodiscard]] bool cancelled() const { return cancelled_; }

  // For the client: what `cancel` runs; replaced as the call moves from step to step.
  std::function<void()> onCancel;

 private:
  bool cancelled_ = false;
};

enum class ClientFailure : std::uint8_t {
  refused,  // the request cannot be written (method, target or a header line)
  failed,   // no usable reply, or the transfer broke off
  stopped,  // a hook or the cancel stopped it
};

struct ClientError {
  ClientFailure kind = ClientFailure::failed;
  std::string cause;               // the client's own English text
  bool unrelayableStatus = false;  // failed because the remote's status lies outside 100..999
};

// Sends `request` and runs it to its end on the calling coroutine's loop; all three arguments
// must outlive the call.
Task<std::expected<void, ClientError>> sendRequest(const OutgoingRequest& request, TransferHooks& hooks,
                                                   ClientCancel& cancel);

}  // namespace vesk

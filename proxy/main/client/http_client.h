// The outgoing HTTP client of the fetch relay, over libcurl. One call sends one request and
// streams both bodies through the caller's hooks. It never follows a redirect, keeps no
// cookies, decodes no content coding, and opens connections only to the addresses it is
// handed (or to the proxy that the environment names for the target). Connecting may take
// 30 seconds, a TLS handshake 10; TCP keep-alive probes every 30 seconds; certificates are
// checked against the system's roots; HTTP/2 with https servers that offer it.
//
// Connections are reused through a pool of easy handles that calls borrow and give back,
// each handle keeping its own idle connection; a call prefers a handle that last talked to
// the same host. libcurl's shared connection cache is not used: in the libcurl of this
// platform it is not safe across threads. TLS sessions are shared, under locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vesk {

// Starts libcurl. Call once at program start, before any thread exists. A failure is kept
// and reported by every later `sendRequest`.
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

// What the body of the outgoing request is.
enum class BodyKind {
  none,    // no body at all
  empty,   // a body of length 0
  stream,  // read through TransferHooks::readBody, sent as a stream of unknown length
};

struct OutgoingRequest {
  std::string method;  // sent as it is
  // The absolute http or https URL to send: no user information, no fragment. Its host
  // must read exactly as `host` (brackets around an IPv6 address), or the call is refused.
  std::string url;
  std::string host;                    // as the target policy judged it, without brackets
  std::uint16_t port = 0;              // the port that connects
  std::vector<std::string> addresses;  // the only addresses a direct connection may use
  bool resolved = false;               // `host` is a name (pin it to `addresses`), not a literal
  std::vector<std::string> headers;    // "Name: value" lines, sent as they are
  BodyKind body = BodyKind::none;
};

// The head of the final reply: its status code and its header lines as received.
struct ReplyHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header, names compared without regard to case; empty when absent.
  [[nodiscard]] std::string_view first(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const;
};

// The caller's side of a running request. A hook that returns false (or `cancelled` that
// returns true) stops the request; the call then reports `ClientFailure::stopped`.
class TransferHooks {
 public:
  virtual ~TransferHooks() = default;
  // The next piece of the outgoing body into `into`; 0 at its end.
  virtual std::expected<std::size_t, std::error_code> readBody(std::span<char> into) = 0;
  // The final reply's head, once, before any body piece.
  virtual bool onHead(const ReplyHead& head) = 0;
  // One piece of the reply body as it arrives.
  virtual bool onBody(std::string_view piece) = 0;
  // Polled while the request runs, at least about once a second.
  virtual bool cancelled() = 0;
};

enum class ClientFailure {
  refused,  // the request could not be built (method, URL)
  failed,   // no usable reply, or the transfer broke off
  stopped,  // a hook stopped it
};

struct ClientError {
  ClientFailure kind = ClientFailure::failed;
  std::string cause;               // the client's own English text
  bool unrelayableStatus = false;  // failed because the remote's status lies outside 100..999
};

// Sends `request` and runs it to its end. Blocks the calling thread only.
std::expected<void, ClientError> sendRequest(const OutgoingRequest& request, TransferHooks& hooks);

}  // namespace vesk

#include "proxy/main/client/http_client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
// The system's socket headers for inet_pton and inet_ntop (Winsock's on Windows).
#include <boost/asio/detail/socket_types.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/main/client/connection.h"
#include "proxy/main/client/connection_pool.h"
#include "proxy/main/client/reply_parser.h"
#include "proxy/main/client/tls.h"
#include "proxy/main/common/server.h"
#include "proxy/main/policy/lookup.h"
#include "proxy/main/transport/header_list.h"
#include "proxy/main/transport/loops.h"
#include "proxy/main/transport/write_whole.h"

namespace vesk {

using namespace std::string_view_literals;

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// A streamed request body goes in pieces of this much.
constexpr std::size_t pieceSize = std::size_t{64} * 1024;
// Each read of a reply asks for this much: a head and a whole piece of body behind it, so
// that a 64 KiB body comes in one read and goes out with its head in one write.
constexpr std::size_t readSize = pieceSize + std::size_t{4} * 1024;
// A body with at least this much still in the socket may go to the caller unread: below it,
// a read and a write cost less than the moves through a pipe.
constexpr std::uint64_t handOverFloor = std::uint64_t{64} * 1024;
// The read buffer holds a whole head block (up to 1 MiB) and one read beyond it.
constexpr std::size_t readBufferLimit = (1U << 20U) + readSize;
// Room in front of an outgoing body piece for its chunk size line ("10000\r\n" at most).
constexpr std::size_t chunkLineRoom = 8;
// The port of a proxy URL that names none, as the environment's proxies have always meant.
constexpr std::uint16_t defaultProxyPort = 1080;
constexpr std::uint16_t defaultHttpPort = 80;

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lowerAscii);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An IP address as 16 bytes, IPv4 in its mapped form, so that both families compare alike.
struct IpBytes {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
  friend bool operator==(const IpBytes&, const IpBytes&) = default;
};

std::optional<IpBytes> parseIp(std::string_view text) {
  const std::size_t zone = text.find('%');
  const std::string plain(text.substr(0, zone));
  IpBytes ip;
  in_addr v4{};
  if (::inet_pton(AF_INET, plain.c_str(), &v4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, plain.c_str(), &v6) == 1) {
    std::memcpy(ip.bytes.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool withinPrefix(const IpBytes& address, const IpBytes& network, unsigned bits) {
  for (std::size_t i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8U);
    const auto mask = static_cast<unsigned char>(0xffU << (8U - take));
    if ((address.bytes[i] & mask) != (network.bytes[i] & mask)) {
      return false;
    }
    bits -= take;
  }
  return true;
}

// One NO_PROXY entry against a host (lower case, no brackets) and port.
bool noProxyEntryMatches(std::string_view entry, std::string_view host, std::uint16_t port) {
  if (entry == "*") {
    return true;
  }
  std::string_view name = entry;
  std::string_view portText;
  if (name.starts_with('[')) {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    portText = name.substr(close + 1);
    name = name.substr(1, close - 1);
    if (!portText.empty() && !portText.starts_with(':')) {
      return false;
    }
    portText = portText.empty() ? portText : portText.substr(1);
  } else if (std::count(name.begin(), name.end(), ':') == 1) {
    portText = name.substr(name.find(':') + 1);
    name = name.substr(0, name.find(':'));
  }
  if (!portText.empty() && portText != std::to_string(port)) {
    return false;
  }
  if (const std::size_t slash = name.find('/'); slash != std::string_view::npos) {
    const auto network = parseIp(name.substr(0, slash));
    const auto address = parseIp(host);
    const std::string_view lengthText = name.substr(slash + 1);
    if (!network || !address || network->v4 != address->v4 || lengthText.empty() || lengthText.size() > 3 ||
        lengthText.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    const unsigned length = static_cast<unsigned>(std::stoul(std::string(lengthText)));
    const unsigned limit = network->v4 ? 32U : 128U;
    return length <= limit && withinPrefix(*address, *network, length + (network->v4 ? 96U : 0U));
  }
  if (const auto network = parseIp(name)) {
    const auto address = parseIp(host);
    return address && *address == *network;
  }
  bool subdomainsOnly = false;
  if (name.starts_with("*.")) {
    name.remove_prefix(1);
  }
  if (name.starts_with('.')) {
    subdomainsOnly = true;
    name.remove_prefix(1);
  }
  if (name.empty()) {
    return false;
  }
  if (!subdomainsOnly && host == name) {
    return true;
  }
  return host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.';
}

// --- what every call shares -----------------------------------------------------------

struct ClientState {
  bool started = false;
  ProxySettings proxies;
  std::expected<void, std::string> tls;
};

ClientState& clientState() {
  static ClientState state;
  return state;
}

const std::string& userAgent() {
  static const std::string text = "vesk-proxy/" + std::string(version);
  return text;
}

// Clears the cancel's action when the call ends: cancelling later does nothing.
class CancelReset {
 public:
  explicit CancelReset(ClientCancel& cancel) : cancel_(cancel) {}
  CancelReset(const CancelReset&) = delete;
  CancelReset& operator=(const CancelReset&) = delete;
  ~CancelReset() { cancel_.onCancel = nullptr; }

 private:
  ClientCancel& cancel_;
};

std::unexpected<ClientError> failure(ClientFailure kind, std::string cause) {
  return std::unexpected(ClientError{.kind = kind, .cause = std::move(cause)});
}

std::unexpected<ClientError> stoppedFailure() {
  return failure(ClientFailure::stopped, "cancelled");
}

// A host as a URL's authority writes it: IPv6 in brackets, without a zone.
std::string bracketed(std::string_view host) {
  const std::string_view plain = host.substr(0, host.find('%'));
  std::string out;
  if (plain.find(':') == std::string_view::npos) {
    out.append(plain);
  } else {
    out.append("["sv).append(plain).append("]"sv);
  }
  return out;
}

bool isFieldValue(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Why the request cannot go out as given, if it cannot.
std::optional<std::string> refusal(const OutgoingRequest& request) {
  if (request.method.empty() || !std::ranges::all_of(request.method, isTokenChar)) {
    return "invalid method \"" + request.method + "\"";
  }
  const auto visible = [](char c) { return c > ' ' && c != '\x7f'; };
  if (!std::ranges::all_of(request.target, visible) ||
      (!request.target.empty() && request.target.front() != '/')) {
    return "invalid request target \"" + request.target + "\"";
  }
  if (!isFieldValue(request.hostHeader)) {
    return std::string("invalid Host header");
  }
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !std::ranges::all_of(name, isTokenChar) || !isFieldValue(value)) {
      return "invalid header \"" + name + "\"";
    }
  }
  return std::nullopt;
}

// --- where the request goes -----------------------------------------------------------

// The way to the remote: straight to the checked addresses, or through the proxy.
struct Route {
  ConnectionPlan plan;
  std::string keyBase;             // scheme, host and port, and the proxy: half of a pool key
  bool viaProxy = false;           // the connections go to the proxy
  bool absoluteForm = false;       // http through the proxy: the target names the remote
  std::string proxyAuthorization;  // for absolute-form requests
};

// The pool key of a connection: a direct one is kept apart per address. Made twice for every
// request, so it is written into the loop's own scratch text (valid until the loop makes the
// next key), and an IPv4 address is written by hand: the C library's formatting goes through
// printf.
std::string_view poolKey(const Route& route, const tcp::endpoint& remote) {
  if (route.viaProxy) {
    return route.keyBase;
  }
  thread_local std::string key;
  const auto bytes = remote.address();
  key.clear();
  key.append(route.keyBase).append(" "sv);
  if (bytes.is_v4()) {
    const auto raw = bytes.to_v4().to_bytes();
    std::array<char, 4> octet{};
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (i != 0) {
        key.push_back('.');
      }
      const auto written = std::to_chars(octet.data(), octet.data() + octet.size(), raw[i]);
      key.append(octet.data(), written.ptr);
    }
    return key;
  }
  std::array<char, INET6_ADDRSTRLEN> address{};
  const auto raw = bytes.to_v6().to_bytes();
  if (::inet_ntop(AF_INET6, raw.data(), address.data(), address.size()) != nullptr) {
    key.append(address.data());
  }
  if (bytes.to_v6().scope_id() != 0) {
    key.append("%"sv).append(std::to_string(bytes.to_v6().scope_id()));
  }
  return key;
}

struct ProxyTarget {
  std::string host;  // no brackets
  std::uint16_t port = defaultProxyPort;
  std::string authorization;  // "Basic ..." from the URL's user information; empty: none
};

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(std::max(length, 0)));
  return out;
}

// Reads a proxy setting: "[http://][user:password@]host[:port]". The text never appears in
// an error, since it may hold a password.
std::expected<ProxyTarget, std::string> readProxyUrl(std::string_view text) {
  std::string withScheme(text);
  if (text.find("://") == std::string_view::npos) {
    withScheme.insert(0, "http://");
  }
  const auto url = boost::urls::parse_uri(withScheme);
  if (!url || url->host_address().empty()) {
    return std::unexpected(std::string("the proxy setting is not a URL"));
  }
  if (lowered(url->scheme()) != "http") {
    return std::unexpected("the proxy's scheme \"" + lowered(url->scheme()) + "\" is not supported");
  }
  ProxyTarget target;
  target.host = url->host_address();
  if (url->has_port()) {
    if (url->port_number() == 0) {
      return std::unexpected(std::string("the proxy setting is not a URL"));
    }
    target.port = url->port_number();
  }
  if (url->has_userinfo()) {
    target.authorization = "Basic " + base64(url->user() + ":" + url->password());
  }
  return target;
}

// The proxy's addresses: its literal, or its name (the user's own setting) looked up on the loop.
Task<std::expected<std::vector<tcp::endpoint>, std::string>> proxyEndpoints(const ProxyTarget& proxy,
                                                                            LookupCancel& cancel) {
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  const auto literal = net::ip::make_address(proxy.host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, proxy.port);
    co_return endpoints;
  }
  const auto found = co_await lookUp(proxy.host, cancel);
  for (const std::string& text : found ? *found : std::vector<std::string>{}) {
    const auto address = net::ip::make_address(text, ec);
    if (!ec) {
      endpoints.emplace_back(address, proxy.port);
    }
  }
  if (endpoints.empty()) {
    co_return std::unexpected(std::string("the name of the proxy does not resolve"));
  }
  co_return endpoints;
}

// The route as far as it goes without waiting: all of it for a direct one, whose addresses
// the policy gave; `proxy` tells the proxy's URL when the request goes through one.
std::expected<Route, ClientError> routeStart(const OutgoingRequest& request, std::string& proxy) {
  const std::string_view scheme = request.tls ? "https" : "http";
  proxy = clientState().proxies.proxyFor(scheme, request.host, request.port);
  // The authority in lower case, as the pool and the session cache know it.
  std::string authority = bracketed(request.host);
  std::array<char, 8> port{};
  const auto portEnd = std::to_chars(port.data(), port.data() + port.size(), request.port).ptr;
  authority.append(":"sv).append(port.data(), portEnd);
  std::ranges::transform(authority, authority.begin(), lowerAscii);
  Route route;
  route.keyBase.reserve(scheme.size() + authority.size() + proxy.size() + 2);
  route.keyBase.append(scheme).append(" "sv).append(authority).append(" "sv).append(proxy);
  if (request.tls) {
    const std::string host = request.host.substr(0, request.host.find('%'));
    route.plan.tls = TlsPeer{.host = host, .isName = request.resolved, .sessionKey = std::move(authority)};
  }
  if (proxy.empty()) {
    route.plan.endpoints.reserve(request.addresses.size());
    for (const std::string& text : request.addresses) {
      error_code ec;
      // An IPv4 address straight away: the general parser tries it as IPv6 first.
      const auto address = text.find(':') == std::string::npos
                               ? net::ip::address(net::ip::make_address_v4(text, ec))
                               : net::ip::make_address(text, ec);
      if (!ec) {
        route.plan.endpoints.emplace_back(address, request.port);
      }
    }
    if (route.plan.endpoints.empty()) {
      return failure(ClientFailure::failed, "no address to connect to");
    }
  }
  return route;
}

// The rest of a route through the proxy, made in place: its name looked up, and how the
// request goes to it. In place, so that the caller's frame holds one route only.
Task<void> routeThroughProxy(const OutgoingRequest& request, std::expected<Route, ClientError>& routed,
                             const std::string& proxy, ClientCancel& cancel) {
  const std::string authority = bracketed(request.host) + ":" + std::to_string(request.port);
  Route& route = *routed;
  route.viaProxy = true;
  const auto target = readProxyUrl(proxy);
  if (!target) {
    routed = failure(ClientFailure::failed, target.error());
    co_return;
  }
  LookupCancel lookupCancel;
  std::expected<std::vector<tcp::endpoint>, std::string> endpoints;
  {
    const CancelReset reset(cancel);
    cancel.onCancel = [&lookupCancel] { lookupCancel.cancel(); };
    endpoints = co_await proxyEndpoints(*target, lookupCancel);
  }
  if (cancel.cancelled()) {
    routed = stoppedFailure();
    co_return;
  }
  if (!endpoints) {
    routed = failure(ClientFailure::failed, endpoints.error());
    co_return;
  }
  route.plan.endpoints = std::move(*endpoints);
  if (request.tls) {
    route.plan.tunnel = authority;
    route.plan.proxyAuthorization = target->authorization;
  } else {
    route.absoluteForm = true;
    route.proxyAuthorization = target->authorization;
  }
}

// The request line and header block, written by hand so that every line goes out as given.
std::string requestHead(const OutgoingRequest& request, const Route& route) {
  std::string head;
  head.reserve(512);
  head.append(request.method).append(" "sv);
  if (route.absoluteForm) {
    // The URL's normal form, as other clients write it, so that a proxy's rules by URL match.
    head.append("http://"sv).append(bracketed(request.host));
    if (request.port != defaultHttpPort) {
      head.append(":"sv).append(std::to_string(request.port));
    }
  }
  head.append(request.target.empty() ? std::string_view("/") : std::string_view(request.target));
  head.append(" HTTP/1.1\r\nHost: "sv);
  if (request.hostHeader.empty()) {
    head.append(bracketed(request.host)).append(":"sv).append(std::to_string(request.port));
  } else {
    head.append(request.hostHeader);
  }
  head.append("\r\n"sv);
  const bool hasAgent = std::ranges::any_of(
      request.headers, [](const auto& line) { return equalsIgnoringCase(line.first, "User-Agent"); });
  if (!hasAgent) {
    head.append("User-Agent: "sv).append(userAgent()).append("\r\n"sv);
  }
  for (const auto& [name, value] : request.headers) {
    head.append(name).append(": "sv).append(value).append("\r\n"sv);
  }
  if (!route.proxyAuthorization.empty()) {
    head.append("Proxy-Authorization: "sv).append(route.proxyAuthorization).append("\r\n"sv);
  }
  if (request.body == BodyKind::empty) {
    head.append("Content-Length: 0\r\n"sv);
  } else if (request.body == BodyKind::stream) {
    head.append("Transfer-Encoding: chunked\r\n"sv);
  }
  head.append("\r\n"sv);
  return head;
}

// A status line whose code Beast refuses may still be a number outside 100..999 ("1000",
// "20"), which is no malformed reply but one that no page can be given.
bool outOfRangeStatusLine(std::string_view bytes) {
  if (!bytes.starts_with("HTTP/")) {
    return false;
  }
  const std::size_t blank = bytes.find(' ');
  if (blank == std::string_view::npos) {
    return false;
  }
  const std::string_view rest = bytes.substr(blank + 1);
  const std::size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
  if (digits == 0 || digits == rest.size() || (rest[digits] != ' ' && rest[digits] != '\r')) {
    return false;
  }
  return digits != 3 || rest[0] == '0';
}

// Hands out the reply buffers of a loop's relays: a relay's first block of one read is taken from
// the few that earlier relays on this thread gave back, so a small relay costs no trip
// through the heap's slow path for a fresh large block. Other sizes go to the heap as usual.
template <class T>
struct PieceAllocator {
  using value_type = T;
  PieceAllocator() = default;
  template <class U>
  explicit PieceAllocator(const PieceAllocator<U>&) {}

  T* allocate(std::size_t count) {
    std::vector<T*>& spare = spares();
    if (count == readSize && !spare.empty()) {
      T* block = spare.back();
      spare.pop_back();
      return block;
    }
    return std::allocator<T>().allocate(count);
  }

  void deallocate(T* block, std::size_t count) {
    std::vector<T*>& spare = spares();
    if (count == readSize && spare.size() < spareLimit) {
      spare.push_back(block);
      return;
    }
    std::allocator<T>().deallocate(block, count);
  }

  friend bool operator==(const PieceAllocator&, const PieceAllocator&) = default;

 private:
  static constexpr std::size_t spareLimit = 8;
  // Freed with the thread: each loop's thread lives as long as the process.
  struct Spares {
    std::vector<T*> blocks;
    ~Spares() {
      for (T* block : blocks) std::allocator<T>().deallocate(block, readSize);
    }
  };
  static std::vector<T*>& spares() {
    thread_local Spares kept;
    return kept.blocks;
  }
};

// --- one exchange -----------------------------------------------------------------------

// How one try on one connection ended.
struct Attempt {
  bool done = false;       // the reply was read to its end
  bool reusable = false;   // ...and the connection may carry another request
  bool retryable = false;  // failed before any byte of a reply came
  ClientError error;
};

Attempt broken(std::string cause, bool retryable) {
  return Attempt{.done = false,
                 .reusable = false,
                 .retryable = retryable,
                 .error = ClientError{.kind = ClientFailure::failed, .cause = std::move(cause)}};
}

Attempt stopped() {
  return Attempt{.done = false,
                 .reusable = false,
                 .retryable = false,
                 .error = ClientError{.kind = ClientFailure::stopped, .cause = "stopped by the caller"}};
}

// The streamed body's sender, which runs beside the reader on the same loop: where it
// waits, so that the reader can end it the right way, and how it ended.
struct Upload {
  enum class Step : std::uint8_t { reading, writing };

  explicit Upload(const net::any_io_executor& executor)
      : ended(executor, net::steady_timer::time_point::max()) {}

  Step step = Step::reading;
  bool stop = false;      // nothing more goes out: the final reply came, or the exchange is over
  bool complete = false;  // the whole body went out
  bool finished = false;  // the sender has returned
  std::optional<Attempt> failure;
  bool pageFailed = false;            // the failure is the page's body, not the sending
  net::cancellation_signal withdraw;  // ends a pending read of the page's body
  net::steady_timer ended;            // its wait ends once the sender has returned
};

// Sends one request on a connection and reads its reply, handing the head and each body
// piece to the hooks as they arrive. Body bytes go from the read buffer to `onBody` as they
// are: no copy, and nothing more is read until `onBody` has returned. A streamed body goes
// out while the reply is read, so that a remote that answers early (a refused upload) is
// heard even when it stops reading or closes.
class Exchange {
 public:
  Exchange(const OutgoingRequest& request, TransferHooks& hooks, std::string head)
      : request_(request), hooks_(hooks), head_(std::move(head)), buffer_(readBufferLimit) {
    reply_.headers = spareHeaders();
  }
  ~Exchange() { recycleHeaders(std::move(reply_.headers)); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  Exchange(Exchange&&) = delete;
  Exchange& operator=(Exchange&&) = delete;

  // True once any of the body was asked for: it cannot be sent again.
  [[nodiscard]] bool bodyStarted() const { return bodyStarted_; }

  // Runs `release` once the reply has been read whole from a connection that may carry another
  // request, before its last piece goes to the hooks: a page that asks again the moment it
  // holds the reply finds the connection kept. The exchange touches the connection no more.
  void releaseWhenRead(std::function<void()> release) { release_ = std::move(release); }

  // No coroutine of its own when the head goes out at once and no body follows: the reply's
  // read is handed back as it is.
  Task<Attempt> run(Connection& connection) {
    buffer_.clear();
    arrived_ = false;
    early_ = false;
    AtOnce once;
    if (!connection.secured()) {
      once = writeAtOnce(connection.socket(), net::buffer(head_));
    }
    if (once.done && !once.ec && request_.body != BodyKind::stream) {
      return readReply(connection);
    }
    return runAfter(connection, once);
  }

 private:
  // `run` past a head that did not go out at once (or failed), or with a body to send.
  Task<Attempt> runAfter(Connection& connection, AtOnce once) {
    // What `run` tried at once is not tried again: a plain connection's rest waits on the loop.
    const net::const_buffer head = net::buffer(head_);
    if (!once.done && connection.secured()) {
      once.ec = co_await connection.write(head);
    } else if (!once.done) {
      once.ec = co_await writeRest(connection.socket(), head, once.taken);
    }
    if (once.ec) {
      co_return broken("sending the request failed: " + errorWords(once.ec), true);
    }
    if (request_.body != BodyKind::stream) {
      co_return co_await readReply(connection);
    }
    co_return co_await sendWhileReading(connection);
  }

  // Sends no more of the body; a read of the page's body that waits is withdrawn. Harmless
  // when no body is being sent.
  void stopUpload() {
    if (upload_ == nullptr || upload_->finished || upload_->stop) {
      return;
    }
    upload_->stop = true;
    if (upload_->step == Upload::Step::reading) {
      upload_->withdraw.emit(net::cancellation_type::terminal);
    }
  }

  // The sender runs as a coroutine of its own on this loop, with a cancellation slot of
  // ours so that a read of the page's body can be withdrawn; the reader is this one.
  Task<Attempt> sendWhileReading(Connection& connection) {
    const net::any_io_executor executor = co_await net::this_coro::executor;
    Upload upload(executor);
    upload_ = &upload;
    bodyStarted_ = true;
    net::co_spawn(executor, sendBody(connection, upload),
                  net::bind_cancellation_slot(
                      upload.withdraw.slot(), [&upload, &connection](const std::exception_ptr& thrown) {
                        if (thrown && !upload.stop && !upload.failure) {
                          // Nothing more can go out, and the remote would wait for it for ever.
                          upload.failure = broken("the request body broke off", false);
                          upload.pageFailed = true;
                          connection.close();
                        }
                        upload.finished = true;
                        upload.ended.cancel();
                      }));
    // The sender holds on to `upload` and the connection: it ends before anything leaves
    // this frame, even what a hook threw.
    Attempt attempt;
    std::exception_ptr thrown;
    try {
      attempt = co_await readReply(connection);
    } catch (...) {
      thrown = std::current_exception();
    }
    if (!upload.finished) {
      stopUpload();
      if (upload.step == Upload::Step::writing) {
        // A piece that the remote does not take: the connection is not kept anyway.
        connection.close();
      }
      while (!upload.finished) {
        co_await upload.ended.async_wait(net::as_tuple(net::use_awaitable));
      }
    }
    upload_ = nullptr;
    if (thrown) {
      std::rethrow_exception(thrown);
    }
    if (attempt.done) {
      // Stopped in the middle of the body, the connection is no use for another request.
      attempt.reusable = attempt.reusable && upload.complete && !early_;
      co_return attempt;
    }
    const bool stoppedHere = attempt.error.kind == ClientFailure::stopped;
    // A send that failed counts only when the remote sent nothing back: a remote that
    // answered and closed is heard, and one that failed a page body outright is the page's.
    if (!stoppedHere && upload.failure && (upload.pageFailed || !arrived_)) {
      co_return std::move(*upload.failure);
    }
    co_return attempt;
  }

  // Streams the body chunked, each piece framed in place in one buffer and written at once,
  // until its end or until the reply makes the rest needless. A failed write leaves the
  // connection to the reader, which may still find the remote's answer on it.
  Task<void> sendBody(Connection& connection, Upload& upload) {
    // A withdrawn read must end in its error value, never in an exception.
    co_await net::this_coro::throw_if_cancelled(false);
    static constexpr std::string_view hex = "0123456789abcdef";
    outgoing_.resize(chunkLineRoom + pieceSize + 2);
    char* const data = outgoing_.data() + chunkLineRoom;
    while (true) {
      upload.step = Upload::Step::reading;
      const auto got = co_await hooks_.readBody(std::span<char>(data, pieceSize));
      if (upload.stop) {
        co_return;
      }
      if (!got) {
        upload.failure = broken("the request body broke off: " + errorWords(error_code(got.error())), false);
        upload.pageFailed = true;
        // The remote would wait for the rest for ever: the reader ends too.
        connection.close();
        co_return;
      }
      upload.step = Upload::Step::writing;
      if (*got == 0) {
        const error_code ec = co_await connection.write(net::buffer("0\r\n\r\n", 5));
        upload.complete = !ec;
        noteSendFailure(upload, ec);
        co_return;
      }
      const std::size_t size = std::min(*got, pieceSize);
      std::size_t start = chunkLineRoom - 2;
      outgoing_[start] = '\r';
      outgoing_[start + 1] = '\n';
      for (std::size_t rest = size; rest != 0; rest >>= 4U) {
        outgoing_[--start] = hex[rest & 15U];
      }
      data[size] = '\r';
      data[size + 1] = '\n';
      const auto frame = net::buffer(outgoing_.data() + start, chunkLineRoom - start + size + 2);
      const error_code ec = co_await connection.write(frame);
      noteSendFailure(upload, ec);
      if (ec || upload.stop) {
        co_return;
      }
    }
  }

  // A write that failed on its own; one ended by the exchange's own close is no failure.
  static void noteSendFailure(Upload& upload, const error_code& ec) {
    if (ec && !(upload.stop && ec == net::error::operation_aborted)) {
      upload.failure = broken("sending the request body failed: " + errorWords(ec), false);
    }
  }

  Task<Attempt> readReply(Connection& connection) {
    const bool noBody = request_.method == "HEAD";
    std::optional<ReplyParser> parser(std::in_place, noBody, request_.replyFields);
    bool headGiven = false;
    bool needInput = true;
    bool offered = false;  // the body was offered in the socket: once is enough
    while (true) {
      if (needInput) {
        const std::size_t room = std::min(readSize, buffer_.max_size() - buffer_.size());
        if (room == 0) {
          co_return broken("malformed reply: a part of it is over 1 MiB", false);
        }
        const auto [ec, got] = co_await connection.readSome(buffer_.prepare(room));
        buffer_.commit(got);
        arrived_ = arrived_ || got > 0;
        if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
          co_return closedEarly(*parser, arrived_);
        }
        if (ec) {
          co_return broken("reading the reply failed: " + errorWords(ec), !arrived_);
        }
        needInput = false;
      }
      error_code ec;
      const std::size_t used = parser->put(buffer_.data(), ec);
      if (ec == http::error::need_more) {
        buffer_.consume(used);
        needInput = true;
        continue;
      }
      if (ec) {
        co_return malformed(ec);
      }
      const std::string_view piece = parser->takePiece();
      if (!headGiven && parser->is_header_done()) {
        const int status = parser->status();
        if (status < 100) {
          co_return unrelayable();
        }
        if (status < 200) {
          // An interim reply (100, 103, ...): the final one follows on the same connection.
          buffer_.consume(used);
          parser.emplace(noBody, request_.replyFields);
          needInput = buffer_.size() == 0;
          continue;
        }
        headGiven = true;
        // The final answer is in: the rest of the body would go nowhere.
        early_ = upload_ != nullptr && !upload_->complete;
        stopUpload();
        reply_.status = status;
        // Exchanged, not moved: each side gives its list back to the loop's spares at its end.
        std::swap(reply_.headers, parser->headers());
        if (!co_await hooks_.onHead(reply_)) {
          co_return stopped();
        }
      }
      if (parser->is_done() && parser->keep_alive() && buffer_.size() == used && uploadLeftItWhole()) {
        releaseNow();
      }
      if (!piece.empty() && !co_await hooks_.onBody(piece)) {
        co_return stopped();
      }
      buffer_.consume(used);
      if (auto handed = co_await handOver(connection, *parser, offered)) {
        co_return std::move(*handed);
      }
      if (parser->is_done()) {
        // Bytes beyond the reply would be read as the next one: such a connection is not kept.
        co_return Attempt{.done = true,
                          .reusable = parser->keep_alive() && buffer_.size() == 0,
                          .retryable = false,
                          .error = {}};
      }
      needInput = buffer_.size() == 0;
    }
  }

  // No body is being sent, or all of it went out before the reply came: the upload leaves
  // nothing on the connection that another request would trip over.
  [[nodiscard]] bool uploadLeftItWhole() const {
    return upload_ == nullptr || (upload_->finished && upload_->complete && !early_);
  }

  // Hands the connection on for another request, once.
  void releaseNow() {
    if (release_) {
      const std::function<void()> release = std::move(release_);
      release_ = nullptr;
      release();
    }
  }

  // The rest of a large body of known length that is still in a plain connection's socket may
  // go to the caller unread, once; nullopt when it stays with the parser.
  Task<std::optional<Attempt>> handOver(Connection& connection, ReplyParser& parser, bool& offered) {
    const auto remaining = parser.content_length_remaining();
    if (offered || parser.is_done() || parser.chunked() || !remaining || *remaining < handOverFloor ||
        buffer_.size() != 0 || connection.secured()) {
      co_return std::nullopt;
    }
    offered = true;
    const auto taken = co_await hooks_.onBodyInSocket(connection.socket(), *remaining);
    if (!taken) {
      co_return std::nullopt;
    }
    if (taken->callerFailed) {
      co_return stopped();
    }
    if (taken->moved < *remaining) {
      co_return broken("the remote closed the connection before the reply's end", false);
    }
    // Nothing beyond the body was read, so the connection is as the parser would leave it.
    const bool reusable = parser.keep_alive() && uploadLeftItWhole();
    if (reusable) {
      releaseNow();
    }
    co_return Attempt{.done = true, .reusable = reusable, .retryable = false, .error = {}};
  }

  // The remote closed its side: the end of a body that runs until the close, or a failure.
  static Attempt closedEarly(ReplyParser& parser, bool arrived) {
    if (!arrived) {
      return broken("the remote closed the connection before replying", true);
    }
    if (!parser.got_some()) {
      return broken("the remote closed the connection before its final reply", false);
    }
    error_code ec;
    parser.put_eof(ec);
    if (ec) {
      return broken("the remote closed the connection before the reply's end", false);
    }
    return Attempt{.done = true, .reusable = false, .retryable = false, .error = {}};
  }

  [[nodiscard]] Attempt malformed(const error_code& ec) const {
    if (ec == http::error::bad_status &&
        outOfRangeStatusLine(
            std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()))) {
      return unrelayable();
    }
    if (ec == http::error::header_limit) {
      return broken("the reply's head is over 1 MiB", false);
    }
    return broken("malformed reply: " + ec.message(), false);
  }

  static Attempt unrelayable() {
    Attempt attempt = broken("the remote sent a status outside 100 to 999", false);
    attempt.error.unrelayableStatus = true;
    return attempt;
  }

  const OutgoingRequest& request_;
  TransferHooks& hooks_;
  std::string head_;
  beast::basic_flat_buffer<PieceAllocator<char>> buffer_;  // the reply's bytes, read `readSize` at a time
  std::vector<char> outgoing_;  // the outgoing body's piece, framed in place as one chunk
  bool bodyStarted_ = false;
  std::function<void()> release_;
  Upload* upload_ = nullptr;  // the body's sender while it runs
  bool arrived_ = false;      // any byte of a reply came
  bool early_ = false;        // the final reply came before the whole body went out
  ReplyHead reply_;
};

// An idle connection of this route, if the pool keeps one, on the calling loop.
std::unique_ptr<Connection> pooled(const net::any_io_executor& loop, const Route& route, Reuse reuse) {
  if (route.viaProxy) {
    return takeIdle(loop, route.keyBase, reuse);
  }
  for (const tcp::endpoint& endpoint : route.plan.endpoints) {
    if (auto connection = takeIdle(loop, poolKey(route, endpoint), reuse)) {
      return connection;
    }
  }
  return nullptr;
}

}  // namespace

void initHttpClient() {
  initHttpClient(ProxySettings::fromEnvironment());
}

void initHttpClient(const ProxySettings& proxies) {
  ClientState& state = clientState();
  state.proxies = proxies;
  state.tls = startClientTls();
  state.started = true;
}

ProxySettings ProxySettings::fromEnvironment(const std::function<const char*(const char*)>& lookup) {
  const auto read = [&](const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
      const char* value = lookup ? lookup(name) : std::getenv(name);
      if (value != nullptr && *value != '\0') {
        return std::string(value);
      }
    }
    return std::string();
  };
  return {.httpProxy = read("HTTP_PROXY", "http_proxy"),
          .httpsProxy = read("HTTPS_PROXY", "https_proxy"),
          .noProxy = read("NO_PROXY", "no_proxy")};
}

std::string ProxySettings::proxyFor(std::string_view scheme, std::string_view host,
                                    std::uint16_t port) const {
  const std::string& proxy = scheme == "https" ? httpsProxy : httpProxy;
  if (proxy.empty()) {
    return {};
  }
  std::string plainHost = lowered(host);
  if (plainHost.size() >= 2 && plainHost.front() == '[' && plainHost.back() == ']') {
    plainHost = plainHost.substr(1, plainHost.size() - 2);
  }
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string entry = lowered(trimBlanks(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (!entry.empty() && noProxyEntryMatches(entry, plainHost, port)) {
      return {};
    }
  }
  return proxy;
}

std::string_view ReplyHead::first(std::string_view name) const {
  return headers.get(name);
}

bool ReplyHead::has(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto& line) { return equalsIgnoringCase(line.first, name); });
}

Task<std::optional<TransferHooks::SocketBody>> TransferHooks::onBodyInSocket(net::ip::tcp::socket&,
                                                                             std::uint64_t) {
  co_return std::nullopt;
}

void ClientCancel::cancel() {
  if (cancelled_) {
    return;
  }
  cancelled_ = true;
  if (onCancel) {
    const std::function<void()> action = onCancel;
    action();
  }
}

Task<std::expected<void, ClientError>> sendRequest(const OutgoingRequest& request, TransferHooks& hooks,
                                                   ClientCancel& cancel) {
  const CancelReset reset(cancel);
  if (const auto refused = refusal(request)) {
    co_return failure(ClientFailure::refused, *refused);
  }
  const ClientState& state = clientState();
  if (!state.started) {
    co_return failure(ClientFailure::failed, "the HTTP client was not started");
  }
  if (request.tls && !state.tls) {
    co_return failure(ClientFailure::failed, state.tls.error());
  }
  if (cancel.cancelled()) {
    co_return stoppedFailure();
  }
  // A coroutine only for a proxy: a direct route is made without one.
  std::string proxy;
  auto route = routeStart(request, proxy);
  if (route && !proxy.empty()) {
    co_await routeThroughProxy(request, route, proxy, cancel);
  }
  if (!route) {
    co_return std::unexpected(std::move(route.error()));
  }
  const net::any_io_executor loop = co_await net::this_coro::executor;
  Exchange exchange(request, hooks, requestHead(request, *route));
  // A request without a body is sent again on a fresh connection when a kept one fails before
  // its reply began (see below).
  std::unique_ptr<Connection> connection =
      pooled(loop, *route, request.body == BodyKind::stream ? Reuse::checked : Reuse::retryable);
  bool reused = connection != nullptr;
  while (true) {
    if (!connection) {
      auto opened = co_await openConnection(route->plan, cancel);
      if (cancel.cancelled()) {
        co_return stoppedFailure();
      }
      if (!opened) {
        co_return failure(ClientFailure::failed, std::move(opened.error()));
      }
      connection = std::move(*opened);
    }
    Connection* const current = connection.get();
    // The closed connection ends the reader, and with it the body's sender.
    cancel.onCancel = [current] { current->close(); };
    // Files the connection for a later request: from then on it may serve a relay on another
    // loop, so nothing here touches it again.
    const auto file = [&connection, &cancel, &route] {
      cancel.onCancel = nullptr;
      connection->exchangedCleanly();
      const std::string_view key = poolKey(*route, connection->remote());
      keepIdle(key, std::move(connection));
    };
    exchange.releaseWhenRead(std::ref(file));  // a reference: no allocation per request
    Attempt attempt = co_await exchange.run(*connection);
    exchange.releaseWhenRead(nullptr);
    cancel.onCancel = nullptr;
    if (!connection) {
      // Filed as soon as the reply was read whole; only the page may have stopped taking it.
      if (attempt.done) {
        co_return std::expected<void, ClientError>{};
      }
      co_return std::unexpected(std::move(attempt.error));
    }
    if (attempt.done) {
      if (attempt.reusable) {
        file();
      } else {
        connection->exchangedCleanly();
      }
      co_return std::expected<void, ClientError>{};
    }
    connection.reset();
    if (cancel.cancelled()) {
      co_return stoppedFailure();
    }
    // A kept connection that the remote had closed meanwhile: once more on a fresh one.
    if (reused && attempt.retryable && !exchange.bodyStarted()) {
      reused = false;
      continue;
    }
    co_return std::unexpected(std::move(attempt.error));
  }
}

}  // namespace vesk

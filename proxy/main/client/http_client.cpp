#include "proxy/main/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "proxy/main/server.h"

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long connectLimitMs = 30'000;
constexpr long handshakeLimitMs = 10'000;
constexpr long keepAliveSeconds = 30;
constexpr long idleLimitSeconds = 90;
// Each handle keeps one idle connection, so this bounds the idle connections too.
constexpr std::size_t idleHandleLimit = 100;
constexpr auto cancelPollInterval = std::chrono::milliseconds(200);

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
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

// --- libcurl set-up shared by every call -------------------------------------------------

struct ClientState {
  CURLcode started = CURLE_FAILED_INIT;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

ClientState& clientState() {
  static ClientState state;
  return state;
}

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ClientState*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
}

void unlockShared(CURL*, curl_lock_data data, void* user) {
  static_cast<ClientState*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
}

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user);
std::size_t onBodyPiece(char* data, std::size_t size, std::size_t count, void* user);
std::size_t onUploadRead(char* buffer, std::size_t size, std::size_t count, void* user);
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address);

const std::string& userAgent() {
  static const std::string text = "vesk-proxy/" + std::string(version);
  return text;
}

// The options that are the same for every request, set once when a handle is made rather
// than after a reset on every call (about 1.5 µs of CPU a request in this libcurl).
void configure(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connectLimitMs);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, keepAliveSeconds);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, keepAliveSeconds);
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, idleLimitSeconds);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(handle, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent().c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBodyPiece);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
}

// Drops what pointed into the request that just ended (its URL, lists, buffers, state) and
// puts the method back to a plain GET, so that nothing of it reaches the next request.
void forgetRequest(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, nullptr);
  curl_easy_setopt(handle, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, nullptr);
  // POSTFIELDS makes the method POST: the GET after it takes that back, NOBODY too.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
}

// Idle easy handles, each with the connection it last used still open.
class HandlePool {
 public:
  // An idle handle that last talked to `key` if there is one, else the longest idle one,
  // else a new handle; nullptr only when libcurl cannot make one.
  CURL* borrow(const std::string& key) {
    std::vector<CURL*> expired;
    CURL* chosen = nullptr;
    {
      const std::lock_guard guard(lock_);
      expired = takeExpired();
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key == key) {
          chosen = it->handle;
          idle_.erase(std::next(it).base());
          break;
        }
      }
      if (chosen == nullptr && !idle_.empty()) {
        chosen = idle_.front().handle;
        idle_.pop_front();
      }
    }
    for (CURL* handle : expired) {
      curl_easy_cleanup(handle);
    }
    if (chosen == nullptr) {
      chosen = curl_easy_init();
      if (chosen != nullptr) {
        if (clientState().share != nullptr) {
          curl_easy_setopt(chosen, CURLOPT_SHARE, clientState().share);
        }
        configure(chosen);
      }
    }
    return chosen;
  }

  // Keeps a handle whose last transfer ended cleanly, for later calls to `key`. `opened`:
  // the transfer opened a connection.
  void giveBack(CURL* handle, std::string key, bool opened) {
    if (opened) {
      // Perhaps a retry after a reused connection had died: this libcurl counts those per
      // handle until a reset, and gives up after five. The options come back after it.
      curl_easy_reset(handle);  // options only: connections and the share stay
      configure(handle);
    } else {
      forgetRequest(handle);
    }
    std::vector<CURL*> dropped;
    {
      const std::lock_guard guard(lock_);
      dropped = takeExpired();
      idle_.push_back({handle, std::move(key), Clock::now()});
      while (idle_.size() > idleHandleLimit) {
        dropped.push_back(idle_.front().handle);
        idle_.pop_front();
      }
    }
    for (CURL* old : dropped) {
      curl_easy_cleanup(old);
    }
  }

 private:
  struct Idle {
    CURL* handle;
    std::string key;
    Clock::time_point since;
  };

  // Under the lock: removes the handles idle for longer than a connection may be kept.
  std::vector<CURL*> takeExpired() {
    std::vector<CURL*> expired;
    const auto limit = Clock::now() - std::chrono::seconds(idleLimitSeconds);
    while (!idle_.empty() && idle_.front().since < limit) {
      expired.push_back(idle_.front().handle);
      idle_.pop_front();
    }
    return expired;
  }

  std::mutex lock_;
  std::deque<Idle> idle_;  // longest idle first
};

HandlePool& handlePool() {
  static HandlePool pool;
  return pool;
}

const ProxySettings& environmentProxies() {
  static const ProxySettings settings = ProxySettings::fromEnvironment();
  return settings;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
  void operator()(char* text) const { curl_free(text); }
};

bool append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) {
    return false;
  }
  static_cast<void>(list.release());
  list.reset(grown);
  return true;
}

// --- one transfer ---------------------------------------------------------------------------

struct Transfer {
  explicit Transfer(TransferHooks& transferHooks) : hooks(transferHooks) {}
  TransferHooks& hooks;
  CURL* handle = nullptr;
  bool direct = true;            // no proxy: connections must go to `allowed`
  std::vector<IpBytes> allowed;  // the checked addresses
  ReplyHead head;
  bool headDone = false;
  bool stopped = false;          // a hook ended the transfer
  bool unpinnedRefused = false;  // libcurl tried an address that was not checked
  bool tls = false;              // an https target
  bool newConnection = false;    // a socket was opened: no idle connection was reused
  std::optional<Clock::time_point> tcpConnected;
  bool handshakeTimedOut = false;
  // The first look at the page comes after one interval: most relays are over by then.
  Clock::time_point nextPoll = Clock::now() + cancelPollInterval;
  std::array<char, CURL_ERROR_SIZE> error{};
};

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t.headDone) {
    return length;  // trailers
  }
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {
      t.head.headers.clear();  // an interim reply: the final one follows
      return length;
    }
    t.head.status = static_cast<int>(code);
    t.headDone = true;
    if (!t.hooks.onHead(t.head)) {
      t.stopped = true;
      return 0;
    }
    return length;
  }
  if (line.starts_with("HTTP/")) {
    t.head.headers.clear();
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.head.headers.empty()) {
    std::string& value = t.head.headers.back().second;
    value += ' ';
    value += trimBlanks(line);
    return length;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return length;
  }
  t.head.headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(trimBlanks(line.substr(colon + 1))));
  return length;
}

std::size_t onBodyPiece(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t.stopped || !t.hooks.onBody(std::string_view(data, length))) {
    t.stopped = true;
    return 0;
  }
  return length;
}

std::size_t onUploadRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const auto got = t.hooks.readBody(std::span<char>(buffer, size * count));
  if (!got) {
    t.stopped = true;
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (now < t.nextPoll) {
    return 0;
  }
  t.nextPoll = now + cancelPollInterval;
  if (t.tls && t.newConnection && !t.headDone) {
    // libcurl's connect limit covers TCP and TLS together, and its connect time shows only
    // once TLS is done too; the peer's address appears as soon as TCP has connected.
    curl_off_t secured = 0;
    curl_easy_getinfo(t.handle, CURLINFO_APPCONNECT_TIME_T, &secured);
    if (!t.tcpConnected) {
      char* peer = nullptr;
      curl_easy_getinfo(t.handle, CURLINFO_PRIMARY_IP, &peer);
      if (peer != nullptr && *peer != '\0') {
        t.tcpConnected = now;
      }
    }
    if (secured == 0 && t.tcpConnected &&
        now - *t.tcpConnected > std::chrono::milliseconds(handshakeLimitMs)) {
      t.handshakeTimedOut = true;
      return 1;
    }
  }
  if (t.hooks.cancelled()) {
    t.stopped = true;
    return 1;
  }
  return 0;
}

// The last word on every connection: a direct one opens only to an address that was checked,
// whatever libcurl itself resolved or read from the URL.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.direct) {
    sockaddr_storage peer{};
    std::memcpy(&peer, reinterpret_cast<const unsigned char*>(address) + offsetof(curl_sockaddr, addr),
                std::min<std::size_t>(address->addrlen, sizeof peer));
    IpBytes ip;
    if (address->family == AF_INET) {
      sockaddr_in v4{};
      std::memcpy(&v4, &peer, sizeof v4);
      ip.v4 = true;
      ip.bytes[10] = 0xff;
      ip.bytes[11] = 0xff;
      std::memcpy(ip.bytes.data() + 12, &v4.sin_addr, 4);
    } else if (address->family == AF_INET6) {
      sockaddr_in6 v6{};
      std::memcpy(&v6, &peer, sizeof v6);
      std::memcpy(ip.bytes.data(), &v6.sin6_addr, 16);
      ip.v4 = false;
    } else {
      t.unpinnedRefused = true;
      return CURL_SOCKET_BAD;
    }
    const bool known = std::any_of(t.allowed.begin(), t.allowed.end(),
                                   [&](const IpBytes& checked) { return checked.bytes == ip.bytes; });
    if (!known) {
      t.unpinnedRefused = true;
      return CURL_SOCKET_BAD;
    }
  }
  t.newConnection = true;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string hostForUrl(std::string_view host) {
  const std::size_t zone = host.find('%');
  const std::string_view plain = host.substr(0, zone);
  // Appended piece by piece: GCC 12 warns falsely about "x" + std::string at -O2.
  std::string out;
  if (plain.find(':') == std::string_view::npos) {
    out.append(plain);
  } else {
    out.append("[").append(plain).append("]");
  }
  return out;
}

}  // namespace

void initHttpClient() {
  ClientState& state = clientState();
  state.started = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (state.started != CURLE_OK) {
    return;
  }
  state.share = curl_share_init();
  if (state.share != nullptr) {
    curl_share_setopt(state.share, CURLSHOPT_LOCKFUNC, lockShared);
    curl_share_setopt(state.share, CURLSHOPT_UNLOCKFUNC, unlockShared);
    curl_share_setopt(state.share, CURLSHOPT_USERDATA, &state);
    curl_share_setopt(state.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static_cast<void>(environmentProxies());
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
  return {read("HTTP_PROXY", "http_proxy"), read("HTTPS_PROXY", "https_proxy"), read("NO_PROXY", "no_proxy")};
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
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) {
      return value;
    }
  }
  return {};
}

bool ReplyHead::has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& line) { return equalsIgnoringCase(line.first, name); });
}

std::expected<void, ClientError> sendRequest(const OutgoingRequest& request, TransferHooks& hooks) {
  const ClientState& state = clientState();
  if (state.started != CURLE_OK) {
    return std::unexpected(ClientError{ClientFailure::failed, std::string("the HTTP client did not start: ") +
                                                                  curl_easy_strerror(state.started)});
  }
  if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(), isTokenChar)) {
    return std::unexpected(ClientError{ClientFailure::refused, "invalid method \"" + request.method + "\""});
  }

  // The client must read the URL as the policy did: same host, or no request at all.
  const std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) {
    return std::unexpected(ClientError{ClientFailure::failed, "out of memory"});
  }
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), CURLU_PATH_AS_IS);
      rc != CURLUE_OK) {
    return std::unexpected(ClientError{ClientFailure::refused, curl_url_strerror(rc)});
  }
  char* hostText = nullptr;
  char* schemeText = nullptr;
  curl_url_get(url.get(), CURLUPART_HOST, &hostText, 0);
  curl_url_get(url.get(), CURLUPART_SCHEME, &schemeText, 0);
  const std::unique_ptr<char, TextFree> hostOwner(hostText);
  const std::unique_ptr<char, TextFree> schemeOwner(schemeText);
  const std::string expectedHost = hostForUrl(request.host);
  if (hostText == nullptr || !equalsIgnoringCase(hostText, expectedHost)) {
    return std::unexpected(ClientError{ClientFailure::refused, "the client reads the host as \"" +
                                                                   std::string(hostText ? hostText : "") +
                                                                   "\", not \"" + expectedHost + "\""});
  }
  const std::string scheme = schemeText ? schemeText : "";
  const std::string proxy = environmentProxies().proxyFor(scheme, request.host, request.port);

  Transfer t(hooks);
  t.direct = proxy.empty();
  t.tls = scheme == "https";
  for (const std::string& address : request.addresses) {
    if (const auto ip = parseIp(address)) {
      t.allowed.push_back(*ip);
    }
  }

  Slist headers;
  for (const std::string& line : request.headers) {
    if (!append(headers, line)) {
      return std::unexpected(ClientError{ClientFailure::failed, "out of memory"});
    }
  }
  Slist resolve;
  if (request.resolved) {
    std::string entry = request.host + ":" + std::to_string(request.port) + ":";
    for (std::size_t i = 0; i < request.addresses.size(); ++i) {
      entry.append(i > 0 ? "," : "").append(hostForUrl(request.addresses[i]));
    }
    if (!append(resolve, entry)) {
      return std::unexpected(ClientError{ClientFailure::failed, "out of memory"});
    }
  }

  const std::string key = scheme + "://" + expectedHost + ":" + std::to_string(request.port) + " " + proxy;
  CURL* handle = handlePool().borrow(key);
  if (handle == nullptr) {
    return std::unexpected(ClientError{ClientFailure::failed, "the HTTP client could not make a handle"});
  }
  t.handle = handle;

  // The rest is set once per handle (see `configure`); `forgetRequest` undoes these.
  curl_easy_setopt(handle, CURLOPT_CURLU, url.get());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, t.error.data());
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &t);
  if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (request.body != BodyKind::none) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    if (request.body == BodyKind::empty) {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    } else {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
      curl_easy_setopt(handle, CURLOPT_READFUNCTION, onUploadRead);
      curl_easy_setopt(handle, CURLOPT_READDATA, &t);
    }
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }
  if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(handle);
  const bool clean = rc == CURLE_OK && !t.stopped && t.headDone;
  std::string cause;
  if (!clean) {
    if (t.unpinnedRefused) {
      cause = "refused to connect to an address that was not checked";
    } else if (t.handshakeTimedOut) {
      cause = "TLS handshake timeout";
    } else if (t.error[0] != '\0') {
      cause = std::string(t.error.data());
      while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
    } else if (rc != CURLE_OK) {
      cause = curl_easy_strerror(rc);
    } else {
      cause = "the server sent no reply";
    }
  }
  if (clean) {
    handlePool().giveBack(handle, key, t.newConnection);
    return {};
  }
  // A handle whose transfer broke off may hold a connection in an unknown state: close it.
  curl_easy_cleanup(handle);
  if (t.stopped) {
    return std::unexpected(ClientError{ClientFailure::stopped, cause});
  }
  // libcurl refuses a status below 100 itself, before any hook sees the reply.
  const bool unrelayable = rc == CURLE_UNSUPPORTED_PROTOCOL && cause.starts_with("Unsupported response code");
  return std::unexpected(ClientError{ClientFailure::failed, cause, unrelayable});
}

}  // namespace vesk

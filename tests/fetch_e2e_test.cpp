// The fetch relay end to end, over real sockets, inside a private network and mount
// namespace that the test makes itself: nothing can leave it.
//
// The one test that ctest sees re-runs this binary under `unshare --mount --net` with a
// marker in its environment. Only there are the inside cases registered; they bring up the
// namespace's loopback with public test addresses, name them in a private hosts file, serve
// a name whose answer changes between lookups from a DNS server of their own, trust a
// throw-away CA through a bind mount over the system's certificate folder, and run their own
// upstream servers (plain HTTP in this process, HTTPS through nginx).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ios>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "proxy/main/common/console.h"
#include "support/dns_stub.h"
#include "support/namespace.h"
#include "support/proxy_process.h"
#include "support/uninterrupted.h"

namespace vesk::test {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* insideMarker = "VESK_FETCH_NAMESPACE";
constexpr std::string_view publicV4 = "203.0.113.7";
constexpr std::string_view otherV4 = "203.0.113.8";
constexpr std::string_view publicV6 = "2001:db8::7";
// 203.0.113.7 in the NAT64 prefix, which the policy judges as that IPv4 address.
constexpr std::string_view nat64V6 = "64:ff9b::cb00:7107";
constexpr std::string_view token = "e2e-token";
constexpr std::string_view pageOrigin = "http://localhost:5173";
constexpr unsigned short tlsPort = 8443;

// --- the test's own upstream HTTP server ----------------------------------------------------

// One request as the upstream received it.
struct Seen {
  std::string method;
  std::string target;
  Headers headers;  // names exactly as received, in order
  std::string body;

  [[nodiscard]] std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& [key, value] : headers) {
      if (boost::beast::iequals(key, name)) found.push_back(value);
    }
    return found;
  }
  [[nodiscard]] bool has(std::string_view name) const { return !values(name).empty(); }
};

// The upstream's side of one connection, for handlers that answer by hand.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent =
          uninterrupted([&] { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  // Ends the upstream's sending side: the end of a body that has no length.
  void finish() { ::shutdown(fd_, SHUT_WR); }
  [[nodiscard]] int fd() const { return fd_; }
  // True once the relay closed the connection, within `limit`.
  bool waitClosed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd watch{fd_, POLLIN | POLLRDHUP, 0};
      if (pollFor(&watch, 1, 50) > 0) {
        char scratch[4096];
        if (uninterrupted([&] { return ::recv(fd_, scratch, sizeof scratch, 0); }) <= 0) return true;
      }
    }
    return false;
  }

 private:
  int fd_;
};

std::string response(unsigned status, const Headers& headers, std::string_view body) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  return text;
}

// A thread-per-connection HTTP/1.1 server that records every request and lets the current
// handler answer it.
class Upstream {
 public:
  using Handler = std::function<void(const Seen&, Peer&)>;

  Upstream() = default;
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;
  ~Upstream() { stop(); }

  // Listens on `address` (IPv4 or IPv6 text) and `port` (0: any free one).
  bool listen(std::string_view address, unsigned short port, Handler handler) {
    handler_ = std::move(handler);
    sockaddr_storage storage{};
    socklen_t length = 0;
    const std::string text(address);
    if (text.find(':') == std::string::npos) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) != 1) return false;
      length = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) != 1) return false;
      length = sizeof(sockaddr_in6);
    }
    listenFd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(listenFd_, 256) != 0) {
      return false;
    }
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&storage), &length);
    port_ = ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                               : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
  }

  [[nodiscard]] unsigned short port() const { return port_; }

  void setHandler(Handler handler) {
    const std::lock_guard guard(lock_);
    handler_ = std::move(handler);
    seen_.clear();
  }

  [[nodiscard]] std::vector<Seen> seen() const {
    const std::lock_guard guard(lock_);
    return seen_;
  }

  // How many connections it took so far, and how many of them are open now.
  [[nodiscard]] std::size_t accepted() const {
    const std::lock_guard guard(lock_);
    return accepted_;
  }
  [[nodiscard]] std::size_t openNow() const {
    const std::lock_guard guard(lock_);
    return open_.size();
  }

  bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = 10s) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return seen_.size() >= count; });
  }

  void stop() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    {
      const std::lock_guard guard(lock_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& connection : connections_) connection.join();
    connections_.clear();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd watch{listenFd_, POLLIN, 0};
      if (pollFor(&watch, 1, 100) <= 0) continue;
      const int fd = uninterrupted([&] { return ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC); });
      if (fd < 0) continue;
      const std::lock_guard guard(lock_);
      open_.insert(fd);
      ++accepted_;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    boost::beast::error_code ec;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    socket.assign(local.ss_family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), fd,
                  ec);
    boost::beast::flat_buffer buffer;
    Peer peer(fd);
    while (!ec && !stopping_) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      const auto& message = parser.get();
      Seen seen{std::string(message.method_string()), std::string(message.target()), {}, message.body()};
      for (const auto& field : message) {
        seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      Handler handler;
      {
        const std::lock_guard guard(lock_);
        seen_.push_back(seen);
        handler = handler_;
        changed_.notify_all();
      }
      handler(seen, peer);
      if (!message.keep_alive()) break;
    }
    {
      const std::lock_guard guard(lock_);
      open_.erase(fd);
    }
    socket.close(ec);
  }

  int listenFd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::set<int> open_;
  std::size_t accepted_ = 0;
  std::vector<Seen> seen_;
  Handler handler_;
};

// A server that hands each connection to its handler as soon as it is accepted, for answers
// that do not wait for the request's end (a refused upload). It counts the connections.
class RawUpstream {
 public:
  using Handler = std::function<void(int fd, std::size_t connection)>;

  RawUpstream() = default;
  RawUpstream(const RawUpstream&) = delete;
  RawUpstream& operator=(const RawUpstream&) = delete;
  ~RawUpstream() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    {
      const std::lock_guard guard(lock_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& connection : connections_) connection.join();
    if (listenFd_ >= 0) ::close(listenFd_);
  }

  // Listens on `address` (IPv4 text), on any free port.
  bool listen(std::string_view address, Handler handler) {
    handler_ = std::move(handler);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    if (::inet_pton(AF_INET, std::string(address).c_str(), &v4.sin_addr) != 1) return false;
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof v4;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&v4), sizeof v4) != 0 || ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&v4), &length) != 0) {
      return false;
    }
    port_ = ntohs(v4.sin_port);
    acceptor_ = std::thread([this] {
      while (!stopping_) {
        pollfd watch{listenFd_, POLLIN, 0};
        if (::poll(&watch, 1, 100) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const std::lock_guard guard(lock_);
        open_.insert(fd);
        connections_.emplace_back([this, fd, index = accepted_++] {
          handler_(fd, index);
          {
            const std::lock_guard inner(lock_);
            open_.erase(fd);
          }
          ::close(fd);
        });
      }
    });
    return true;
  }

  [[nodiscard]] unsigned short port() const { return port_; }
  [[nodiscard]] std::size_t connections() const {
    const std::lock_guard guard(lock_);
    return accepted_;
  }

 private:
  Handler handler_;
  int listenFd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  mutable std::mutex lock_;
  std::set<int> open_;
  std::size_t accepted_ = 0;
};

// Reads from `fd` until `pending` holds `count` bytes, within 10 seconds; false at the end of
// the connection or of the time.
bool receiveAtLeast(int fd, std::string& pending, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pending.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, 100) <= 0) continue;
    char chunk[16384];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    pending.append(chunk, static_cast<std::size_t>(got));
  }
  return pending.size() >= count;
}

// Reads from `fd` until `pending` holds a request's head; where its body begins, or none.
std::optional<std::size_t> receiveHead(int fd, std::string& pending) {
  while (pending.find("\r\n\r\n") == std::string::npos) {
    if (!receiveAtLeast(fd, pending, pending.size() + 1)) return std::nullopt;
  }
  return pending.find("\r\n\r\n") + 4;
}

// Waits (up to 5 seconds) until the peer has taken all that was written to `fd`: closing with
// unread input resets a connection, and a reset drops what was not sent yet.
void awaitTaken(int fd) {
  int unsent = 1;
  for (int round = 0; round < 500 && ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0; ++round) {
    std::this_thread::sleep_for(10ms);
  }
}

// --- the namespace's world ----------------------------------------------------------------------

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bytes that tell any piece out of order or lost.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 31 + i / 977) % 26);
  return out;
}

void writeFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

Environment proxyEnvironment(const Environment& extra = {}) {
  Environment environment = cleanEnvironment();
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                           "ALL_PROXY", "all_proxy"}) {
    environment.erase(name);
  }
  for (const auto& [name, value] : extra) environment[name] = value;
  return environment;
}

constexpr std::string_view resolvConf = "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n";

class World : public ::testing::Environment {
 public:
  void SetUp() override {
    // Refuse to touch /etc anywhere but in a namespace of our own: a fresh network namespace
    // has the loopback interface and nothing else.
    const std::string problem = freshNamespaceProblem();
    ASSERT_TRUE(problem.empty()) << problem;

    char pattern[] = "/tmp/vesk-fetch-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;

    writeFile("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "0");
    // Socket buffers of at most 2 MiB each way, whatever the host allows (the namespace starts
    // with its limits): four of them lie between a remote and a page that reads nothing, so a
    // relay that holds the remote back keeps it well under SlowPageHoldsTheRemoteBack's bound.
    writeFile("/proc/sys/net/ipv4/tcp_rmem", "4096 131072 2097152");
    writeFile("/proc/sys/net/ipv4/tcp_wmem", "4096 16384 2097152");
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", std::string(publicV4) + "/32", "dev", "lo"},
             {"ip", "addr", "add", std::string(otherV4) + "/32", "dev", "lo"},
             {"ip", "-6", "addr", "add", std::string(publicV6) + "/128", "dev", "lo", "nodad"},
             {"ip", "-6", "addr", "add", std::string(nat64V6) + "/128", "dev", "lo", "nodad"}}) {
      const ProgramRun ran = runProgram(command);
      ASSERT_EQ(ran.status, 0) << command[0] << " " << command[1] << ": " << ran.output;
    }

    writeFile(dir / "hosts", "127.0.0.1 localhost\n::1 localhost\n" + std::string(publicV4) + " pub.test\n" +
                                 std::string(otherV4) + " other.test\n" + std::string(publicV6) +
                                 " pub6.test\n10.0.0.1 inside.test\n");
    writeResolvConf(resolvConf);
    makeCertificates();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    for (const auto& [from, to] :
         std::vector<std::pair<std::filesystem::path, std::string>>{{dir / "hosts", "/etc/hosts"},
                                                                    {dir / "resolv.conf", "/etc/resolv.conf"},
                                                                    {dir / "certs", "/etc/ssl/certs"}}) {
      ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0)
          << "bind mount over " << to << ": " << std::generic_category().message(errno);
    }

    ASSERT_TRUE(dns.start("127.0.0.1"))
        << "DNS server on 127.0.0.1:53: " << std::generic_category().message(errno);
    ASSERT_TRUE(movedDns.start("127.0.0.2"))
        << "DNS server on 127.0.0.2:53: " << std::generic_category().message(errno);
    const auto answer = [](const Seen&, Peer& peer) {
      peer.write(response(200, {{"Content-Type", "text/plain"}}, "ok"));
    };
    ASSERT_TRUE(web.listen(publicV4, 0, answer));
    ASSERT_TRUE(web6.listen(publicV6, 0, answer));
    ASSERT_TRUE(web64.listen(nat64V6, 0, answer));
    ASSERT_TRUE(relayProxy.listen(otherV4, 0, answer));
    // Behind the rebinding name's second answer, on the same port: reached only by a relay
    // that looks the name up again.
    ASSERT_TRUE(loopbackTrap.listen("127.0.0.1", web.port(), [](const Seen&, Peer& peer) {
      peer.write(response(200, {{"Content-Type", "text/plain"}}, "inside"));
    }));
    startNginx();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    proxy = std::make_unique<ProxyProcess>(std::vector<std::string>{"--token", std::string(token)},
                                           proxyEnvironment());
    ASSERT_TRUE(proxy->ready()) << proxy->err();
  }

  void TearDown() override {
    proxy.reset();
    if (nginxPid > 0) {
      ::kill(nginxPid, SIGKILL);
      uninterrupted([&] { return ::waitpid(nginxPid, nullptr, 0); });
    }
    web.stop();
    web6.stop();
    web64.stop();
    relayProxy.stop();
    loopbackTrap.stop();
    ::umount("/etc/ssl/certs");
    ::umount("/etc/resolv.conf");
    ::umount("/etc/hosts");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::filesystem::path dir;
  // "flip.test" turns from the public test address to loopback; "slow.test" answers late.
  DnsStub dns{{{"dual.test", {std::string(otherV4), std::string(publicV6)}},
               {"dual-inside.test", {std::string(publicV4), "::1"}}},
              std::string(publicV4),
              std::string(publicV4)};
  // The server that a changed resolv.conf names, on 127.0.0.2: the only one that knows moved.test.
  DnsStub movedDns{{{"moved.test", {std::string(publicV4)}}}, std::string(publicV4), std::string(publicV4)};

  // Rewritten in place: the bind mount shows the file, not its name.
  void writeResolvConf(std::string_view text) const { writeFile(dir / "resolv.conf", text); }
  Upstream web;
  Upstream web6;
  Upstream web64;
  Upstream relayProxy;
  Upstream loopbackTrap;
  std::unique_ptr<ProxyProcess> proxy;
  pid_t nginxPid = -1;

 private:
  void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> command = {"openssl"};
    command.insert(command.end(), args.begin(), args.end());
    const ProgramRun ran = runProgram(command);
    ASSERT_EQ(ran.status, 0) << "openssl " << args[0] << ": " << ran.output;
  }

  // A CA that the namespace trusts, a certificate from it for pub.test, and one for
  // other.test from a CA that nobody trusts.
  void makeCertificates() {
    const std::string d = dir.string();
    std::filesystem::create_directory(dir / "certs");
    const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                          "-nodes"};
    for (const std::string ca : {"ca", "rogue"}) {
      std::vector<std::string> args = {"req", "-x509", "-days", "2", "-subj", "/CN=vesk test " + ca};
      args.insert(args.end(), key.begin(), key.end());
      args.insert(args.end(), {"-keyout", d + "/" + ca + ".key", "-out", d + "/" + ca + ".pem"});
      openssl(args);
    }
    for (const auto& [name, ca, ip] : std::vector<std::tuple<std::string, std::string, std::string_view>>{
             {"pub", "ca", publicV4}, {"other", "rogue", otherV4}}) {
      std::vector<std::string> args = {"req", "-subj", "/CN=" + name + ".test"};
      args.insert(args.end(), key.begin(), key.end());
      args.insert(args.end(), {"-keyout", d + "/" + name + ".key", "-out", d + "/" + name + ".csr"});
      openssl(args);
      writeFile(dir / (name + ".ext"), "subjectAltName=DNS:" + name + ".test,IP:" + std::string(ip) + "\n");
      openssl({"x509", "-req", "-days", "2", "-in", d + "/" + name + ".csr", "-CA", d + "/" + ca + ".pem",
               "-CAkey", d + "/" + ca + ".key", "-CAcreateserial", "-extfile", d + "/" + name + ".ext",
               "-out", d + "/" + name + ".pem"});
    }
    writeFile(dir / "certs" / "ca-certificates.crt", readFile(dir / "ca.pem"));
    writeFile(dir / "certs" / "vesk-test-ca.pem", readFile(dir / "ca.pem"));
  }

  // HTTPS on pub.test, HTTP/2 offered too, where /fresh closes every connection after its reply
  // and tells whether the TLS session was resumed and /big is a file of patterned bytes;
  // HTTPS with an untrusted certificate on other.test.
  void startNginx() {
    const std::string d = dir.string();
    std::filesystem::create_directory(dir / "nginx");
    writeFile(dir / "big.bin", patterned(std::size_t{2} * 1024 * 1024));
    writeFile(dir / "nginx.conf", "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
                                      "/nginx.pid;\n"
                                      "error_log " +
                                      d +
                                      "/nginx-error.log;\nevents { worker_connections 64; }\n"
                                      "http {\n  access_log off;\n  client_body_temp_path " +
                                      d +
                                      "/nginx;\n"
                                      "  proxy_temp_path " +
                                      d + "/nginx;\n  fastcgi_temp_path " + d +
                                      "/nginx;\n"
                                      "  uwsgi_temp_path " +
                                      d + "/nginx;\n  scgi_temp_path " + d +
                                      "/nginx;\n"
                                      "  server {\n    listen " +
                                      std::string(publicV4) + ":" + std::to_string(tlsPort) +
                                      " ssl http2;\n"
                                      "    ssl_certificate " +
                                      d + "/pub.pem;\n    ssl_certificate_key " + d +
                                      "/pub.key;\n"
                                      "    location / { default_type text/plain; return 200 "
                                      "\"$server_protocol $connection\\n\"; }\n"
                                      "    location /fresh { keepalive_timeout 0; default_type text/plain; "
                                      "return 200 \"$ssl_session_reused\\n\"; }\n"
                                      "    location /big { alias " +
                                      d +
                                      "/big.bin; }\n  }\n"
                                      "  server {\n    listen " +
                                      std::string(otherV4) + ":" + std::to_string(tlsPort) +
                                      " ssl;\n"
                                      "    ssl_certificate " +
                                      d + "/other.pem;\n    ssl_certificate_key " + d +
                                      "/other.key;\n"
                                      "    location / { return 200 \"untrusted\\n\"; }\n  }\n}\n");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argStrings = {
        "nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/nginx-error.log"};
    std::vector<char*> argv;
    argv.reserve(argStrings.size() + 1);
    for (std::string& arg : argStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&nginxPid, "nginx", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << "nginx could not be started: " << std::generic_category().message(spawned);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(tlsPort);
      ::inet_pton(AF_INET, std::string(otherV4).c_str(), &address.sin_addr);
      const bool up = connectToEnd(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (up) return;
      if (::waitpid(nginxPid, nullptr, WNOHANG) == nginxPid) {
        nginxPid = -1;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "nginx did not start: " << readFile(dir / "nginx-error.log");
  }
};

World* world = nullptr;

// --- talking to the proxy -------------------------------------------------------------------------

std::string formEscaped(std::string_view text) {
  static constexpr std::string_view hex = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4U];
      out += hex[byte & 15U];
    }
  }
  return out;
}

Headers pageHeaders(const Headers& extra = {}) {
  Headers headers = {{"Origin", std::string(pageOrigin)}, {"X-Vesk-Token", std::string(token)}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return headers;
}

std::optional<HttpReply> fetch(std::string_view url, std::string_view method = "GET",
                               const Headers& extra = {}, std::string_view body = {},
                               ProxyProcess* through = nullptr) {
  const ProxyProcess& proxy = through != nullptr ? *through : *world->proxy;
  return httpRequest(proxy.port(), method, "/fetch?url=" + formEscaped(url), pageHeaders(extra), body);
}

std::string web(std::string_view path) {
  return "http://pub.test:" + std::to_string(world->web.port()) + std::string(path);
}

std::string jsonError(std::string_view text) {
  std::string out = R"({"error":")";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"}\n";
}

// The proxy's "fetch" log lines so far, as (status, detail).
std::vector<std::pair<std::string, std::string>> fetchLines(const ProxyProcess& proxy) {
  std::vector<std::pair<std::string, std::string>> lines;
  const std::string out = proxy.out();
  // The status is padded to 16 code points, then one blank; the detail may begin with blanks.
  static const std::regex shape(R"(^  \d\d:\d\d:\d\d  fetch (.{16}) (.*)$)");
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = std::min(out.find('\n', start), out.size());
    std::smatch match;
    const std::string line = out.substr(start, end - start);
    if (std::regex_match(line, match, shape)) {
      std::string status = match[1];
      status.erase(status.find_last_not_of(' ') + 1);
      lines.emplace_back(status, match[2]);
    }
    start = end + 1;
  }
  return lines;
}

// Waits for a log line whose detail is `detail`; returns its status ("" when none came).
std::string logStatusFor(std::string_view detail, const ProxyProcess* proxy = nullptr) {
  const ProxyProcess& p = proxy != nullptr ? *proxy : *world->proxy;
  for (int attempt = 0; attempt < 400; ++attempt) {
    const auto lines = fetchLines(p);
    for (const auto& [status, lineDetail] : std::views::reverse(lines)) {
      if (lineDetail == detail) return status;
    }
    std::this_thread::sleep_for(25ms);
  }
  return "";
}

// How many log lines so far have `detail` with `status`.
std::size_t linesWith(std::string_view status, std::string_view detail) {
  const auto lines = fetchLines(*world->proxy);
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
    return line.first == status && line.second == detail;
  }));
}

std::string statusCode(const std::string& logStatus) {
  return logStatus.substr(0, logStatus.find(' '));
}

// --- the inside cases ----------------------------------------------------------------------------

void refusedTargets() {
  struct Case {
    std::string query;  // the /fetch query as sent
    std::string reason;
    std::string detail;  // the log line's detail
  };
  const std::string sixtyOne = "http://10.0.0.1/" + std::string(45, 'a');
  const std::vector<Case> cases = {
      {"", "not a URL", "  ← not a URL"},
      {"url=", "not a URL", "  ← not a URL"},
      {"url=http%3A%2F%2F127.0.0.1%2F", "127.0.0.1 resolves to 127.0.0.1, which is inside this network",
       "http://127.0.0.1/  ← 127.0.0.1 resolves to 127.0.0.1, which is inside this network"},
      {"url=ftp://pub.test/&url=" + formEscaped(web("/")), "ftp: is not fetchable",
       "ftp://pub.test/  ← ftp: is not fetchable"},
      {"url=http://inside.test/", "inside.test resolves to 10.0.0.1, which is inside this network",
       "http://inside.test/  ← inside.test resolves to 10.0.0.1, which is inside this network"},
      {"url=" + formEscaped("http://[64:ff9b::10.0.0.1]/"),
       "64:ff9b::10.0.0.1 resolves to 64:ff9b::10.0.0.1, which is inside this network",
       "http://[64:ff9b::10.0.0.1]/  ← 64:ff9b::10.0.0.1 resolves to 64:ff9b::10.0.0.1, which is inside this "
       "network"},
      {"url=" + formEscaped("http://u:secret@10.0.0.1/"),
       "10.0.0.1 resolves to 10.0.0.1, which is inside this network",
       "http://u:***@10.0.0.1/  ← 10.0.0.1 resolves to 10.0.0.1, which is inside this network"},
      {"url=" + sixtyOne, "10.0.0.1 resolves to 10.0.0.1, which is inside this network",
       sixtyOne.substr(0, 59) + "…  ← 10.0.0.1 resolves to 10.0.0.1, which is inside this network"},
      {"url=" + sixtyOne.substr(0, 60), "10.0.0.1 resolves to 10.0.0.1, which is inside this network",
       sixtyOne.substr(0, 60) + "  ← 10.0.0.1 resolves to 10.0.0.1, which is inside this network"},
      {"url=http://nothing.invalid/", "nothing.invalid does not resolve",
       "http://nothing.invalid/  ← nothing.invalid does not resolve"},
  };
  for (const Case& c : cases) {
    // Two cases share a detail, so each must add a line of its own.
    const std::size_t before = linesWith("refused", c.detail);
    const auto reply = httpRequest(world->proxy->port(), "GET", "/fetch?" + c.query, pageHeaders());
    ASSERT_TRUE(reply) << c.query;
    EXPECT_EQ(reply->status, 400u) << c.query;
    EXPECT_EQ(reply->body, jsonError(c.reason)) << c.query;
    bool logged = false;
    for (int attempt = 0; attempt < 400 && !logged; ++attempt) {
      logged = linesWith("refused", c.detail) == before + 1;
      if (!logged) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(logged) << c.detail;
  }
  EXPECT_TRUE(world->web.seen().empty()) << "a refused target reached the upstream";
}

void methodsAndBodies() {
  struct Case {
    std::string method;
    std::string request;  // the raw request to the proxy after its header block, "" for none
    std::string framing;  // extra header lines of the page's request
    std::string expectedBody;
    std::string expectedFraming;  // "chunked", "0" (Content-Length: 0) or "" (neither)
  };
  const std::vector<Case> cases = {
      {"POST", "5\r\nhello\r\n1\r\n \r\n6\r\nworld!\r\n0\r\n\r\n", "Transfer-Encoding: chunked\r\n",
       "hello world!", "chunked"},
      {"POST", "binary\x01\x02", "Content-Length: 8\r\n", "binary\x01\x02", "chunked"},
      {"POST", "", "", "", "0"},
      {"POST", "", "Content-Length: 0\r\n", "", "0"},
      {"POST", "0\r\n\r\n", "Transfer-Encoding: chunked\r\n", "", "0"},
      {"PUT", "ignored", "Content-Length: 7\r\n", "", ""},
      {"GET", "", "", "", ""},
      {"DELETE", "", "", "", ""},
  };
  for (const Case& c : cases) {
    world->web.setHandler([](const Seen& seen, Peer& peer) {
      peer.write(response(200, {{"Content-Type", "text/plain"}}, seen.method));
    });
    Connection page(world->proxy->port());
    std::string text =
        c.method + " /fetch?url=" + formEscaped(web("/body")) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : pageHeaders()) text += name + ": " + value + "\r\n";
    text += c.framing + "\r\n" + c.request;
    ASSERT_TRUE(page.sendRaw(text));
    const auto reply = page.readReply();
    ASSERT_TRUE(reply) << c.method;
    EXPECT_EQ(reply->status, 200u) << c.method;
    EXPECT_EQ(reply->body, c.method);
    const auto seen = world->web.seen();
    ASSERT_EQ(seen.size(), 1u) << c.method;
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].body, c.expectedBody) << c.method << " " << c.framing;
    const auto te = seen[0].values("Transfer-Encoding");
    const auto length = seen[0].values("Content-Length");
    if (c.expectedFraming == "chunked") {
      EXPECT_EQ(te, std::vector<std::string>{"chunked"}) << c.method << " " << c.framing;
      EXPECT_TRUE(length.empty());
    } else if (c.expectedFraming == "0") {
      EXPECT_EQ(length, std::vector<std::string>{"0"}) << c.method << " " << c.framing;
      EXPECT_TRUE(te.empty());
    } else {
      EXPECT_TRUE(te.empty() && length.empty()) << c.method << " " << c.framing;
    }
  }
  // A chunked body that breaks off while the page is still there fails the relay: 502.
  {
    world->web.setHandler([](const Seen&, Peer& peer) { peer.write(response(200, {}, "late")); });
    Connection page(world->proxy->port());
    std::string text = "POST /fetch?url=" + formEscaped(web("/broken")) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : pageHeaders()) text += name + ": " + value + "\r\n";
    text += "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n";
    ASSERT_TRUE(page.sendRaw(text));
    const auto reply = page.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 502u);
    EXPECT_TRUE(reply->body.starts_with("{\"error\":\"Post \\\"" + web("/broken") + "\\\": ")) << reply->body;
  }
  // HEAD goes out as HEAD; the page gets the status and type without a body.
  world->web.setHandler([](const Seen&, Peer& peer) {
    peer.write("HTTP/1.1 200 OK\r\nContent-Type: text/x-head\r\nContent-Length: 5\r\n\r\n");
  });
  const auto head =
      httpRequest(world->proxy->port(), "HEAD", "/fetch?url=" + formEscaped(web("/h")), pageHeaders());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->header("Content-Type"), "text/x-head");
  ASSERT_EQ(world->web.seen().size(), 1u);
  EXPECT_EQ(world->web.seen()[0].method, "HEAD");
}

void headerRules() {
  world->web.setHandler([](const Seen&, Peer& peer) { peer.write(response(200, {}, "")); });
  const auto reply = fetch(web("/headers"), "GET",
                           {{"referer", "http://localhost:5173/page"},
                            {"CONNECTION", "keep-alive"},
                            {"x-VESK-token", "again"},
                            {"Expect", "100-continue"},
                            {"authorization", "Bearer abc"},
                            {"Accept", "text/html"},
                            {"accept", "application/json"},
                            {"x-custom-thing", "v"},
                            {"X-Empty", ""},
                            {"Cookie", "a=1"}});
  ASSERT_TRUE(reply);
  ASSERT_EQ(world->web.seen().size(), 1u);
  const Seen seen = world->web.seen()[0];
  for (const std::string name : {"Origin", "Referer", "X-Vesk-Token", "Expect", "Proxy-Connection"}) {
    EXPECT_FALSE(seen.has(name)) << name;
  }
  EXPECT_FALSE(seen.has("Connection"));
  EXPECT_EQ(seen.values("Authorization"), std::vector<std::string>{"Bearer abc"});
  EXPECT_EQ(seen.values("Accept"), (std::vector<std::string>{"text/html", "application/json"}));
  EXPECT_EQ(seen.values("Cookie"), std::vector<std::string>{"a=1"});
  EXPECT_EQ(seen.values("X-Empty"), std::vector<std::string>{""});
  EXPECT_EQ(seen.values("Host"), std::vector<std::string>{"pub.test:" + std::to_string(world->web.port())});
  EXPECT_EQ(seen.values("User-Agent"), std::vector<std::string>{"vesk-proxy/2026.10.14"});
  const bool canonical =
      std::ranges::any_of(seen.headers, [](const auto& line) { return line.first == "X-Custom-Thing"; });
  EXPECT_TRUE(canonical) << "the name goes out in canonical form";

  // An explicit port stays in the Host header, even the scheme's own.
  {
    Upstream eighty;
    ASSERT_TRUE(
        eighty.listen(otherV4, 80, [](const Seen&, Peer& peer) { peer.write(response(200, {}, "")); }));
    ASSERT_TRUE(fetch("http://" + std::string(otherV4) + ":80/h", "GET", {}));
    ASSERT_EQ(eighty.seen().size(), 1u);
    EXPECT_EQ(eighty.seen()[0].values("Host"), std::vector<std::string>{std::string(otherV4) + ":80"});
  }

  // The page's own User-Agent wins, and no Accept is made up when the page sent none.
  const auto second = fetch(web("/headers"), "GET", {{"User-Agent", "page/1"}});
  ASSERT_TRUE(second);
  const Seen plain = world->web.seen().back();
  EXPECT_EQ(plain.values("User-Agent"), std::vector<std::string>{"page/1"});
  EXPECT_FALSE(plain.has("Accept"));
}

void repliesPassBack() {
  struct Case {
    std::string name;
    std::string raw;  // the upstream's whole reply
    unsigned status;
    std::string contentType;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"404 with body", response(404, {{"Content-Type", "text/html"}}, "<p>gone</p>"), 404, "text/html",
       "<p>gone</p>"},
      {"500", response(500, {{"Content-Type", "text/plain"}}, "boom"), 500, "text/plain", "boom"},
      {"no type, cookies and caching",
       response(200, {{"Set-Cookie", "s=1"}, {"Cache-Control", "no-store"}, {"X-Remote", "1"}}, "raw"), 200,
       "application/octet-stream", "raw"},
      {"empty type", response(201, {{"Content-Type", ""}}, "x"), 201, "application/octet-stream", "x"},
      {"302 on the same host",
       response(302, {{"Location", "/next"}, {"Content-Type", "text/x-moved"}}, "moved"), 302, "text/x-moved",
       "moved"},
      {"until close, no length", "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nConnection: close\r\n\r\nall of it",
       200, "a/b", "all of it"},
      {"1xx before the reply",
       "HTTP/1.1 103 Early\r\nLink: </x>\r\n\r\n" + response(200, {{"Content-Type", "c/d"}}, "after"), 200,
       "c/d", "after"},
  };
  for (const Case& c : cases) {
    world->web.setHandler([raw = c.raw](const Seen&, Peer& peer) {
      peer.write(raw);
      if (raw.find("Connection: close") != std::string::npos) peer.finish();
    });
    const std::string url = web("/reply/" + std::to_string(&c - cases.data()));  // one log line each
    const auto reply = fetch(url);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->header("Content-Type"), c.contentType) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
    for (const std::string name :
         {"Location", "Set-Cookie", "Cache-Control", "X-Remote", "Content-Encoding", "Link"}) {
      EXPECT_FALSE(reply->header(name)) << c.name << ": " << name;
    }
    EXPECT_EQ(statusCode(logStatusFor(url)), std::to_string(c.status)) << c.name;
  }
}

void locationChecks() {
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    unsigned remoteStatus;
    std::string location;
    unsigned status;
    std::string error;  // the whole "error" text, or its beginning when it ends in "*"
  };
  const std::string target = web("/loc");
  const std::vector<Case> cases = {
      {"302 inside", "GET", "", 302, "http://10.0.0.1/", 400,
       "redirect refused: 10.0.0.1 resolves to 10.0.0.1, which is inside this network"},
      {"201 to localhost", "GET", "", 201, "http://localhost/", 400,
       "redirect refused: localhost resolves to *"},
      {"200 to ftp", "GET", "", 200, "ftp://pub.test/x", 400, "redirect refused: ftp: is not fetchable"},
      {"404 to a named inside host", "GET", "", 404, "//inside.test/", 400,
       "redirect refused: inside.test resolves to 10.0.0.1, which is inside this network"},
      {"302 unparsable", "GET", "", 302, "http://[::1", 502,
       R"(Get "TARGET": failed to parse Location header "http://[::1")"},
      {"307 unparsable after a body", "POST", "data", 307, "http://[::1", 400, "redirect refused: not a URL"},
      {"200 unparsable", "GET", "", 200, "/%zz", 400, "redirect refused: not a URL"},
  };
  for (const Case& c : cases) {
    const std::string url = target + "/" + std::to_string(&c - cases.data());  // one log line each
    std::string error = c.error;
    if (const std::size_t at = error.find("TARGET"); at != std::string::npos) error.replace(at, 6, url);
    world->web.setHandler([status = c.remoteStatus, location = c.location](const Seen&, Peer& peer) {
      peer.write(response(status, {{"Location", location}, {"Content-Type", "text/plain"}}, "secret body"));
    });
    const auto reply = fetch(url, c.method, {}, c.body);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->header("Content-Type"), "application/json") << c.name;
    if (error.ends_with('*')) {
      EXPECT_TRUE(reply->body.starts_with(R"({"error":")" + error.substr(0, error.size() - 1)))
          << c.name << ": " << reply->body;
    } else {
      EXPECT_EQ(reply->body, jsonError(error)) << c.name;
    }
    EXPECT_EQ(statusCode(logStatusFor(url)), std::to_string(c.status)) << c.name;
  }
  // An accepted Location on a public host: the reply passes, without the Location.
  world->web.setHandler([](const Seen&, Peer& peer) {
    peer.write(response(301, {{"Location", web("/elsewhere")}}, "see there"));
  });
  const auto moved = fetch(target);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301u);
  EXPECT_EQ(moved->body, "see there");
  EXPECT_FALSE(moved->header("Location"));
  EXPECT_EQ(world->web.seen().size(), 1u) << "a redirect was followed";
}

void targetParts() {
  world->web.setHandler([](const Seen&, Peer& peer) { peer.write(response(200, {}, "")); });
  const std::string port = std::to_string(world->web.port());
  // Credentials from the URL, the password masked in the log; the fragment stays home.
  const std::string withUser = "http://user:pa%3Ass@pub.test:" + port + "/p?q=1#frag";
  ASSERT_TRUE(fetch(withUser));
  const Seen seen = world->web.seen().back();
  EXPECT_EQ(seen.target, "/p?q=1");
  EXPECT_EQ(seen.values("Authorization"), std::vector<std::string>{"Basic dXNlcjpwYTpzcw=="});  // user:pa:ss
  EXPECT_EQ(statusCode(logStatusFor("http://user:***@pub.test:" + port + "/p?q=1#frag")), "200");
  // The page's own Authorization wins over the URL's.
  ASSERT_TRUE(fetch(withUser, "GET", {{"Authorization", "Bearer mine"}}));
  EXPECT_EQ(world->web.seen().back().values("Authorization"), std::vector<std::string>{"Bearer mine"});

  // URLs as browsers write them reach the remote as a valid request target.
  ASSERT_TRUE(fetch("http://pub.test:" + port + "/a|b/{c}^?q=a b&x=[1]é"));
  EXPECT_EQ(world->web.seen().back().target, "/a%7Cb/%7Bc%7D%5E?q=a%20b&x=%5B1%5D%C3%A9");
  ASSERT_TRUE(fetch("http://pub.test:" + port + "/a/../b/./c"));
  EXPECT_EQ(world->web.seen().back().target, "/a/../b/./c");

  // The cut of an accepted target's log text: 70 bytes whole, 71 cut to 69 and "…".
  const std::string base = "http://pub.test:" + port + "/";
  const std::string seventy = base + std::string(70 - base.size(), 'x');
  ASSERT_TRUE(fetch(seventy));
  EXPECT_EQ(statusCode(logStatusFor(seventy)), "200");
  ASSERT_TRUE(fetch(seventy + "y"));
  EXPECT_EQ(statusCode(logStatusFor(seventy.substr(0, 69) + "…")), "200");

  // IPv6: a literal and a name.
  world->web6.setHandler([](const Seen&, Peer& peer) { peer.write(response(200, {}, "six")); });
  const std::string port6 = std::to_string(world->web6.port());
  for (const std::string& url :
       {"http://[2001:db8::7]:" + port6 + "/v6", "http://pub6.test:" + port6 + "/v6"}) {
    const auto reply = fetch(url);
    ASSERT_TRUE(reply) << url;
    EXPECT_EQ(reply->status, 200u) << url;
    EXPECT_EQ(reply->body, "six") << url;
  }
}

void connectionFailures() {
  // Nothing listens on port 1 of the public address.
  const auto refused = fetch("http://pub.test:1/x");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 502u);
  EXPECT_TRUE(refused->body.starts_with(R"({"error":"Get \"http://pub.test:1/x\": )")) << refused->body;
  EXPECT_EQ(statusCode(logStatusFor("http://pub.test:1/x")), "502");
  const auto posted = fetch("http://pub.test:1/y", "post", {}, "");
  ASSERT_TRUE(posted);
  EXPECT_TRUE(posted->body.starts_with(R"({"error":"post \"http://pub.test:1/y\": )")) << posted->body;

  // A certificate from a CA that is not trusted.
  const std::string untrusted = "https://other.test:" + std::to_string(tlsPort) + "/";
  const auto tls = fetch(untrusted);
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->status, 502u);
  EXPECT_TRUE(tls->body.starts_with(R"({"error":"Get \")" + untrusted + R"(\": )")) << tls->body;
  EXPECT_NE(tls->body.find("certificate"), std::string::npos) << tls->body;

  // A server that takes the connection but never answers the TLS handshake: the kernel
  // completes the TCP handshake for a socket that listens and never accepts.
  const int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, std::string(otherV4).c_str(), &address.sin_addr);
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(mute, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(mute, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string silent = "https://other.test:" + std::to_string(ntohs(address.sin_port)) + "/";
  const auto stalled = fetch(silent);
  ::close(mute);
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->status, 502u);
  EXPECT_EQ(stalled->body, jsonError("Get \"" + silent + "\": TLS handshake timeout"));
}

// Requests to the proxy over one page connection, so that all of them run on one of its loops,
// whose idle connections and TLS sessions they share; the bodies of the replies.
std::vector<std::string> fetchOnOnePageConnection(const std::vector<std::string>& urls) {
  std::vector<std::string> bodies;
  Connection page(world->proxy->port());
  for (const std::string& url : urls) {
    if (!page.sendRaw(requestText("GET", "/fetch?url=" + formEscaped(url), pageHeaders()))) break;
    const auto reply = page.readReply();
    if (!reply) break;
    bodies.push_back(std::to_string(reply->status) + " " + reply->body);
  }
  return bodies;
}

// The remote offers HTTP/2 as well and hears HTTP/1.1; a second relay reuses the idle
// connection, and a fresh connection resumes the TLS session of the one before.
void httpsReuseAndResumption() {
  const std::string base = "https://pub.test:" + std::to_string(tlsPort);
  const auto reused = fetchOnOnePageConnection({base + "/", base + "/"});
  ASSERT_EQ(reused.size(), 2u);
  EXPECT_TRUE(reused[0].starts_with("200 HTTP/1.1 ")) << reused[0];
  EXPECT_EQ(reused[1], reused[0]) << "the second relay did not reuse the idle connection";
  // /fresh closes its connection after each reply; the second one resumes the first's session.
  const auto fresh = fetchOnOnePageConnection({base + "/fresh", base + "/fresh"});
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[1], "200 r\n") << "the TLS session was not resumed";
  // A large body of known length over TLS reaches the page as its plain bytes, whole.
  const auto big = fetch(base + "/big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->header("Content-Length"), std::to_string(std::size_t{2} * 1024 * 1024));
  EXPECT_TRUE(big->body == patterned(std::size_t{2} * 1024 * 1024)) << "the body differs";
}

// Relays in turn, each on a page connection of its own, which the proxy hands to its loops in
// turn: every one of them takes the remote connection that the relay before left, whichever
// loop that ran on. Over https that is one TLS handshake for all (nginx names its connection).
void poolIsSharedByEveryLoop() {
  ProxyProcess proxy({"--token", std::string(token)}, proxyEnvironment());
  ASSERT_TRUE(proxy.ready()) << proxy.err();
  Upstream remote;
  ASSERT_TRUE(
      remote.listen(publicV4, 0, [](const Seen&, Peer& peer) { peer.write(response(200, {}, "ok")); }));
  const std::string url = "http://pub.test:" + std::to_string(remote.port()) + "/pooled";
  for (int i = 0; i < 8; ++i) {
    const auto reply = fetch(url, "GET", {}, {}, &proxy);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
  }
  EXPECT_EQ(remote.accepted(), 1u) << "relays on other loops opened connections of their own";

  std::set<std::string> served;
  for (int i = 0; i < 8; ++i) {
    const auto reply = fetch("https://pub.test:" + std::to_string(tlsPort) + "/", "GET", {}, {}, &proxy);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u) << reply->body;
    served.insert(reply->body);
  }
  EXPECT_EQ(served.size(), 1u) << "more than one TLS connection served the relays";
}

// 130 relays at once to one remote, which answers none before all of them arrived, so that
// 130 remote connections are open together: afterwards at most 100 stay idle, and later
// relays, on any loop, reuse those.
void burstKeepsAtMostAHundredIdle() {
  constexpr std::size_t burst = 130;
  ProxyProcess proxy({"--token", std::string(token)}, proxyEnvironment());
  ASSERT_TRUE(proxy.ready()) << proxy.err();
  Upstream remote;
  ASSERT_TRUE(remote.listen(publicV4, 0, [&remote](const Seen&, Peer& peer) {
    remote.waitForRequests(burst, 20s);
    peer.write(response(200, {}, "ok"));
  }));
  const std::string base = "http://pub.test:" + std::to_string(remote.port());
  std::vector<std::unique_ptr<Connection>> pages;
  for (std::size_t i = 0; i < burst; ++i) {
    pages.push_back(std::make_unique<Connection>(proxy.port()));
    ASSERT_TRUE(pages.back()->sendRaw(
        requestText("GET", "/fetch?url=" + formEscaped(base + "/burst"), pageHeaders())));
  }
  for (const auto& page : pages) {
    const auto reply = page->readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
  }
  EXPECT_EQ(remote.accepted(), burst);
  for (int attempt = 0; attempt < 200 && remote.openNow() > 100; ++attempt) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(remote.openNow(), 100u) << "the pool keeps more than 100, or fewer than it may";

  remote.setHandler([](const Seen&, Peer& peer) { peer.write(response(200, {}, "ok")); });
  for (int i = 0; i < 8; ++i) {
    const auto reply = fetch(base + "/after", "GET", {}, {}, &proxy);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
  }
  EXPECT_EQ(remote.accepted(), burst) << "later relays did not reuse the kept connections";
}

// IPv6 literals as pages write them, a zero group spelt out or an IPv4 address inside the
// NAT64 prefix: the checked address goes to the client as it is, and the Host header keeps
// the host as written.
void ipv6LiteralsAsWritten() {
  const std::vector<std::pair<Upstream*, std::string>> cases = {
      {&world->web6, "[2001:db8:0:0::7]"},
      {&world->web64, "[64:ff9b::203.0.113.7]"},
  };
  for (const auto& [upstream, host] : cases) {
    upstream->setHandler([](const Seen&, Peer& peer) { peer.write(response(200, {}, "as written")); });
    const std::string authority = host + ":" + std::to_string(upstream->port());
    const std::string url = "http://" + authority + "/written";
    const auto reply = fetch(url);
    ASSERT_TRUE(reply) << url;
    EXPECT_EQ(reply->status, 200u) << url << ": " << reply->body;
    EXPECT_EQ(reply->body, "as written") << url;
    ASSERT_EQ(upstream->seen().size(), 1u) << url;
    EXPECT_EQ(upstream->seen()[0].values("Host"), std::vector<std::string>{authority});
    EXPECT_EQ(statusCode(logStatusFor(url)), "200") << url;
  }
}

void rebindingIsPinned() {
  world->web.setHandler([](const Seen&, Peer& peer) { peer.write(response(200, {}, "outside")); });
  world->dns.reset();
  const auto reply = fetch("http://flip.test:" + std::to_string(world->web.port()) + "/who");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u) << reply->body;
  EXPECT_EQ(reply->body, "outside");
  EXPECT_EQ(world->dns.flipLookups(), 1) << "the relay looked the name up a second time";
  // The name really turns: the next lookup leads inside.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  ASSERT_EQ(::getaddrinfo("flip.test", nullptr, &hints, &found), 0);
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  EXPECT_STREQ(text, "127.0.0.1");
  const auto again = fetch("http://flip.test:" + std::to_string(world->web.port()) + "/who");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400u);
  EXPECT_EQ(again->body, jsonError("flip.test resolves to 127.0.0.1, which is inside this network"));
}

// The page's reply keeps the remote's length when it announced one, however the body came in
// pieces, and the page's connection stays for the next request; a remote that falls short of
// its length ends the page's connection there. Bodies without a length go out as chunks.
void replyFraming() {
  const std::string big = patterned(std::size_t{3} * 1024 * 1024);
  struct Case {
    std::string name;
    std::vector<std::string> writes;  // the remote's reply, written a little apart
    bool remoteCloses;
    std::string framing;  // the page's framing header line
    std::string body;
    bool pageKept;
  };
  const std::string lengthHead = "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: ";
  const std::vector<Case> cases = {
      {"a length, the body in pieces",
       {lengthHead + std::to_string(big.size()) + "\r\n\r\n" + big.substr(0, 1000), big.substr(1000, 100000),
        big.substr(101000)},
       false,
       "Content-Length: " + std::to_string(big.size()),
       big,
       true},
      {"a length, the body cut short",
       {lengthHead + "1000\r\n\r\nfirst"},
       true,
       "Content-Length: 1000",
       "first",
       false},
      {"chunks",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "2\r\nde\r\n0\r\n\r\n"},
       false,
       "Transfer-Encoding: chunked",
       "abcde",
       true},
      {"until the remote closes",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall ", "of it"},
       true,
       "Transfer-Encoding: chunked",
       "all of it",
       true},
  };
  for (const Case& c : cases) {
    // The remote's thread may still be on its way out when the case ends: it keeps copies.
    world->web.setHandler([writes = c.writes, closes = c.remoteCloses](const Seen&, Peer& peer) {
      for (const std::string& piece : writes) {
        if (!peer.write(piece)) return;
        std::this_thread::sleep_for(20ms);
      }
      if (closes) peer.finish();
    });
    const std::string url = web("/framing/" + std::to_string(&c - cases.data()));
    Connection page(world->proxy->port());
    ASSERT_TRUE(page.sendRaw(requestText("GET", "/fetch?url=" + formEscaped(url), pageHeaders()))) << c.name;
    if (c.pageKept) {
      const auto reply = page.readReply();
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->status, 200u) << c.name;
      EXPECT_EQ(reply->body, c.body) << c.name;
      const auto [name, value] =
          std::pair(c.framing.substr(0, c.framing.find(':')), c.framing.substr(c.framing.find(':') + 2));
      EXPECT_EQ(reply->header(name), value) << c.name;
      EXPECT_FALSE(reply->header(name == "Content-Length" ? "Transfer-Encoding" : "Content-Length"))
          << c.name;
      EXPECT_FALSE(reply->closed) << c.name;
      // The same page connection carries the next relay.
      world->web.setHandler([](const Seen&, Peer& peer) { peer.write(response(200, {}, "next")); });
      const std::size_t accepted = world->web.accepted();
      ASSERT_TRUE(page.sendRaw(requestText("GET", "/fetch?url=" + formEscaped(web("/next")), pageHeaders())));
      const auto next = page.readReply();
      ASSERT_TRUE(next) << c.name << ": the page's connection did not carry the next relay";
      EXPECT_EQ(next->body, "next") << c.name;
      // A remote that kept its connection open serves the next relay on it.
      EXPECT_EQ(world->web.accepted() - accepted, c.remoteCloses ? 1u : 0u) << c.name;
    } else {
      const std::string wire = page.readToClose();
      EXPECT_TRUE(wire.starts_with("HTTP/1.1 200 ")) << c.name << ": " << wire;
      EXPECT_NE(wire.find("\r\n" + c.framing + "\r\n"), std::string::npos) << c.name << ": " << wire;
      EXPECT_TRUE(wire.ends_with("\r\n\r\n" + c.body)) << c.name << ": " << wire;
    }
    EXPECT_EQ(statusCode(logStatusFor(url)), "200") << c.name;
  }
}

void contentCodingPassesBack() {
  const std::string gzipBytes(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00",
      25);
  world->web.setHandler([&](const Seen& seen, Peer& peer) {
    Headers headers = {{"Content-Type", "text/plain"}};
    if (!seen.values("Accept-Encoding").empty()) headers.emplace_back("Content-Encoding", "gzip");
    peer.write(response(200, headers, seen.has("Accept-Encoding") ? gzipBytes : "hello"));
  });
  const auto coded = fetch(web("/z"), "GET", {{"Accept-Encoding", "gzip, br"}});
  ASSERT_TRUE(coded);
  EXPECT_EQ(world->web.seen().back().values("Accept-Encoding"), std::vector<std::string>{"gzip, br"});
  EXPECT_EQ(coded->header("Content-Encoding"), "gzip");
  EXPECT_EQ(coded->body, gzipBytes);
  const auto plain = fetch(web("/z"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(world->web.seen().back().has("Accept-Encoding"));
  EXPECT_FALSE(plain->header("Content-Encoding"));
  EXPECT_EQ(plain->body, "hello");
}

void unrelayableStatus() {
  for (const std::string status : {"099", "000"}) {
    world->web.setHandler([status](const Seen&, Peer& peer) {
      peer.write("HTTP/1.1 " + status + " Odd\r\nContent-Length: 2\r\n\r\nhi");
    });
    const std::string url = web("/odd/" + status);
    const auto reply = fetch(url);
    ASSERT_TRUE(reply) << status;
    EXPECT_EQ(reply->status, 502u) << status;
    EXPECT_EQ(
        reply->body,
        jsonError("Get \"" + url +
                  "\": the remote sent a status outside 100 to 999, which no reply to the page can carry"))
        << status;
    EXPECT_EQ(statusCode(logStatusFor(url)), "502");
  }
}

// CPU time (user and system) that process `pid` has used so far.
std::chrono::milliseconds cpuTimeOf(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Past the name, which may hold blanks and parentheses: utime and stime are fields 14 and 15.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
  if (field.size() < 13) return std::chrono::milliseconds::max();
  const long ticks = std::stol(field[11]) + std::stol(field[12]);
  return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

void pageGoingAway() {
  struct Case {
    std::string name;
    std::string sent;  // what the remote answers before it falls silent
    std::string logged;
    std::string ahead;  // what the page sends once its request is read, before it goes
  };
  const std::vector<Case> cases = {
      {"silent remote", "", "499", ""},
      {"during a chunked body",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n",
       "200", ""},
      // Most of the body is still in the remote's socket, where the relay leaves it until the
      // page can take it.
      {"during a large body of known length",
       "HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\n\r\n" + std::string(std::size_t{200} * 1024, 'k'),
       "200", ""},
      // Its next request lies unread before its close: the relay neither spins on the readable
      // socket nor misses the close behind it.
      {"after sending its next request ahead", "", "499", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // Shared with the upstream's thread, which may outlive this loop's turn.
    const auto closed = std::make_shared<std::atomic<bool>>(false);
    world->web.setHandler([closed, sent = c.sent](const Seen&, Peer& peer) {
      if (!sent.empty()) peer.write(sent);
      *closed = peer.waitClosed(8s);
    });
    const std::string url = web("/gone/" + std::to_string(&c - cases.data()));
    {
      Connection page(world->proxy->port());
      ASSERT_TRUE(page.sendRaw(requestText("GET", "/fetch?url=" + formEscaped(url), pageHeaders())));
      ASSERT_TRUE(world->web.waitForRequests(1)) << c.name;
      if (!c.sent.empty()) {
        char first[256];
        pollfd watch{page.fd(), POLLIN, 0};
        ASSERT_GT(pollFor(&watch, 1, 10000), 0) << c.name;
        ASSERT_GT(uninterrupted([&] { return ::recv(page.fd(), first, sizeof first, 0); }), 0) << c.name;
      }
      if (!c.ahead.empty()) {
        ASSERT_TRUE(page.sendRaw(c.ahead)) << c.name;
        const auto before = cpuTimeOf(world->proxy->pid());
        std::this_thread::sleep_for(500ms);
        // A loop that spins on the socket uses about all of this half second.
        EXPECT_LT(cpuTimeOf(world->proxy->pid()) - before, 200ms) << c.name << ": the proxy spins";
      }
    }  // the page goes away
    EXPECT_EQ(logStatusFor(url).substr(0, 3), c.logged) << c.name;
    for (int attempt = 0; attempt < 400 && !*closed; ++attempt) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(*closed) << c.name << ": the outgoing request was not cancelled";
    const auto lines = fetchLines(*world->proxy);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.second == url; }),
              1)
        << c.name;
  }
}

// A name whose lookup hangs holds up its own relay only: relays on every loop, names from
// the hosts file included, are answered meanwhile.
void slowLookupHoldsUpNoOther() {
  world->web.setHandler([](const Seen&, Peer& peer) { peer.write(response(200, {}, "here")); });
  const std::string slowUrl = "http://slow.test:" + std::to_string(world->web.port()) + "/slow";
  Connection slow(world->proxy->port());
  ASSERT_TRUE(slow.sendRaw(requestText("GET", "/fetch?url=" + formEscaped(slowUrl), pageHeaders())));
  for (int i = 0; i < 500 && world->dns.slowQueries() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(world->dns.slowQueries(), 0);
  // More connections than loops, so that some share the slow relay's loop.
  for (int i = 0; i < 8; ++i) {
    const auto quick = fetch(i % 2 == 0 ? web("/quick")
                                        : "http://" + std::string(publicV4) + ":" +
                                              std::to_string(world->web.port()) + "/quick");
    ASSERT_TRUE(quick) << i;
    EXPECT_EQ(quick->status, 200u) << i;
    EXPECT_EQ(quick->body, "here") << i;
  }
  world->dns.releaseSlow();
  const auto held = slow.readReply();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 200u) << held->body;
  EXPECT_EQ(held->body, "here");
}

// A page that reads slowly holds the remote back: the relay reads the next piece only once
// the page took the last, so what the remote gets written stays bounded until the page reads.
void slowPageHoldsTheRemoteBack() {
  constexpr std::size_t total = std::size_t{48} * 1024 * 1024;
  const auto written = std::make_shared<std::atomic<std::size_t>>(0);
  const auto body = std::make_shared<const std::string>(patterned(total));
  world->web.setHandler([written, body](const Seen&, Peer& peer) {
    if (!peer.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    std::to_string(total) + "\r\n\r\n")) {
      return;
    }
    constexpr std::size_t piece = std::size_t{64} * 1024;
    for (std::size_t sent = 0; sent < total; sent += piece) {
      if (!peer.write(std::string_view(*body).substr(sent, piece))) return;
      *written += piece;
    }
  });
  const std::string url = web("/flood");
  Connection page(world->proxy->port());
  ASSERT_TRUE(page.sendRaw(requestText("GET", "/fetch?url=" + formEscaped(url), pageHeaders())));
  // The page reads nothing for a while; the remote's progress settles at what the buffers hold.
  std::size_t settled = 0;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    settled = *written;
  }
  EXPECT_LT(settled, std::size_t{16} * 1024 * 1024) << "the relay read ahead of the page";
  const auto reply = page.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body.size(), total);
  EXPECT_TRUE(reply->body == *body) << "the body came out of order or changed";
  EXPECT_EQ(*written, total);
}

// The head of a page's upload of `length` bytes to `url`.
std::string uploadHead(std::string_view url, std::size_t length) {
  std::string head = "POST /fetch?url=" + formEscaped(url) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : pageHeaders()) head += name + ": " + value + "\r\n";
  return head + "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// A remote that refuses an upload once it has read the first 64 KiB of it, while the page
// still sends: the page gets the remote's own answer whether the remote then closes or stays
// open, the log shows its status, and the next request opens a connection of its own.
void earlyAnswerToAnUpload() {
  struct Case {
    std::string name;
    bool closes;  // else it stays open, reading what still comes
  };
  constexpr std::size_t total = std::size_t{10} * 1024 * 1024;
  const std::string refusal = "too large for this remote";
  for (const Case& c : std::vector<Case>{{"closes", true}, {"stays open", false}}) {
    SCOPED_TRACE(c.name);
    const auto droppedByRelay = std::make_shared<std::atomic<bool>>(false);
    RawUpstream remote;
    ASSERT_TRUE(remote.listen(otherV4, [&, droppedByRelay](int fd, std::size_t connection) {
      std::string pending;
      const auto body = receiveHead(fd, pending);
      if (!body) return;
      Peer peer(fd);
      if (connection != 0) {
        peer.write(response(200, {{"Content-Type", "text/plain"}}, "fresh"));
        peer.waitClosed(10s);
        return;
      }
      receiveAtLeast(fd, pending, *body + std::size_t{64} * 1024);
      peer.write(response(413, {{"Content-Type", "text/plain"}}, refusal));
      awaitTaken(fd);
      if (!c.closes) *droppedByRelay = peer.waitClosed(10s);
    }));
    const std::string url =
        "http://other.test:" + std::to_string(remote.port()) + "/upload/" + (c.closes ? "closing" : "open");

    Connection page(world->proxy->port());
    ASSERT_TRUE(page.connected());
    const timeval bound{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(page.fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    ASSERT_TRUE(page.sendRaw(uploadHead(url, total)));
    // The page reads while it sends, and stops sending once its answer came.
    std::atomic<bool> answered{false};
    std::thread sender([&] {
      const std::string piece(std::size_t{64} * 1024, 'u');
      for (std::size_t sent = 0; sent < total && !answered; sent += piece.size()) {
        if (!page.sendRaw(piece)) return;
      }
    });
    const auto reply = page.readReply();
    answered = true;
    sender.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413u) << reply->body;
    EXPECT_EQ(reply->header("Content-Type"), "text/plain");
    EXPECT_EQ(reply->body, refusal);
    EXPECT_EQ(statusCode(logStatusFor(url)), "413");

    const auto next = fetch(url);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "fresh");
    EXPECT_EQ(remote.connections(), 2u) << "the connection of the refused upload was used again";
    if (!c.closes) {
      for (int attempt = 0; attempt < 400 && !*droppedByRelay; ++attempt) std::this_thread::sleep_for(25ms);
      EXPECT_TRUE(*droppedByRelay) << "the relay kept the connection of the refused upload";
    }
  }

  // Over TLS, a remote that answers at once (nginx's `return`) while the page holds the rest of
  // its body back until it has the answer: the answer comes through, and the page's connection
  // carries on once the rest is sent.
  const std::string secure = "https://pub.test:" + std::to_string(tlsPort) + "/";
  const std::string half(std::size_t{64} * 1024, 'h');
  Connection page(world->proxy->port());
  ASSERT_TRUE(page.sendRaw(uploadHead(secure, 2 * half.size()) + half));
  const auto answered = page.readReply();
  ASSERT_TRUE(answered) << "the relay waited for the rest of the body";
  EXPECT_EQ(answered->status, 200u) << answered->body;
  EXPECT_TRUE(answered->body.starts_with("HTTP/1.1 ")) << answered->body;
  EXPECT_FALSE(answered->closed);
  ASSERT_TRUE(page.sendRaw(half + requestText("GET", "/fetch?url=" + formEscaped(secure), pageHeaders())));
  const auto next = page.readReply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u) << next->body;
  EXPECT_TRUE(next->body.starts_with("HTTP/1.1 ")) << next->body;
}

// A stopping proxy cancels its relays as if their pages had gone away: a remote that never
// answers does not hold the stop, and the relay's log line is the one a page leaving gets.
void stopCancelsRelays() {
  const auto closed = std::make_shared<std::atomic<bool>>(false);
  world->web.setHandler([closed](const Seen&, Peer& peer) { *closed = peer.waitClosed(8s); });
  ProxyProcess stopping({"--token", std::string(token)}, proxyEnvironment());
  ASSERT_TRUE(stopping.ready()) << stopping.err();
  const std::string url = web("/silent-while-stopping");
  Connection page(stopping.port());
  ASSERT_TRUE(page.sendRaw(requestText("GET", "/fetch?url=" + formEscaped(url), pageHeaders())));
  ASSERT_TRUE(world->web.waitForRequests(1));

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(stopping.signal(SIGTERM));
  const std::optional<int> status = stopping.waitExit(20s);
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 2s);
  for (int attempt = 0; attempt < 400 && !*closed; ++attempt) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(*closed) << "the outgoing request was not cancelled";
  EXPECT_EQ(statusCode(logStatusFor(url, &stopping)), "499");
  const std::string out = stopping.out();
  const std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
  EXPECT_EQ(normalizedLog(last), logLine("HH:MM:SS", "stop", "SIGTERM", "proxy stopped \xC2\xB7 D") + "\n");
}

// A proxy's side of a CONNECT to nginx: bytes both ways until either side closes.
void tunnelToNginx(Peer& peer) {
  const int remote = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(tlsPort);
  ::inet_pton(AF_INET, std::string(publicV4).c_str(), &address.sin_addr);
  if (connectToEnd(remote, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !peer.write("HTTP/1.1 200 Connection established\r\n\r\n")) {
    ::close(remote);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  pollfd watch[2] = {{peer.fd(), POLLIN, 0}, {remote, POLLIN, 0}};
  bool open = true;
  while (open && std::chrono::steady_clock::now() < deadline) {
    if (pollFor(watch, 2, 100) <= 0) continue;
    for (int side = 0; side < 2 && open; ++side) {
      if (watch[side].revents == 0) continue;
      char chunk[16384];
      const ssize_t got = uninterrupted([&] { return ::recv(watch[side].fd, chunk, sizeof chunk, 0); });
      const int to = watch[1 - side].fd;
      open = got > 0 && uninterrupted([&] {
                          return ::send(to, chunk, static_cast<std::size_t>(got), MSG_NOSIGNAL);
                        }) == got;
    }
  }
  ::close(remote);
  ::shutdown(peer.fd(), SHUT_RDWR);
}

void environmentProxy() {
  world->relayProxy.setHandler([](const Seen& seen, Peer& peer) {
    if (seen.method == "CONNECT") {
      tunnelToNginx(peer);
      return;
    }
    peer.write(response(200, {}, "via proxy"));
  });
  world->web.setHandler([](const Seen&, Peer& peer) { peer.write(response(200, {}, "direct")); });
  const std::string proxyUrl = "http://other.test:" + std::to_string(world->relayProxy.port());
  std::size_t proxied = 0;  // the requests that reached the proxy
  {
    ProxyProcess throughProxy({"--token", std::string(token)},
                              proxyEnvironment({{"HTTP_PROXY", proxyUrl}, {"HTTPS_PROXY", proxyUrl}}));
    ASSERT_TRUE(throughProxy.ready()) << throughProxy.err();
    // The proxy is asked for the URL in its normal form, without the default port; the Host
    // header keeps the host as the page wrote it.
    struct Case {
      std::string url;
      std::string target;
      std::string host;
    };
    const std::vector<Case> cases = {
        {web("/via"), web("/via"), "pub.test:" + std::to_string(world->web.port())},
        {"http://pub.test/via?q=1", "http://pub.test/via?q=1", "pub.test"},
        {"http://pub.test:80/via", "http://pub.test/via", "pub.test:80"},
        {"http://[2001:db8::7]:80/v6", "http://[2001:db8::7]/v6", "[2001:db8::7]:80"},
    };
    for (const Case& c : cases) {
      const auto reply = fetch(c.url, "GET", {}, {}, &throughProxy);
      ASSERT_TRUE(reply) << c.url;
      EXPECT_EQ(reply->body, "via proxy") << c.url;
      const auto seen = world->relayProxy.seen();
      ASSERT_EQ(seen.size(), static_cast<std::size_t>(&c - cases.data()) + 1) << c.url;
      EXPECT_EQ(seen.back().target, c.target);
      EXPECT_EQ(seen.back().values("Host"), std::vector<std::string>{c.host}) << c.url;
    }

    // https goes through a tunnel, and the certificate is checked at its far end.
    const std::string secure = "https://pub.test:" + std::to_string(tlsPort) + "/";
    const auto tunnelled = fetch(secure, "GET", {}, {}, &throughProxy);
    ASSERT_TRUE(tunnelled);
    EXPECT_EQ(tunnelled->status, 200u) << tunnelled->body;
    EXPECT_TRUE(tunnelled->body.starts_with("HTTP/1.1 ")) << tunnelled->body;
    ASSERT_EQ(world->relayProxy.seen().size(), cases.size() + 1);
    EXPECT_EQ(world->relayProxy.seen().back().method, "CONNECT");
    EXPECT_EQ(world->relayProxy.seen().back().target, "pub.test:" + std::to_string(tlsPort));
    proxied = world->relayProxy.seen().size();
  }

  ProxyProcess bypassed(
      {"--token", std::string(token)},
      proxyEnvironment({{"http_proxy", proxyUrl}, {"no_proxy", "other.test,.pub.test,pub.test"}}));
  ASSERT_TRUE(bypassed.ready()) << bypassed.err();
  const auto direct = fetch(web("/direct"), "GET", {}, {}, &bypassed);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->body, "direct");
  EXPECT_EQ(world->relayProxy.seen().size(), proxied)
      << "a request that NO_PROXY names went through the proxy";

  // The proxy's own name is looked up, and may fail to resolve.
  ProxyProcess nameless({"--token", std::string(token)},
                        proxyEnvironment({{"HTTP_PROXY", "http://nothing.invalid:3128"}}));
  ASSERT_TRUE(nameless.ready()) << nameless.err();
  const auto unresolved = fetch(web("/nameless"), "GET", {}, {}, &nameless);
  ASSERT_TRUE(unresolved);
  EXPECT_EQ(unresolved->status, 502u);
  EXPECT_EQ(unresolved->body,
            jsonError("Get \"" + web("/nameless") + "\": the name of the proxy does not resolve"));
}

// Names that only the DNS server knows, with answers of both families: each answer counts. The
// relay reaches dual.test by its AAAA answer alone (nothing listens at its A answer on that
// port), and dual-inside.test is refused for its AAAA answer although its A answer is public.
void namesFromTheDnsServerWithBothFamilies() {
  world->web.setHandler([](const Seen&, Peer& peer) { peer.write(response(200, {}, "by four")); });
  world->web6.setHandler([](const Seen&, Peer& peer) { peer.write(response(200, {}, "by six")); });
  struct Case {
    std::string url;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"http://dual.test:" + std::to_string(world->web6.port()) + "/", 200, "by six"},
      {"http://dual-inside.test:" + std::to_string(world->web.port()) + "/", 400,
       jsonError("dual-inside.test resolves to ::1, which is inside this network")},
  };
  for (const Case& c : cases) {
    const auto reply = fetch(c.url);
    ASSERT_TRUE(reply) << c.url;
    EXPECT_EQ(reply->status, c.status) << c.url;
    EXPECT_EQ(reply->body, c.body) << c.url;
  }
}

// Puts the namespace's resolv.conf back however the case ends.
class ResolvConfBack {
 public:
  ResolvConfBack() = default;
  ResolvConfBack(const ResolvConfBack&) = delete;
  ResolvConfBack& operator=(const ResolvConfBack&) = delete;
  ~ResolvConfBack() { world->writeResolvConf(resolvConf); }
};

// A proxy that runs while the network changes follows /etc/resolv.conf: on every loop, the
// lookups after a change ask the name server that it names now.
void resolvConfChangeIsFollowed() {
  ProxyProcess following({"--token", std::string(token)}, proxyEnvironment());
  ASSERT_TRUE(following.ready()) << following.err();
  const std::string url = "http://moved.test:" + std::to_string(world->web.port()) + "/moved";
  // Two rounds over the four loops, so that every loop has asked the first server.
  for (int i = 0; i < 8; ++i) {
    const auto before = fetch(url, "GET", {}, {}, &following);
    ASSERT_TRUE(before) << i;
    EXPECT_EQ(before->body, jsonError("moved.test does not resolve")) << i;
  }
  const ResolvConfBack back;
  world->writeResolvConf("nameserver 127.0.0.2\noptions timeout:2 attempts:1\n");
  // A loop looks at the file again at most once a second.
  std::this_thread::sleep_for(1100ms);
  for (int i = 0; i < 4; ++i) {
    const auto after = fetch(url, "GET", {}, {}, &following);
    ASSERT_TRUE(after) << i;
    EXPECT_EQ(after->status, 200u) << i << ": " << after->body;
    EXPECT_EQ(after->body, "ok") << i;
  }
}

// How many descriptors the process `pid` holds.
std::size_t descriptorsOf(int pid) {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    ++count;
  }
  return count;
}

// Sends a fetch of a slow.test URL from `page` and waits until the name server was asked.
void fetchSlowly(Connection& page, std::string_view url) {
  const int asked = world->dns.slowQueries();
  ASSERT_TRUE(page.sendRaw(requestText("GET", "/fetch?url=" + formEscaped(url), pageHeaders())));
  for (int i = 0; i < 500 && world->dns.slowQueries() == asked; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(world->dns.slowQueries(), asked) << "the name server was not asked";
}

// A page that goes while its target's name is still looked up ends its relay at once, logged
// as a page that left, without waiting for the name server; once the server has answered the
// abandoned query, the proxy holds no more descriptors than before.
void pageLeavingDuringASlowLookup() {
  world->dns.holdSlow();
  const std::size_t before = descriptorsOf(world->proxy->pid());
  const std::string url = "http://slow.test:" + std::to_string(world->web.port()) + "/left";
  std::chrono::steady_clock::time_point left;
  {
    Connection page(world->proxy->port());
    fetchSlowly(page, url);
    if (::testing::Test::HasFatalFailure()) return;
    left = std::chrono::steady_clock::now();
  }  // the page goes away
  EXPECT_EQ(statusCode(logStatusFor(url)), "499");
  EXPECT_LT(std::chrono::steady_clock::now() - left, 1s) << "the relay waited for the name server";
  world->dns.releaseSlow();
  const int pid = world->proxy->pid();
  for (int i = 0; i < 500 && descriptorsOf(pid) > before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(descriptorsOf(pid), before);
  EXPECT_EQ(world->web.seen().size(), 0u) << "the relay went on after its page had gone";
}

// A stop while a name is looked up ends that relay at once: the connection closes within the
// stop's grace, so none is cut off.
void stopDuringASlowLookup() {
  world->dns.holdSlow();
  ProxyProcess stopping({"--token", std::string(token)}, proxyEnvironment());
  ASSERT_TRUE(stopping.ready()) << stopping.err();
  const std::string url = "http://slow.test:" + std::to_string(world->web.port()) + "/stopped";
  Connection page(stopping.port());
  fetchSlowly(page, url);
  if (::testing::Test::HasFatalFailure()) return;
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(stopping.signal(SIGTERM));
  const std::optional<int> status = stopping.waitExit(20s);
  const auto took = std::chrono::steady_clock::now() - sent;
  world->dns.releaseSlow();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(statusCode(logStatusFor(url, &stopping)), "499");
  const std::string out = stopping.out();
  const std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
  EXPECT_EQ(normalizedLog(last), logLine("HH:MM:SS", "stop", "SIGTERM", "proxy stopped \xC2\xB7 D") + "\n");
}

// Each inside case as a test of the suite "FetchInside"; registered only inside.
class InsideCase : public ::testing::Test {
 public:
  explicit InsideCase(void (*body)()) : body_(body) {}
  void SetUp() override {
    ASSERT_NE(world, nullptr);
    ASSERT_TRUE(world->proxy && world->proxy->ready());
    world->web.setHandler([](const Seen&, Peer& peer) { peer.write(response(200, {}, "ok")); });
  }
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

const bool insideRegistered = [] {
  if (!insideNamespace(insideMarker)) {
    return false;
  }
  world = new World;
  ::testing::AddGlobalTestEnvironment(world);
  const std::vector<std::pair<const char*, void (*)()>> cases = {
      {"RefusedTargetsNeverConnect", refusedTargets},
      {"MethodsAndBodies", methodsAndBodies},
      {"HeaderRules", headerRules},
      {"RepliesPassBackStatusTypeAndBodyOnly", repliesPassBack},
      {"LocationIsCheckedOnEveryStatus", locationChecks},
      {"CredentialsFragmentBrowserUrlsAndLogCut", targetParts},
      {"ConnectionAndCertificateFailuresAre502", connectionFailures},
      {"HttpsOverHttp11ReusesConnectionsAndResumesSessions", httpsReuseAndResumption},
      {"Ipv6LiteralsAsWrittenReachTheCheckedAddress", ipv6LiteralsAsWritten},
      {"RebindingNameConnectsOnlyToTheCheckedAddress", rebindingIsPinned},
      {"ContentCodingPassesBack", contentCodingPassesBack},
      {"ReplyKeepsTheRemotesLengthOrGoesOutInChunks", replyFraming},
      {"UnrelayableStatusIs502", unrelayableStatus},
      {"PageGoingAwayCancelsTheRequest", pageGoingAway},
      {"EnvironmentProxy", environmentProxy},
      {"StopCancelsRelaysInFlight", stopCancelsRelays},
      {"SlowLookupHoldsUpNoOtherRequest", slowLookupHoldsUpNoOther},
      {"NamesFromTheDnsServerWithBothFamilies", namesFromTheDnsServerWithBothFamilies},
      {"ResolvConfChangeIsFollowed", resolvConfChangeIsFollowed},
      {"PageLeavingDuringASlowLookupEndsItsRelay", pageLeavingDuringASlowLookup},
      {"StopDuringASlowLookupIsPrompt", stopDuringASlowLookup},
      {"SlowPageHoldsTheRemoteBack", slowPageHoldsTheRemoteBack},
      {"PoolIsSharedByEveryLoop", poolIsSharedByEveryLoop},
      {"BurstKeepsAtMostAHundredIdle", burstKeepsAtMostAHundredIdle},
      {"EarlyAnswerToAnUploadReachesThePage", earlyAnswerToAnUpload},
  };
  for (const auto& [name, body] : cases) {
    ::testing::RegisterTest("FetchInside", name, nullptr, nullptr, __FILE__, __LINE__,
                            [body]() -> ::testing::Test* { return new InsideCase(body); });
  }
  return true;
}();

// The test that ctest runs: the inside cases, in a namespace of their own. As root (as CI
// runs) this must work; anywhere it cannot, it fails.
TEST(FetchEndToEnd, RunsInsideAPrivateNetworkAndMountNamespace) {
  ASSERT_FALSE(insideRegistered);
  const ProgramRun ran = runInsideNamespace(insideMarker, "FetchInside.*", 280s);
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_NE(ran.output.find("[ RUN      ] FetchInside."), std::string::npos) << ran.output;
}

}  // namespace
}  // namespace vesk::test

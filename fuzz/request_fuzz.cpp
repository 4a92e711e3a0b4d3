// Whole requests as a page or any local process may send them: the input goes as it is to the
// real transport on 127.0.0.1, through the router and the gate to the routes, and the bytes
// that come back must be well-framed HTTP: one reply after another (interim ones aside), no
// more final replies than requests, nothing after the last, only the headers the proxy
// writes, and every JSON body valid JSON. A connection the input has finished must be closed.
//
// The target runs in a network namespace of its own, with only its loopback up, so a fetch
// that the input makes can reach no other host; and with no `claude` on the search path, so
// no tool is ever started.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fuzz/property.h"
#include "proxy/main/client/http_client.h"
#include "proxy/main/common/server.h"
#include "proxy/main/gate/gate.h"
#include "proxy/main/gate/router.h"
#include "proxy/main/transport/http_server.h"
#include "proxy/main/transport/loops.h"
#include "tests/support/signal_noise.h"
#include "tests/support/uninterrupted.h"

namespace {

namespace http = boost::beast::http;

// What the proxy sent back for the input being judged, shown with a failed property.
std::string repliesSeen;

// Shown with a failed property: what the proxy sent, control bytes escaped.
void showReplies() {
  (void)std::fputs("the proxy sent:\n", stderr);
  for (const char c : repliesSeen) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n' || (byte >= 0x20U && byte < 0x7FU)) {
      (void)std::fputc(c, stderr);
    } else {
      (void)std::fprintf(stderr, "\\x%02x", byte);
    }
  }
  (void)std::fputc('\n', stderr);
}

using vesk::fuzz::require;
using vesk::test::pollFor;
using vesk::test::uninterrupted;

// The target cannot run at all; %m names errno's reason.
[[noreturn]] void fatal(const char* what) {
  (void)std::fprintf(stderr, "request_fuzz: %s: %m\n", what);
  std::_Exit(1);
}

// A network namespace of this process's own with its loopback up: nothing the proxy
// connects to can lie outside it.
void enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    fatal("needs a network namespace of its own (run as root, or where user namespaces are allowed)");
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &loopback) != 0) {
    fatal("reading the loopback's flags");
  }
  loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &loopback) != 0) {
    fatal("bringing the loopback up");
  }
  ::close(s);
}

constexpr std::string_view fuzzToken = "fuzz-token";

// The proxy listens on several ports, taken in turn: every connection that the proxy closes
// first leaves a TIME-WAIT entry, and at this rate one port's would meet the reused client
// ports within a minute.
constexpr std::size_t listenerCount = 8;
std::array<std::uint16_t, listenerCount> proxyPorts{};
std::size_t exchanges = 0;

int connectTo(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (s < 0 ||
      vesk::test::connectToEnd(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fatal("connecting to the proxy");
  }
  return s;
}

// After a held connection: does the proxy still answer a fresh one? Tells a stuck loop from a
// stuck connection.
void reportWhetherServing() {
  const int s = connectTo(proxyPorts[(exchanges + 1) % listenerCount]);
  constexpr std::string_view probe = "GET /health HTTP/1.1\r\n\r\n";
  uninterrupted([&] { return ::send(s, probe.data(), probe.size(), MSG_NOSIGNAL); });
  pollfd wait{.fd = s, .events = POLLIN, .revents = 0};
  (void)std::fprintf(stderr, "a fresh connection %s\n",
                     pollFor(&wait, 1, 5000) > 0 ? "is answered" : "is not answered within 5 s either");
  ::close(s);
}

// The headers the proxy may write; any other name in a reply is a header split off a value.
bool knownHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 13> known{"Access-Control-Allow-Headers",
                                                          "Access-Control-Allow-Methods",
                                                          "Access-Control-Allow-Origin",
                                                          "Access-Control-Allow-Private-Network",
                                                          "Cache-Control",
                                                          "Connection",
                                                          "Content-Encoding",
                                                          "Content-Length",
                                                          "Content-Type",
                                                          "Date",
                                                          "Location",
                                                          "Transfer-Encoding",
                                                          "Vary"};
  return std::ranges::any_of(known, [name](std::string_view k) { return boost::beast::iequals(k, name); });
}

// The methods of the requests in `input` whose request line Beast's parser reads, as far as
// it reads the requests before them whole.
std::vector<std::string> requestMethods(std::string_view input) {
  std::vector<std::string> methods;
  while (!input.empty()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(1U << 20U);
    parser.body_limit(input.size());  // a longer body cannot end within the input anyway
    parser.eager(true);
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
    // Known from the request line on: a handler may answer a request whose body is not all
    // there, and the transport a request whose header it refuses.
    if (!parser.get().method_string().empty()) {
      methods.emplace_back(parser.get().method_string());
    }
    if (ec || !parser.is_done()) {
      break;
    }
    input.remove_prefix(used);
  }
  return methods;
}

// Sends `input` on a fresh connection, ends the sending side and reads all that comes back;
// the proxy must close the connection within 30 seconds.
std::string exchange(std::string_view input) {
  const int s = connectTo(proxyPorts[++exchanges % listenerCount]);
  ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
  std::string received;
  std::size_t sent = 0;
  bool sending = true;
  std::array<char, 65536> buffer{};
  while (true) {
    if (sending && sent == input.size()) {
      ::shutdown(s, SHUT_WR);
      sending = false;
    }
    pollfd wait{.fd = s, .events = static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), .revents = 0};
    // libFuzzer's timeout alarm interrupts the wait now and then: that is no answer.
    const int ready = pollFor(&wait, 1, 30000);
    if (ready == 0) {
      reportWhetherServing();
    }
    require(ready > 0);  // the proxy holds a connection that the client has finished
    if (sending && (wait.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t wrote =
          uninterrupted([&] { return ::send(s, input.data() + sent, input.size() - sent, MSG_NOSIGNAL); });
      if (wrote > 0) {
        sent += static_cast<std::size_t>(wrote);
      } else if (errno != EAGAIN) {
        sending = false;  // the proxy closed its side: the rest is not for it
      }
    }
    if ((wait.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      const ssize_t got = uninterrupted([&] { return ::recv(s, buffer.data(), buffer.size(), 0); });
      if (got == 0 || (got < 0 && errno != EAGAIN)) {
        break;
      }
      if (got > 0) {
        received.append(buffer.data(), static_cast<std::size_t>(got));
      }
    }
  }
  ::close(s);
  return received;
}

// VESK_FUZZ_NOISE_MS=N: a signal that does nothing reaches the fuzzing thread every N
// milliseconds, so that its blocking calls meet EINTR far more often than libFuzzer's timer
// makes it. Set up before libFuzzer's own handlers, which leave a signal with a handler alone.
void startNoise() {
  const char* every = std::getenv("VESK_FUZZ_NOISE_MS");
  if (every == nullptr) {
    return;
  }
  const long milliseconds = std::strtol(every, nullptr, 10);
  if (milliseconds < 1 || milliseconds > 1000) {
    errno = EINVAL;
    fatal("VESK_FUZZ_NOISE_MS takes 1 to 1000 milliseconds");
  }
  static const vesk::test::SignalNoise noise(std::chrono::milliseconds(milliseconds), ::pthread_self());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enterPrivateNetwork();
  // The proxy's log lines would bury the fuzzer's own output.
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  // No `claude` to start. No other thread runs yet, so changing the environment is safe.
  ::setenv("PATH", "/nonexistent", 1);  // NOLINT(concurrency-mt-unsafe)
  (void)std::signal(SIGPIPE, SIG_IGN);
  startNoise();
  vesk::fuzz::showOnFailure = showReplies;
  vesk::initHttpClient(vesk::ProxySettings{});
  static const vesk::server srv{
      .token = std::string(fuzzToken), .extra = {"https://app.example"}, .routes = vesk::defaultRoutes()};
  static vesk::Loops loops(1);
  if (!loops.start()) {
    fatal("starting the loop");
  }
  static std::vector<vesk::Listener> listeners;
  for (std::size_t i = 0; i < listenerCount; ++i) {
    auto listener = vesk::Listener::open("127.0.0.1", "");
    if (!listener) {
      fatal("opening a listener");
    }
    proxyPorts[i] = listener->port();
    listeners.push_back(std::move(*listener));
  }
  for (vesk::Listener& listener : listeners) {
    std::thread([&listener] {
      listener.serve(loops, vesk::route([](vesk::Request& request, vesk::Reply& reply) -> vesk::Task<void> {
                       co_await vesk::handle(srv, reply, request);
                     }));
    }).detach();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> methods = requestMethods(input);
  repliesSeen.clear();
  const std::string output = exchange(input);
  repliesSeen = output;

  std::string_view rest = output;
  std::size_t finals = 0;
  while (!rest.empty()) {
    http::response_parser<http::string_body> parser;
    parser.header_limit(1U << 20U);
    parser.body_limit(boost::none);
    parser.eager(true);
    parser.skip(finals < methods.size() && methods[finals] == "HEAD");
    boost::beast::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if ((ec == http::error::need_more || !ec) && parser.is_header_done() && !parser.is_done() &&
        !parser.chunked() && !parser.content_length()) {
      parser.put_eof(ec);  // a reply that lasts until the close: the last one
      used = rest.size();
    }
    require(!ec && parser.is_done());  // a reply whose framing breaks, or cut short
    const auto& reply = parser.get();
    const unsigned status = reply.result_int();
    for (const auto& field : reply) {
      require(knownHeader(field.name_string()));
    }
    if (status >= 200) {
      // A request Beast cannot read whole is answered at most once, with the refusal.
      require(finals < methods.size() || (finals == methods.size() && (status == 400 || status == 431)));
      ++finals;
    }
    // The router's redirect stays on this host: a Location of "//host" or "/\host" would
    // send the page elsewhere.
    if (const std::string_view location = reply[http::field::location]; !location.empty()) {
      require(location.starts_with('/') && !location.starts_with("//") && !location.starts_with("/\\"));
    }
    if (reply[http::field::content_type].starts_with("application/json") && !reply.body().empty()) {
      boost::system::error_code jsonError;
      const auto value = boost::json::parse(reply.body(), jsonError);
      require(!jsonError && value.is_object());
    }
    rest.remove_prefix(used);
  }
  return 0;
}

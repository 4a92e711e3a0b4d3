/*
 * Starts the proxy binary as a child process, gathers what it prints, and speaks HTTP/1.1 to it
 * through plain sockets. spawnProxy hands back a pid and two pipe ends; an OutputCollector drains
 * each in a thread, while runProxy waits for the exit and ProxyProcess keeps the proxy serving. A
 * collector's thread stops at end of file, which is why the code reaps the proxy first and joins
 * afterwards. On the client side, Connection sends request text and parses replies, carrying
 * surplus bytes in pending_ from one read to the next.
 */
#include "support/proxy_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/uninterrupted.h"

namespace vesk::test {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Later sources win: inherited variables, then the loop count, then `extra`, which can therefore
// bring back a VESK_PROXY_ variable. The split is at the first equals sign, so "A=b=c" becomes
// name "A" with value "b=c".
Environment cleanEnvironment(const Environment& extra) {
  Environment environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || text.starts_with("VESK_PROXY_")) {
      continue;
    }
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  // Several loops even on a machine of two cores, so that connections, relays and the shared
  // pool are spread over threads as on a large one.
  environment["VESK_TEST_LOOPS"] = "4";
  for (const auto& [name, value] : extra) {
    environment[name] = value;
  }
  return environment;
}

namespace {

struct Spawned {
  int pid = -1;
  int out = -1;
  int err = -1;
};

Spawned spawnProxy(const std::vector<std::string>& args, const Environment& environment) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec matters across children: a second proxy that inherited these write ends would
  // hold them open, and the first one's readers would not see end of file when it exits.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The proxy starts with the stop signals at their defaults and none blocked, whatever the
  // test runner was started with (a background job ignores SIGINT, nohup SIGHUP).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    sigaddset(&defaults, signal);
  }
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without these flags posix_spawn ignores the signal set and mask stored in the attributes.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> argStrings{VESK_PROXY_BINARY};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argStrings.size() + 1);
  for (std::string& arg : argStrings) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  envStrings.reserve(environment.size());
  for (const auto& [name, value] : environment) {
    envStrings.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  envp.reserve(envStrings.size() + 1);
  for (std::string& entry : envStrings) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  Spawned spawned;
  if (::posix_spawn(&spawned.pid, VESK_PROXY_BINARY, &actions, &attributes, argv.data(), envp.data()) != 0) {
    spawned.pid = -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  spawned.out = outPipe[0];
  spawned.err = errPipe[0];
  return spawned;
}

// Waits for the child for at most `limit` and reaps it: its exit status, 128 + the signal
// that ended it, or nothing when it still runs.
std::optional<int> reapWithin(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    const int done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // A proxy ended by SIGTERM, signal 15, gives 128 + 15 = 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(2ms);
  }
}

// Waits for the child for at most `limit`; kills it past that. Returns the exit status or -1.
int reap(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const int done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  // The killed child still has to be collected, or it would stay behind as a zombie; its status is
  // dropped, as a run past its limit reports -1.
  uninterrupted([&] { return ::waitpid(pid, &status, 0); });
  return -1;
}

}  // namespace

// The thread starts in the body, when the lock, condition and text it uses are already built. It
// reads without holding the lock, so text and waitFor can get in while it blocks for more output.
OutputCollector::OutputCollector(int fd) : fd_(fd) {
  reader_ = std::thread([this] {
    char chunk[4096];
    while (true) {
      const ssize_t got = uninterrupted([&] { return ::read(fd_, chunk, sizeof chunk); });
      if (got <= 0) {
        break;
      }
      const std::lock_guard guard(lock_);
      text_.append(chunk, static_cast<std::size_t>(got));
      changed_.notify_all();
    }
  });
}

OutputCollector::~OutputCollector() {
  join();
}

// Returns when the reader meets end of file, so it blocks for as long as a process holds the write
// end. The joinable test makes a second call do nothing, so the destructor after an explicit join
// does not close the descriptor twice.
void OutputCollector::join() {
  if (reader_.joinable()) {
    reader_.join();
    ::close(fd_);
  }
}

std::string OutputCollector::text() const {
  const std::lock_guard guard(lock_);
  return text_;
}

bool OutputCollector::waitFor(std::string_view needle, std::chrono::milliseconds limit) const {
  std::unique_lock guard(lock_);
  // The whole text is searched after each wake-up, so a needle split over two reads is found, as
  // is one that came before the call.
  return changed_.wait_for(guard, limit, [&] { return text_.find(needle) != std::string::npos; });
}

RunResult runProxy(const std::vector<std::string>& args, const Environment& environment,
                   std::chrono::milliseconds limit) {
  const Spawned spawned = spawnProxy(args, environment);
  RunResult result;
  if (spawned.pid < 0) {
    return result;
  }
  // Both collectors run before the wait begins, as a proxy that fills either pipe would otherwise
  // block and not exit. Joining after the reap makes the two texts complete.
  OutputCollector out(spawned.out);
  OutputCollector err(spawned.err);
  result.status = reap(spawned.pid, limit);
  out.join();
  err.join();
  result.out = out.text();
  result.err = err.text();
  return result;
}

std::string normalizedLog(const std::string& text) {
  static const std::regex time("(^|\n)  [0-9]{2}:[0-9]{2}:[0-9]{2}  ");
  // The two bytes are the middle dot in UTF-8. The group keeps what follows the duration, a
  // separator or the line end, for $1 to put back: "· 1m2.5s" at a line end becomes "· D".
  static const std::regex duration("\xC2\xB7 [0-9][0-9.hm]*s( \xC2\xB7 |\n)");
  const std::string timeless = std::regex_replace(text, time, "$1  HH:MM:SS  ");
  return std::regex_replace(timeless, duration, "\xC2\xB7 D$1");
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. Closing the
// socket gives the port up again, so another process can take it before the caller does.
unsigned short freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

ProxyProcess::ProxyProcess(const std::vector<std::string>& args, const Environment& environment,
                           unsigned short port) {
  // A port picked free may be taken again before the proxy binds it: try a few.
  for (int attempt = 0; attempt < (port == 0 ? 5 : 1) && !ready_; ++attempt) {
    port_ = port == 0 ? freePort() : port;
    std::vector<std::string> withPort = args;
    withPort.insert(withPort.begin(), {"--port", std::to_string(port_)});
    const Spawned spawned = spawnProxy(withPort, environment);
    if (spawned.pid < 0) {
      return;
    }
    pid_ = spawned.pid;
    // On a retry these assignments destroy the previous collectors, whose destructors join their
    // readers; that ends because the previous proxy has been killed and reaped by then.
    out_ = std::make_unique<OutputCollector>(spawned.out);
    err_ = std::make_unique<OutputCollector>(spawned.err);
    ready_ = out_->waitFor("ready", 30s);
    if (!ready_) {
      ::kill(pid_, SIGKILL);
      reap(pid_, 5s);
      // Cleared so that neither the destructor nor signal reaches a reaped pid, which the system
      // may have given to another process.
      pid_ = -1;
    }
  }
}

// The pid test matters: kill with -1 would send the signal to every process the test may signal.
bool ProxyProcess::signal(int number) const {
  return pid_ > 0 && ::kill(pid_, number) == 0;
}

// The collectors are joined only after the reap, since their readers run on while the proxy does.
// A timeout changes nothing, so the call can be repeated.
std::optional<int> ProxyProcess::waitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) {
    return std::nullopt;
  }
  const std::optional<int> status = reapWithin(pid_, limit);
  if (status) {
    pid_ = -1;
    out_->join();
    err_->join();
  }
  return status;
}

// The kill comes before the members go: the collectors' destructors join readers that would keep
// waiting on a live proxy.
ProxyProcess::~ProxyProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(pid_, 5s);
  }
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

bool HttpReply::hasHeaderNamedExactly(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) {
      return true;
    }
  }
  return false;
}

int connectLoopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connectToEnd(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Connection::Connection(unsigned short port) : fd_(connectLoopback(port)) {}

Connection::~Connection() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool Connection::sendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take part of the bytes, and the rest goes in the next round. MSG_NOSIGNAL turns a
    // closed peer into an error return, where SIGPIPE would by default end the test binary.
    const ssize_t sent = uninterrupted([&] { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (sent <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

namespace {

// A reply parser that keeps header lines in a plain list, so that values beyond the 64 KiB
// of Beast's field container (an echoed long Origin) can be checked too.
class ReplyParser : public http::basic_parser<false> {
 public:
  HttpReply reply;

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int status, boost::beast::string_view, int, boost::beast::error_code&) override {
    reply.status = static_cast<unsigned>(status);
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    reply.headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    reply.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override {
    reply.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

}  // namespace

// Feeds pending_ to the parser first and reads the socket when that runs short. What follows the
// finished reply stays in pending_, so pipelined replies come out one per call.
std::optional<HttpReply> Connection::readReply(bool headOnly) {
  ReplyParser parser;
  // A reply to HEAD may announce a length without sending a body; the parser would otherwise wait
  // for it.
  parser.skip(headOnly);
  parser.header_limit(4U << 20U);
  parser.body_limit(boost::none);
  parser.eager(true);
  HttpReply& reply = parser.reply;
  // A peer that trickles bytes must not hold a test for ever.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!parser.is_done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return std::nullopt;
    }
    if (!pending_.empty()) {
      boost::beast::error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
      // need_more means an incomplete element, not a broken reply; the unused bytes stay for the
      // next round.
      if (ec && ec != http::error::need_more) {
        return std::nullopt;
      }
      pending_.erase(0, used);
      if (parser.is_done()) {
        break;
      }
      // With nothing used, the same bytes would give the same answer, so the loop falls through to
      // read more.
      if (used > 0 && !pending_.empty()) {
        continue;
      }
    }
    pollfd watch{fd_, POLLIN, 0};
    if (pollFor(&watch, 1, 20000) <= 0) {
      return std::nullopt;
    }
    char chunk[65536];
    const ssize_t got = uninterrupted([&] { return ::recv(fd_, chunk, sizeof chunk, 0); });
    if (got <= 0) {
      // A close before the first byte is no reply. After some bytes, put_eof decides: a body that
      // runs until the close is complete, one shorter than its Content-Length is an error.
      if (!parser.got_some()) {
        return std::nullopt;
      }
      boost::beast::error_code ec;
      parser.put_eof(ec);
      if (ec || !parser.is_done()) {
        return std::nullopt;
      }
      reply.closed = true;
      break;
    }
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
  if (!parser.keep_alive()) {
    reply.closed = true;
  }
  return std::move(reply);
}

// Starts with the surplus that readReply left behind. A close, an error and 20 seconds without
// data all end it the same way, with what came so far.
std::string Connection::readToClose() {
  std::string rest = std::exchange(pending_, {});
  pollfd watch{fd_, POLLIN, 0};
  while (pollFor(&watch, 1, 20000) > 0) {
    char chunk[65536];
    const ssize_t got = uninterrupted([&] { return ::recv(fd_, chunk, sizeof chunk, 0); });
    if (got <= 0) {
      break;
    }
    rest.append(chunk, static_cast<std::size_t>(got));
  }
  return rest;
}

// The headers go in as given, after Host. For the body "abc" the text gains "Content-Length: 3";
// an empty body gets no length line.
std::string requestText(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) {
    text += name + ": " + value + "\r\n";
  }
  if (!body.empty()) {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n";
  text += body;
  return text;
}

std::optional<HttpReply> httpRequest(unsigned short port, std::string_view method, std::string_view target,
                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                     std::string_view body) {
  Connection connection(port);
  if (!connection.connected() || !connection.sendRaw(requestText(method, target, headers, body))) {
    return std::nullopt;
  }
  // The reply itself does not show that the request was HEAD, so the parser has to be told here.
  return connection.readReply(method == "HEAD");
}

}  // namespace vesk::test

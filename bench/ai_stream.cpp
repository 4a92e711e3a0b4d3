// The /ai stream benchmark: the benchmark tool (ai_stream_tool.cpp) read straight from its
// pipe, and the same tool run by vesk-proxy and read through /ai over loopback, in
// interleaved rounds. Reports lines per second for both and their ratio, then the time from
// the tool writing a line to this client holding it (median and 99th percentile) when lines
// come every 0.5 ms. Two more rows are yardsticks for the extra hop itself: a bare relay in
// this process that reads the pipe and sends each line over loopback TCP in one send, with no
// HTTP, no framing and no decoding; and socat, a general relay in a process of its own, fed
// the tool's pipe and writing to loopback TCP (left out when socat is not installed).
//
// Placement: given three CPUs or more, this client, the tool and the relay each run on a CPU
// of their own (the first three it may use), the same three for every way: the proxy with all
// its threads, socat and the bare relay's thread share the relay's CPU. Where the scheduler
// puts three busy processes on shared CPUs moves a paced line's delay by tens of microseconds
// from run to run, more than the relays differ; pinned, the delay is the relay's own cost and
// two wake-ups across CPUs. VESK_BENCH_SHARED=1, or fewer than three CPUs, leaves every
// process where the scheduler puts it.
//
//   ai_stream PATH-TO-vesk-proxy TOOL-DIR [ROUNDS] [FLOOD-LINES] [PACED-LINES]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/uninterrupted.h"

namespace {

using vesk::test::connectToEnd;
using vesk::test::pollFor;
using vesk::test::uninterrupted;

constexpr std::string_view token = "bench-token";
constexpr auto runLimit = std::chrono::seconds(120);

// The monotonic clock cannot fail to be read.
long long nowNs() {
  timespec now{};
  static_cast<void>(::clock_gettime(CLOCK_MONOTONIC, &now));
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    out.push_back(text.data());
  }
  out.push_back(nullptr);
  return out;
}

// The CPUs of the three roles; all -1 when the scheduler places everything.
struct Placement {
  int client = -1;
  int tool = -1;
  int relay = -1;
};
Placement placement;

// Keeps the calling thread to `cpu` (no change for -1). Children started afterwards inherit it.
void pinThread(int cpu) {
  if (cpu < 0) {
    return;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<std::size_t>(cpu), &set);
  static_cast<void>(::pthread_setaffinity_np(::pthread_self(), sizeof set, &set));
}

// Runs `start` with the calling thread on `cpu`, so that what it starts runs there, then
// gives the thread back its own placement.
template <typename Start>
auto startOn(int cpu, Start start) {
  cpu_set_t own;
  CPU_ZERO(&own);
  const bool kept = ::pthread_getaffinity_np(::pthread_self(), sizeof own, &own) == 0;
  pinThread(cpu);
  auto started = start();
  if (kept && cpu >= 0) {
    static_cast<void>(::pthread_setaffinity_np(::pthread_self(), sizeof own, &own));
  }
  return started;
}

// Starts `args[0]` with standard output on a pipe; returns the pid and the pipe's read end.
std::optional<std::pair<pid_t, int>> spawnPiped(std::vector<std::string> args, std::vector<std::string> env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  return std::pair{pid, out[0]};
}

// Starts `args[0]` reading `input` as standard input, its standard output discarded.
std::optional<pid_t> spawnReading(std::vector<std::string> args, int input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = pointers(args);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return std::nullopt;
  }
  return pid;
}

// The first executable `name` in an absolute entry of PATH, or nothing.
std::optional<std::string> findOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "" : path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    if (!entry.starts_with('/')) {
      continue;
    }
    std::string candidate = std::string(entry) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// What a run yields: lines seen, and for paced runs each line's delay in microseconds.
struct Sink {
  bool measure = false;
  long long lines = 0;
  std::string partial;
  std::vector<double> delaysUs;

  void take(std::string_view data) {
    if (!measure) {
      for (const char* at = data.data();
           (at = static_cast<const char*>(
                std::memchr(at, '\n', static_cast<std::size_t>(data.data() + data.size() - at)))) != nullptr;
           ++at) {
        ++lines;
      }
      return;
    }
    const long long received = nowNs();
    partial.append(data);
    std::size_t start = 0;
    for (std::size_t feed = partial.find('\n'); feed != std::string::npos; feed = partial.find('\n', start)) {
      const std::size_t mark = partial.find("\"t\":", start);
      if (mark != std::string::npos && mark < feed) {
        const long long written = std::strtoll(partial.c_str() + mark + 4, nullptr, 10);
        delaysUs.push_back(static_cast<double>(received - written) / 1000.0);
      }
      ++lines;
      start = feed + 1;
    }
    partial.erase(0, start);
  }
};

// The tool pins itself: started by the proxy, it would inherit the relay's CPU.
std::string withToolCpu(const std::string& prompt) {
  return placement.tool < 0 ? prompt : prompt + " cpu " + std::to_string(placement.tool);
}

std::vector<std::string> toolArgs(const std::string& tool, const std::string& prompt) {
  // The list the proxy passes for a new session without a directory.
  return {tool,
          "-p",
          "--output-format",
          "stream-json",
          "--verbose",
          "--include-partial-messages",
          "--allowed-tools",
          "",
          "--",
          prompt};
}

// Reads the tool's pipe to its end. Returns the seconds from start to end, or a negative value.
double direct(const std::string& toolDir, const std::string& prompt, Sink& sink) {
  const long long begin = nowNs();
  auto child = spawnPiped(toolArgs(toolDir + "/claude", prompt), {});
  if (!child) {
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + runLimit;
  std::vector<char> buffer(65536);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    pollfd watch{.fd = child->second, .events = POLLIN, .revents = 0};
    if (pollFor(&watch, 1, 1000) < 0) {
      break;
    }
    const ssize_t got = uninterrupted([&] { return ::read(child->second, buffer.data(), buffer.size()); });
    if (got > 0) {
      sink.take(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    } else if (got == 0) {
      ended = true;
    }
  }
  const long long end = nowNs();
  ::close(child->second);
  ::kill(child->first, SIGKILL);
  uninterrupted([&] { return ::waitpid(child->first, nullptr, 0); });
  return ended ? static_cast<double>(end - begin) / 1e9 : -1;
}

// The chunked body of a reply, decoded as it comes.
class Chunks {
 public:
  // Takes bytes after the header block; false on a framing error.
  bool take(std::string_view data, Sink& sink) {
    pending_.append(data);
    std::size_t at = 0;
    while (!done_) {
      if (left_ > 0) {
        const std::size_t now = std::min(left_, pending_.size() - at);
        if (now == 0) {
          break;
        }
        sink.take(std::string_view(pending_).substr(at, now));
        at += now;
        left_ -= now;
        if (left_ == 0) {
          skipCrLf_ = true;
        }
        continue;
      }
      const std::size_t lineEnd = pending_.find("\r\n", at);
      if (lineEnd == std::string::npos) {
        break;
      }
      if (skipCrLf_) {
        if (lineEnd != at) {
          return false;
        }
        skipCrLf_ = false;
        at += 2;
        continue;
      }
      char* end = nullptr;
      const unsigned long size = std::strtoul(pending_.c_str() + at, &end, 16);
      at = lineEnd + 2;
      left_ = size;
      done_ = size == 0;
    }
    pending_.erase(0, at);
    return true;
  }
  [[nodiscard]] bool done() const { return done_; }

 private:
  std::string pending_;
  std::size_t left_ = 0;
  bool skipCrLf_ = false;
  bool done_ = false;
};

// Reads the socket to its end into `sink`; false when it did not end within `runLimit`.
bool readToEnd(int fd, Sink& sink) {
  const auto deadline = std::chrono::steady_clock::now() + runLimit;
  std::vector<char> buffer(65536);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd watch{.fd = fd, .events = POLLIN, .revents = 0};
    if (pollFor(&watch, 1, 1000) < 0) {
      return false;
    }
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got == 0) {
      return true;
    }
    if (got > 0) {
      sink.take(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
  }
  return false;
}

// A loopback listener on a port of the kernel's choice, and that port; nothing on failure.
std::optional<std::pair<int, sockaddr_in>> listenLoopback() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::listen(listener, 1) != 0) {
    if (listener >= 0) {
      ::close(listener);
    }
    return std::nullopt;
  }
  return std::pair{listener, address};
}

// The tool's lines relayed by a thread of this process, one send each, over loopback TCP.
double bareRelay(const std::string& toolDir, const std::string& prompt, Sink& sink) {
  auto listening = listenLoopback();
  if (!listening) {
    return -1;
  }
  const int listener = listening->first;
  sockaddr_in address = listening->second;
  const long long begin = nowNs();
  std::thread relay([&] {
    pinThread(placement.relay);
    const int fd = uninterrupted([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
    auto child = spawnPiped(toolArgs(toolDir + "/claude", prompt), {});
    if (fd < 0 || !child) {
      ::close(fd);
      return;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const auto deadline = std::chrono::steady_clock::now() + runLimit;
    std::vector<char> buffer(65536);
    std::size_t held = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd watch{.fd = child->second, .events = POLLIN, .revents = 0};
      if (pollFor(&watch, 1, 1000) < 0) {
        break;
      }
      const ssize_t got =
          uninterrupted([&] { return ::read(child->second, buffer.data() + held, buffer.size() - held); });
      if (got <= 0) {
        break;
      }
      held += static_cast<std::size_t>(got);
      std::size_t start = 0;
      for (const char* feed = nullptr; (feed = static_cast<const char*>(std::memchr(
                                            buffer.data() + start, '\n', held - start))) != nullptr;) {
        const auto end = static_cast<std::size_t>(feed - buffer.data()) + 1;
        uninterrupted([&] { return ::send(fd, buffer.data() + start, end - start, MSG_NOSIGNAL); });
        start = end;
      }
      std::memmove(buffer.data(), buffer.data() + start, held - start);
      held -= start;
    }
    ::close(child->second);
    ::kill(child->first, SIGKILL);
    uninterrupted([&] { return ::waitpid(child->first, nullptr, 0); });
    ::close(fd);
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ended = fd >= 0 &&
                     connectToEnd(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     readToEnd(fd, sink);
  const long long end = nowNs();
  if (fd < 0 || !ended) {
    ::shutdown(listener, SHUT_RDWR);  // lets a relay still waiting in accept go
  }
  relay.join();
  ::close(fd);
  ::close(listener);
  return ended ? static_cast<double>(end - begin) / 1e9 : -1;
}

// The tool's pipe fed to socat, which connects to this client over loopback TCP and relays
// what it reads. Buffers as large as the other readers' and no Nagle delay, as the proxy.
double throughSocat(const std::string& socat, const std::string& toolDir, const std::string& prompt,
                    Sink& sink) {
  auto listening = listenLoopback();
  if (!listening) {
    return -1;
  }
  const auto [listener, address] = *listening;
  const long long begin = nowNs();
  auto tool = spawnPiped(toolArgs(toolDir + "/claude", prompt), {});
  if (!tool) {
    ::close(listener);
    return -1;
  }
  const std::string target = "TCP:127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + ",nodelay";
  const auto relay = startOn(placement.relay, [&] {
    return spawnReading({socat, "-u", "-b", "65536", "STDIN", target}, tool->second);
  });
  ::close(tool->second);  // socat holds the pipe now
  int fd = -1;
  if (relay) {
    pollfd watch{.fd = listener, .events = POLLIN, .revents = 0};
    if (pollFor(&watch, 1, 10'000) > 0) {
      fd = uninterrupted([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
    }
  }
  const bool ended = fd >= 0 && readToEnd(fd, sink);
  const long long end = nowNs();
  ::close(fd);
  ::close(listener);
  for (const pid_t pid : {tool->first, relay.value_or(-1)}) {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      uninterrupted([&] { return ::waitpid(pid, nullptr, 0); });
    }
  }
  return ended ? static_cast<double>(end - begin) / 1e9 : -1;
}

// One session through /ai to the end of its reply; seconds from the request's sending to the
// reply's end, or a negative value.
double throughProxy(unsigned short port, const std::string& prompt, Sink& sink) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connectToEnd(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const std::string body = R"({"prompt":")" + prompt + "\"}";
  const std::string request =
      "POST /ai HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:5173\r\n"
      "X-Vesk-Token: " +
      std::string(token) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const long long begin = nowNs();
  if (uninterrupted([&] { return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL); }) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + runLimit;
  std::vector<char> buffer(65536);
  std::string head;
  bool headDone = false;
  Chunks chunks;
  bool failed = false;
  while (!chunks.done() && !failed && std::chrono::steady_clock::now() < deadline) {
    pollfd watch{.fd = fd, .events = POLLIN, .revents = 0};
    if (pollFor(&watch, 1, 1000) < 0) {
      break;
    }
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got == 0) {
      break;
    }
    if (got < 0) {
      continue;
    }
    const std::string_view data(buffer.data(), static_cast<std::size_t>(got));
    if (!headDone) {
      head.append(data);
      const std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) {
        continue;
      }
      if (!head.starts_with("HTTP/1.1 200")) {
        static_cast<void>(
            std::fprintf(stderr, "  /ai answered: %s\n", head.substr(0, head.find("\r\n")).c_str()));
        failed = true;
        break;
      }
      headDone = true;
      failed = !chunks.take(std::string_view(head).substr(end + 4), sink);
      continue;
    }
    failed = !chunks.take(data, sink);
  }
  const long long end = nowNs();
  ::close(fd);
  return chunks.done() && !failed ? static_cast<double>(end - begin) / 1e9 : -1;
}

// A free loopback port at the moment of asking; 0 when the system gave none.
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

// The proxy under test, its console drained on a thread of its own.
struct Proxy {
  pid_t pid = -1;
  unsigned short port = 0;
  int out = -1;
  std::thread drain;
  std::atomic<bool> ready{false};

  bool start(const std::string& binary, const std::string& toolDir) {
    for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
      port = freePort();
      auto child = startOn(placement.relay, [&] {
        return spawnPiped({binary, "--port", std::to_string(port), "--token", std::string(token)},
                          {"PATH=" + toolDir});
      });
      if (!child) {
        return false;
      }
      pid = child->first;
      out = child->second;
      std::string console;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (console.find("ready") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd watch{.fd = out, .events = POLLIN, .revents = 0};
        char chunk[4096];
        if (pollFor(&watch, 1, 1000) > 0) {
          const ssize_t got = uninterrupted([&] { return ::read(out, chunk, sizeof chunk); });
          if (got <= 0) {
            break;
          }
          console.append(chunk, static_cast<std::size_t>(got));
        }
      }
      ready = console.find("ready") != std::string::npos;
      if (!ready) {
        stop();
      }
    }
    if (ready) {
      drain = std::thread([fd = out] {
        char chunk[4096];
        while (uninterrupted([&] { return ::read(fd, chunk, sizeof chunk); }) > 0) {
        }
      });
    }
    return ready;
  }

  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      uninterrupted([&] { return ::waitpid(pid, nullptr, 0); });
      pid = -1;
    }
    if (drain.joinable()) {
      drain.join();
    }
    if (out >= 0) {
      ::close(out);
      out = -1;
    }
  }
  ~Proxy() { stop(); }
};

double median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::ranges::sort(values);
  return values[values.size() / 2];
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) {
    return 0;
  }
  std::ranges::sort(values);
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
  return values[at];
}

long long argument(int argc, char** argv, int index, long long fallback, long long low, long long high) {
  if (argc <= index) {
    return fallback;
  }
  const long long value = std::atoll(argv[index]);
  return std::clamp(value, low, high);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    static_cast<void>(std::fputs(
        "usage: ai_stream PATH-TO-vesk-proxy TOOL-DIR [ROUNDS] [FLOOD-LINES] [PACED-LINES]\n", stderr));
    return 2;
  }
  // The proxy runs only a tool found through an absolute entry of PATH.
  const std::string binary = std::filesystem::absolute(argv[1]).string();
  const std::string toolDir = std::filesystem::absolute(argv[2]).string();
  const long long rounds = argument(argc, argv, 3, 5, 1, 20);
  const long long floodLines = argument(argc, argv, 4, 1'000'000, 1000, 20'000'000);
  const long long pacedLines = argument(argc, argv, 5, 4000, 100, 100'000);

  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        cpus.push_back(static_cast<int>(cpu));
      }
    }
  }
  const char* shared = std::getenv("VESK_BENCH_SHARED");
  if (cpus.size() >= 3 && (shared == nullptr || std::string_view(shared) != "1")) {
    placement = {.client = cpus[0], .tool = cpus[1], .relay = cpus[2]};
  }
  Proxy proxy;
  if (!proxy.start(binary, toolDir)) {
    static_cast<void>(std::fputs("  the proxy did not start\n", stderr));
    return 1;
  }
  pinThread(placement.client);  // after the proxy's start: its console's drain stays unpinned
  const std::string flood = withToolCpu("flood " + std::to_string(floodLines));
  const std::string paced = withToolCpu("paced " + std::to_string(pacedLines) + " 500");

  struct Way {
    const char* name;
    std::function<double(const std::string&, Sink&)> run;
    std::vector<double> rates;
    std::vector<double> delays;
    std::vector<double> roundMedians;  // each paced round's median delay
  };
  std::vector<Way> ways;
  ways.push_back({"direct pipe",
                  [&](const std::string& prompt, Sink& sink) { return direct(toolDir, prompt, sink); },
                  {},
                  {},
                  {}});
  ways.push_back({"bare relay",
                  [&](const std::string& prompt, Sink& sink) { return bareRelay(toolDir, prompt, sink); },
                  {},
                  {},
                  {}});
  const std::optional<std::string> socat = findOnPath("socat");
  if (socat) {
    ways.push_back(
        {"socat",
         [&](const std::string& prompt, Sink& sink) { return throughSocat(*socat, toolDir, prompt, sink); },
         {},
         {},
         {}});
  }
  ways.push_back(
      {"through /ai",
       [&](const std::string& prompt, Sink& sink) { return throughProxy(proxy.port, prompt, sink); },
       {},
       {},
       {}});
  const Way& piped = ways.front();
  const Way& ai = ways.back();
  const Way* relay = socat ? &ways[2] : nullptr;

  std::printf("  /ai stream benchmark: 200-byte lines, %lld rounds, interleaved\n", rounds);
  if (placement.relay >= 0) {
    std::printf("  placement: this client on CPU %d, the tool on CPU %d, every relay on CPU %d\n",
                placement.client, placement.tool, placement.relay);
  } else {
    std::printf("  placement: as the scheduler puts each process (%zu CPUs)\n", cpus.size());
  }
  if (!socat) {
    std::printf("  socat is not installed: its row is left out\n");
  }
  const auto label = [](const std::string& text) { std::printf("  %-22s", text.c_str()); };
  std::printf("\n");
  label("throughput, " + std::to_string(floodLines) + " lines");
  for (const Way& way : ways) {
    std::printf("  %13s", way.name);
  }
  std::printf("\n");
  for (long long round = 1; round <= rounds; ++round) {
    label("round " + std::to_string(round));
    for (Way& way : ways) {
      Sink sink;
      const double seconds = way.run(flood, sink);
      if (seconds <= 0 || sink.lines != floodLines) {
        static_cast<void>(
            std::fprintf(stderr, "\n  %s failed in round %lld: %lld lines\n", way.name, round, sink.lines));
        return 1;
      }
      way.rates.push_back(static_cast<double>(floodLines) / seconds);
      std::printf("  %11.0f/s", way.rates.back());
    }
    std::printf("\n");
  }
  label("median");
  for (const Way& way : ways) {
    std::printf("  %11.0f/s", median(way.rates));
  }
  std::printf("\n  /ai to direct pipe, lines per second   %7.2f  (goal: 0.50 or more)\n",
              median(ai.rates) / median(piped.rates));
  if (relay != nullptr) {
    std::printf("  /ai to socat, lines per second          %7.2f\n", median(ai.rates) / median(relay->rates));
  }
  std::printf("\n");

  for (long long round = 1; round <= rounds; ++round) {
    for (Way& way : ways) {
      Sink sink;
      sink.measure = true;
      if (way.run(paced, sink) <= 0 || sink.lines != pacedLines) {
        static_cast<void>(std::fprintf(stderr, "  %s failed in paced round %lld\n", way.name, round));
        return 1;
      }
      way.delays.insert(way.delays.end(), sink.delaysUs.begin(), sink.delaysUs.end());
      way.roundMedians.push_back(median(sink.delaysUs));
    }
  }
  std::printf("  latency, a line every 0.5 ms (%lld lines each)   median        p99\n", pacedLines * rounds);
  for (const Way& way : ways) {
    std::printf("  %-40s %7.1f µs  %7.1f µs\n", way.name, median(way.delays), percentile(way.delays, 0.99));
  }
  std::printf("  /ai to direct pipe                       %7.2f     %7.2f\n",
              median(ai.delays) / median(piped.delays),
              percentile(ai.delays, 0.99) / percentile(piped.delays, 0.99));
  if (relay != nullptr) {
    std::printf("  /ai to socat (goal: 1.25 or less)        %7.2f     %7.2f\n",
                median(ai.delays) / median(relay->delays),
                percentile(ai.delays, 0.99) / percentile(relay->delays, 0.99));
    // The load of the machine drifts from round to round, and socat's delay with it; each
    // round's ratio compares the two that ran back to back.
    std::vector<double> ratios;
    std::printf("  /ai to socat, each round's medians      ");
    for (std::size_t round = 0; round < ai.roundMedians.size(); ++round) {
      ratios.push_back(ai.roundMedians[round] / relay->roundMedians[round]);
      std::printf(" %.2f", ratios.back());
    }
    std::printf("\n  /ai to socat, median of the rounds       %7.2f\n", median(ratios));
  }
  return 0;
}

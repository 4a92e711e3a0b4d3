// Test support: the proxy with its console on a pipe that the test reads only when it
// asks, and can fill, so that log lines must wait.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/ai/process.h"
#include "support/proxy_process.h"
#include "support/uninterrupted.h"

namespace vesk::test {

// The proxy's console as a pipe that the test can fill: a log line then has to wait until
// the test reads, which shows whether the reply went out before or after it.
class BlockedConsole {
 public:
  // Starts the proxy with `args` and "--port <a free port>", the variables added to its environment.
  BlockedConsole(std::vector<std::string> args, const std::map<std::string, std::string>& variables)
      : port_(freePort()) {
    std::vector<std::string> environment;
    for (const auto& [name, value] : cleanEnvironment(variables)) {
      environment.push_back(name + "=" + value);
    }
    args.insert(args.begin(), {"--port", std::to_string(port_)});
    auto started = Child::start(VESK_PROXY_BINARY, args, {.environment = environment});
    if (started) {
      proxy_ = std::move(*started);
    }
  }

  [[nodiscard]] unsigned short port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return proxy_ ? proxy_->pid() : -1; }
  // Waits for the proxy to end, reaps it and tells how it ended.
  ExitStatus reap() { return proxy_ ? proxy_->wait() : ExitStatus{}; }

  // Reads the console until it holds `needle`; false when it did not come in time.
  bool waitFor(std::string_view needle) {
    const auto deadline = Child::Clock::now() + std::chrono::seconds(20);
    std::array<char, 4096> chunk{};
    while (proxy_ && text_.find(needle) == std::string::npos) {
      const auto got = proxy_->read(chunk, {}, deadline);
      if (got.event != Child::Event::data) {
        return false;
      }
      text_.append(chunk.data(), got.size);
    }
    return proxy_.has_value();
  }

  // Fills the console pipe to the brim with "#", through the proxy's own standard output.
  bool fill() {
    const int fd = ::open(("/proc/" + std::to_string(proxy_->pid()) + "/fd/1").c_str(),
                          O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    // A pipe holds at most a few MiB; the caps only bound the loops.
    const auto put = [fd](std::string_view bytes) {
      return uninterrupted([&] { return ::write(fd, bytes.data(), bytes.size()); }) > 0;
    };
    const std::string block(4096, '#');
    for (int i = 0; i < 4096 && put(block); ++i) {
    }
    for (int i = 0; i < 8192 && put("#"); ++i) {
    }
    ::close(fd);
    return true;
  }

  // What the console showed after the last "#" of the filler, time of day blanked.
  [[nodiscard]] std::string afterFiller() const {
    std::string rest = text_.substr(text_.rfind('#') + 1);
    if (rest.size() >= 10) {
      rest.replace(2, 8, "HH:MM:SS");
    }
    return rest;
  }

 private:
  unsigned short port_;
  std::optional<Child> proxy_;
  std::string text_;
};

}  // namespace vesk::test

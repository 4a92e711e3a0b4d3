// Test support: runs the built proxy as a real process and talks HTTP to it over loopback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::test {

using Environment = std::map<std::string, std::string>;

// The process environment without the proxy's own variables, with four loops (VESK_TEST_LOOPS), plus `extra`.
Environment cleanEnvironment(const Environment& extra = {});

// What a finished run printed and how it ended.
struct RunResult {
  int status = -1;  // exit status, or -1 when it had to be killed
  std::string out;
  std::string err;
};

// Runs the proxy to its end (for --version, refused flags, busy ports); killed after `limit`.
RunResult runProxy(const std::vector<std::string>& args, const Environment& environment = cleanEnvironment(),
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

// Log text with the time of day and the durations in " · "-separated details blanked out,
// so that it can be compared whole: "  HH:MM:SS  ai    done             new · D".
std::string normalizedLog(const std::string& text);

// A free loopback port at the moment of asking; 0 when the system gave none.
unsigned short freePort();

// A socket connected to 127.0.0.1:`port`, or -1.
int connectLoopback(unsigned short port);

// Collects everything a descriptor yields on a thread of its own.
class OutputCollector {
 public:
  explicit OutputCollector(int fd);
  ~OutputCollector();
  OutputCollector(const OutputCollector&) = delete;
  OutputCollector& operator=(const OutputCollector&) = delete;
  [[nodiscard]] std::string text() const;
  // Waits until the text holds `needle`; false after `limit`.
  bool waitFor(std::string_view needle, std::chrono::milliseconds limit) const;
  void join();

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::string text_;
  int fd_;
  std::thread reader_;
};

// A proxy serving on a port of its own, killed when the object goes away.
class ProxyProcess {
 public:
  // Starts the proxy with `args` plus "--port <port>" (0: a free one) and waits for its
  // "ready" line. The stop signals are at their defaults in it.
  explicit ProxyProcess(const std::vector<std::string>& args = {},
                        const Environment& environment = cleanEnvironment(), unsigned short port = 0);
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] unsigned short port() const { return port_; }
  [[nodiscard]] int pid() const { return pid_; }
  [[nodiscard]] std::string out() const { return out_->text(); }
  [[nodiscard]] std::string err() const { return err_->text(); }
  [[nodiscard]] bool waitForOut(std::string_view needle,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return out_->waitFor(needle, limit);
  }
  // Sends the signal `number` to the proxy; false once it has been reaped.
  [[nodiscard]] bool signal(int number) const;
  // Waits up to `limit` for the proxy to end and reaps it, after which all of its output is
  // at hand: its exit status, or 128 + the number of the signal that ended it; nothing while
  // it still runs.
  std::optional<int> waitExit(std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  unsigned short port_ = 0;
  bool ready_ = false;
  std::unique_ptr<OutputCollector> out_;
  std::unique_ptr<OutputCollector> err_;
};

// A parsed HTTP reply, header names kept exactly as they came on the wire.
struct HttpReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;  // the server closed the connection after it

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  [[nodiscard]] bool hasHeaderNamedExactly(std::string_view name) const;
};

// One loopback connection to the proxy, kept open across requests.
class Connection {
 public:
  explicit Connection(unsigned short port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  // Sends bytes as they are.
  bool sendRaw(std::string_view bytes);
  // Reads one reply (for a HEAD request pass `headOnly`); nullopt on a closed or broken connection.
  std::optional<HttpReply> readReply(bool headOnly = false);
  // Every byte after the replies read so far, until the server closes (at most 20 s).
  std::string readToClose();
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

// Builds a request text with Host and, when a body is given, Content-Length.
std::string requestText(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        std::string_view body = {});

// One request on a fresh connection.
std::optional<HttpReply> httpRequest(unsigned short port, std::string_view method, std::string_view target,
                                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                                     std::string_view body = {});

}  // namespace vesk::test

// Test support: one /ai request to the running proxy on a connection of its own, its
// streamed reply parsed as it comes.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/proxy_process.h"
#include "support/uninterrupted.h"

namespace vesk::test {

// One /ai request on a connection of its own, its reply read as it comes.
class AiStream {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  AiStream(unsigned short port, const std::string& body, const Headers& headers,
           const std::string& method = "POST") {
    fd_ = connectLoopback(port);
    if (fd_ < 0) {
      return;
    }
    parser_.body_limit(boost::none);
    parser_.eager(true);
    const std::string request = requestText(method, "/ai", headers, body);
    sent_ = uninterrupted([&] { return ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL); }) ==
            static_cast<ssize_t>(request.size());
  }
  ~AiStream() { close(); }
  AiStream(const AiStream&) = delete;
  AiStream& operator=(const AiStream&) = delete;

  [[nodiscard]] bool sent() const { return sent_; }
  [[nodiscard]] bool complete() const { return parser_.is_done(); }
  [[nodiscard]] unsigned status() const { return parser_.get().result_int(); }
  [[nodiscard]] std::string header(std::string_view name) const {
    const auto found = parser_.get().find(name);
    return found == parser_.get().end() ? "<none>" : std::string(found->value());
  }
  [[nodiscard]] const std::string& body() const { return parser_.get().body(); }

  // Reads until the body holds `needle`; false when it did not within `limit`.
  bool waitForBody(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return pump([&] { return body().find(needle) != std::string::npos; }, limit);
  }
  // Reads until the reply is complete; false when it was not within `limit`.
  bool finish(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return pump([&] { return complete(); }, limit);
  }
  // Reads until the proxy ends the connection; false when it did not within `limit`.
  bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return pump([&] { return ended_; }, limit);
  }
  // The page goes away.
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  template <class Done>
  bool pump(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd watch{fd_, POLLIN, 0};
      if (fd_ < 0 || left.count() <= 0 || pollFor(&watch, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      char chunk[65536];
      const ssize_t got = uninterrupted([&] { return ::recv(fd_, chunk, sizeof chunk, 0); });
      if (got <= 0) {
        ended_ = true;
        return done();
      }
      pending_.append(chunk, static_cast<std::size_t>(got));
      boost::beast::error_code ec;
      const std::size_t used = parser_.put(boost::asio::buffer(pending_), ec);
      if (ec && ec != boost::beast::http::error::need_more) {
        return false;
      }
      pending_.erase(0, used);
    }
    return true;
  }

  int fd_ = -1;
  bool sent_ = false;
  bool ended_ = false;  // the proxy ended the connection
  std::string pending_;
  boost::beast::http::response_parser<boost::beast::http::string_body> parser_;
};

}  // namespace vesk::test

// The TLS sessions that servers handed out, kept so that a new connection to a server resumes
// one instead of doing a full handshake.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vesk {

// The sessions of every loop, by "host:port", so that a new connection on any loop resumes
// what another loop's connection was handed. The lock is held for a lookup or an insertion,
// never across a handshake.
class SessionCache {
 public:
  // Sessions kept for the whole process; it talks to far fewer servers than this at a time.
  static constexpr std::size_t limit = 256;
  // Sessions kept per server: a TLS 1.3 ticket resumes one connection, and connections to a
  // server open together (a page's burst), each wanting one of its own. Servers hand out two
  // or more tickets per connection, so a few kept serve a burst without a full handshake.
  static constexpr std::size_t perServer = 16;

  SessionCache() = default;
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;
  ~SessionCache();

  // A session to offer for `name`, a reference owned by the caller; none when nothing is kept.
  // A TLS 1.3 session is handed out once while another is kept, newest first, as its tickets
  // are meant to be used; the last one is handed out again until a fresh one comes.
  SSL_SESSION* take(const std::string& name);

  // Keeps `session` (taking over the caller's reference) for `name`. A TLS 1.2 session, used
  // again and again, takes the place of those kept before; a TLS 1.3 one, the place of one
  // handed out already. Past the limits, the oldest session of the server goes, else the
  // oldest of all.
  void keep(const std::string& name, SSL_SESSION* session);

  [[nodiscard]] std::size_t size();

 private:
  struct Kept {
    SSL_SESSION* session = nullptr;
    std::uint64_t stamp = 0;
    bool handedOut = false;  // the last TLS 1.3 session, handed out again until a fresh one comes
  };

  std::mutex lock_;
  std::unordered_map<std::string, std::deque<Kept>> sessions_;  // oldest first
  std::size_t count_ = 0;
  std::uint64_t stamp_ = 0;
};

}  // namespace vesk

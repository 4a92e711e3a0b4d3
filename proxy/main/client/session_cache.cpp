#include "proxy/main/client/session_cache.h"

#include <openssl/ssl.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {

SessionCache::~SessionCache() {
  for (auto& [name, kept] : sessions_) {
    for (const Kept& one : kept) {
      SSL_SESSION_free(one.session);
    }
  }
}

SSL_SESSION* SessionCache::take(const std::string& name) {
  const std::scoped_lock hold(lock_);
  const auto found = sessions_.find(name);
  if (found == sessions_.end() || found->second.empty()) {
    return nullptr;
  }
  Kept& newest = found->second.back();
  SSL_SESSION* session = newest.session;
  if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION && found->second.size() > 1) {
    found->second.pop_back();
    --count_;
    return session;
  }
  // The last TLS 1.3 session goes out again, until a fresh one comes: connections opened
  // together beyond the tickets kept resume too, rather than each making a full handshake.
  newest.handedOut = true;
  SSL_SESSION_up_ref(session);
  return session;
}

void SessionCache::keep(const std::string& name, SSL_SESSION* session) {
  std::vector<SSL_SESSION*> dropped;
  {
    const std::scoped_lock hold(lock_);
    std::deque<Kept>& kept = sessions_[name];
    // A TLS 1.2 session replaces all before it; a fresh TLS 1.3 one replaces one that was
    // handed out already.
    const bool tls12 = SSL_SESSION_get_protocol_version(session) < TLS1_3_VERSION;
    for (auto it = kept.begin(); it != kept.end();) {
      if (tls12 || it->handedOut) {
        dropped.push_back(it->session);
        it = kept.erase(it);
        --count_;
      } else {
        ++it;
      }
    }
    kept.push_back(Kept{.session = session, .stamp = ++stamp_});
    ++count_;
    if (kept.size() > perServer) {
      dropped.push_back(kept.front().session);
      kept.pop_front();
      --count_;
    } else if (count_ > limit) {
      auto oldest = sessions_.end();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (!it->second.empty() &&
            (oldest == sessions_.end() || it->second.front().stamp < oldest->second.front().stamp)) {
          oldest = it;
        }
      }
      dropped.push_back(oldest->second.front().session);
      oldest->second.pop_front();
      --count_;
      if (oldest->second.empty()) {
        sessions_.erase(oldest);
      }
    }
  }
  for (SSL_SESSION* old : dropped) {
    SSL_SESSION_free(old);
  }
}

std::size_t SessionCache::size() {
  const std::scoped_lock hold(lock_);
  return count_;
}

}  // namespace vesk

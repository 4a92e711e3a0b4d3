#include "proxy/main/client/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <openssl/x509v3.h>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "proxy/main/transport/loops.h"

namespace vesk {

namespace net = boost::asio;
namespace ssl = net::ssl;

namespace {

constexpr auto handshakeLimit = std::chrono::seconds(10);
// Sessions kept per loop; a loop talks to far fewer servers than this at a time.
constexpr std::size_t sessionLimit = 100;

// The sessions of one loop, by "host:port". Lives and dies with its loop, and is touched
// from that loop's thread only, so it takes no lock.
class SessionCache : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;

  explicit SessionCache(net::execution_context& loop) : service(loop) {}
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;
  ~SessionCache() override { clear(); }

  // A session to offer for `name`, a reference owned by the caller; none when nothing is kept.
  // A TLS 1.3 session is handed out once, as its tickets are meant to be used.
  SSL_SESSION* take(const std::string& name) {
    const auto found = sessions_.find(name);
    if (found == sessions_.end()) {
      return nullptr;
    }
    SSL_SESSION* session = found->second.session;
    if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) {
      sessions_.erase(found);
      return session;
    }
    SSL_SESSION_up_ref(session);
    return session;
  }

  // Keeps `session` (taking over the caller's reference) for `name`, in place of an older one.
  void keep(const std::string& name, SSL_SESSION* session) {
    const auto [at, added] = sessions_.try_emplace(name, Kept{.session = session, .stamp = ++stamp_});
    if (!added) {
      SSL_SESSION_free(at->second.session);
      at->second = Kept{.session = session, .stamp = stamp_};
      return;
    }
    if (sessions_.size() > sessionLimit) {
      auto oldest = sessions_.begin();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second.stamp < oldest->second.stamp) {
          oldest = it;
        }
      }
      SSL_SESSION_free(oldest->second.session);
      sessions_.erase(oldest);
    }
  }

 private:
  struct Kept {
    SSL_SESSION* session = nullptr;
    std::uint64_t stamp = 0;
  };

  void shutdown() override { clear(); }

  void clear() {
    for (auto& entry : sessions_) {
      SSL_SESSION_free(entry.second.session);
    }
    sessions_.clear();
  }

  std::unordered_map<std::string, Kept> sessions_;
  std::uint64_t stamp_ = 0;
};

// What a connection's SSL object carries for the new-session callback.
struct SessionSlot {
  SessionCache* cache = nullptr;
  std::string key;
};

void freeSessionSlot(void*, void* slot, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SessionSlot*>(slot);
}

struct TlsState {
  std::optional<ssl::context> context;
  std::optional<std::expected<void, std::string>> outcome;
  int slotIndex = -1;
};

TlsState& tlsState() {
  static TlsState state;
  return state;
}

// Called by OpenSSL on the connection's loop whenever the server hands out a session: after
// a TLS 1.2 handshake, and for each TLS 1.3 ticket as the reply is read.
int onNewSession(SSL* connection, SSL_SESSION* session) {
  auto* slot = static_cast<SessionSlot*>(SSL_get_ex_data(connection, tlsState().slotIndex));
  if (slot == nullptr || slot->cache == nullptr) {
    return 0;
  }
  slot->cache->keep(slot->key, session);
  return 1;  // the cache holds the reference now
}

std::string openSslReason(unsigned long code) {
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : "error " + std::to_string(code);
}

std::expected<void, std::string> makeContext(TlsState& state) {
  try {
    state.context.emplace(ssl::context::tls_client);
  } catch (const std::exception& failure) {
    return std::unexpected(std::string("the TLS context could not be made: ") + failure.what());
  }
  SSL_CTX* native = state.context->native_handle();
  boost::system::error_code ec;
  // The roots that OpenSSL's own configuration names: its bundle file and its folder.
  state.context->set_default_verify_paths(ec);
  if (ec) {
    return std::unexpected("the system's trusted roots could not be read: " + ec.message());
  }
  state.context->set_verify_mode(ssl::verify_peer, ec);
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  static constexpr unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(native, alpn, sizeof alpn);
  state.slotIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSessionSlot);
  if (state.slotIndex < 0) {
    return std::unexpected(std::string("the TLS context could not be made: ") +
                           openSslReason(ERR_get_error()));
  }
  // The client keeps its sessions itself, per loop; OpenSSL's own store is for servers.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(native, onNewSession);
  return {};
}

// Names the peer for SNI and the certificate check. False when OpenSSL refuses the text.
bool namePeer(SSL* connection, const TlsPeer& peer) {
  if (!peer.isName) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection), peer.host.c_str()) == 1;
  }
  std::string name = peer.host;
  if (name.ends_with('.')) {
    name.pop_back();  // a fully qualified name: neither SNI nor certificates carry the dot
  }
  SSL_set_hostflags(connection, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // SSL_set_tlsext_host_name, spelt out: the macro casts in the old style.
  const long sni = SSL_ctrl(connection, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name.data());
  return sni == 1 && SSL_set1_host(connection, name.c_str()) == 1;
}

std::string handshakeFailure(SSL* connection, const boost::system::error_code& ec) {
  if (ec == boost::beast::error::timeout) {
    return "TLS handshake timeout";
  }
  if (const long verified = SSL_get_verify_result(connection); verified != X509_V_OK) {
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
  }
  if (ec == ssl::error::stream_truncated || ec == net::error::eof) {
    return "the remote closed the connection during the TLS handshake";
  }
  if (ec.category() == net::error::get_ssl_category()) {
    return "TLS handshake failed: " + openSslReason(static_cast<unsigned long>(ec.value()));
  }
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return "TLS handshake failed: " + text;
}

}  // namespace

std::expected<void, std::string> startClientTls() {
  TlsState& state = tlsState();
  if (!state.outcome) {
    state.outcome = makeContext(state);
  }
  return *state.outcome;
}

ssl::context* clientTlsContext() {
  TlsState& state = tlsState();
  // A context whose making failed half-way may lack the roots or the peer check.
  if (!state.context || !state.outcome || !state.outcome->has_value()) {
    return nullptr;
  }
  return &*state.context;
}

Task<std::expected<void, std::string>> secureHandshake(SecureStream& stream, const TlsPeer& peer) {
  SSL* connection = stream.native_handle();
  if (!namePeer(connection, peer)) {
    co_return std::unexpected("the TLS peer \"" + peer.host + "\" cannot be checked");
  }
  net::execution_context& loop = net::query(co_await net::this_coro::executor, net::execution::context);
  auto& cache = net::use_service<SessionCache>(loop);
  SSL_set_ex_data(connection, tlsState().slotIndex, new SessionSlot{.cache = &cache, .key = peer.sessionKey});
  if (SSL_SESSION* kept = cache.take(peer.sessionKey); kept != nullptr) {
    SSL_set_session(connection, kept);
    SSL_SESSION_free(kept);
  }
  stream.next_layer().expires_after(handshakeLimit);
  const auto [ec] =
      co_await stream.async_handshake(ssl::stream_base::client, net::as_tuple(net::use_awaitable));
  stream.next_layer().expires_never();
  if (ec) {
    co_return std::unexpected(handshakeFailure(connection, ec));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace vesk

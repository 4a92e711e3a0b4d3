#include "proxy/main/client/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <openssl/x509v3.h>
#include <optional>
#include <string>
#include <tuple>

#include "proxy/main/client/session_cache.h"
#include "proxy/main/transport/loops.h"

namespace vesk {

namespace net = boost::asio;
namespace ssl = net::ssl;

namespace {

namespace ip = net::ip;
using boost::system::error_code;

constexpr auto handshakeLimit = std::chrono::seconds(10);
// Whole records the read buffer holds (see the context's set-up).
constexpr std::size_t readAheadRecords = 4;
// Made once and never freed: connections on any loop may hand it sessions until the very end.
SessionCache& sessionCache() {
  static auto* const cache = new SessionCache;
  return *cache;
}

// What a connection's SSL object carries for the new-session callback: the key of its peer.
void freeSessionSlot(void*, void* slot, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(slot);
}

struct TlsState {
  std::optional<ssl::context> context;
  std::optional<std::expected<void, std::string>> outcome;
  int slotIndex = -1;
  BIO_METHOD* socketMethod = nullptr;
};

TlsState& tlsState() {
  static TlsState state;
  return state;
}

// Called by OpenSSL on whichever loop reads the connection when the server hands out a
// session: after a TLS 1.2 handshake, and for each TLS 1.3 ticket as the reply is read.
int onNewSession(SSL* connection, SSL_SESSION* session) {
  const auto* key = static_cast<const std::string*>(SSL_get_ex_data(connection, tlsState().slotIndex));
  if (key == nullptr) {
    return 0;
  }
  sessionCache().keep(*key, session);
  return 1;  // the cache holds the reference now
}

// How a step of OpenSSL ended that did not succeed: a wait for the socket, or an error as
// Asio's TLS stream reports it (`eof` at a close_notify, `stream_truncated` at a bare close).
struct Blocked {
  int want = 0;  // SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE; 0 with `ec` set
  error_code ec;
};

Blocked blocked(SSL* connection, int result, int savedErrno) {
  const int code = SSL_get_error(connection, result);
  switch (code) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return {.want = code, .ec = {}};
    case SSL_ERROR_ZERO_RETURN: return {.want = 0, .ec = net::error::eof};
    case SSL_ERROR_SYSCALL:
      if (savedErrno != 0) {
        return {.want = 0, .ec = error_code(savedErrno, boost::system::system_category())};
      }
      return {.want = 0, .ec = ssl::error::stream_truncated};
    default: {
      const unsigned long failure = ERR_get_error();
      if (ERR_GET_REASON(failure) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return {.want = 0, .ec = ssl::error::stream_truncated};
      }
      if (failure == 0) {
        return {.want = 0, .ec = net::error::fault};
      }
      return {.want = 0, .ec = error_code(static_cast<int>(failure), net::error::get_ssl_category())};
    }
  }
}

// Empties this thread's OpenSSL error queue before a call whose failure is told by it, so that
// an error left by another connection is not taken for this one's. Looked at first: clearing
// walks every slot of the queue, some 800 instructions, and the queue is nearly always empty.
void clearErrors() {
  if (ERR_peek_error() != 0) {
    ERR_clear_error();
  }
}

// Waits until the socket can do what OpenSSL asked for.
Task<error_code> waitFor(ip::tcp::socket& socket, int want) {
  const auto direction =
      want == SSL_ERROR_WANT_WRITE ? ip::tcp::socket::wait_write : ip::tcp::socket::wait_read;
  const auto [ec] = co_await socket.async_wait(direction, net::as_tuple(net::use_awaitable));
  co_return ec;
}

long bioControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;  // every write went out already
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The BIO over the socket itself; null when OpenSSL fails.
BIO_METHOD* makeSocketMethod() {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vesk socket");
  if (method == nullptr) {
    return nullptr;
  }
  BIO_meth_set_write(method, socketBioWrite);
  BIO_meth_set_read(method, socketBioRead);
  BIO_meth_set_ctrl(method, bioControl);
  BIO_meth_set_create(method, bioCreate);
  return method;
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
  if (auto roots = trustSystemRoots(native); !roots) {
    return std::unexpected("the system's trusted roots could not be read: " + roots.error());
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
  // The client keeps its sessions itself; OpenSSL's own store is for servers.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(native, onNewSession);
  // Records are read from the socket as many at a time as fit, not one system call apiece,
  // and room for four whole records lets one read take up to a 64 KiB piece of the body:
  // fewer reads, and fewer writes to the page, than with the one-record buffer OpenSSL would
  // take.
  SSL_CTX_set_read_ahead(native, 1);
  SSL_CTX_set_default_read_buffer_len(
      native, readAheadRecords * (SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD));
  // A connection gives its buffers back while they are empty: an idle one in the pool holds
  // none of them, and connections waiting for their replies hold none either. Keeping them
  // would spare two allocations a request (some 3% of an https request's CPU), for 83 KiB a
  // connection while it serves.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  state.socketMethod = makeSocketMethod();
  if (state.socketMethod == nullptr) {
    return std::unexpected(std::string("the TLS context could not be made: ") +
                           openSslReason(ERR_get_error()));
  }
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

std::string handshakeFailure(SSL* connection, const error_code& ec) {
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

std::unique_ptr<TlsLayer> TlsLayer::over(ip::tcp::socket& socket) {
  const TlsState& state = tlsState();
  ssl::context* const context = clientTlsContext();
  if (context == nullptr || state.socketMethod == nullptr || !socket.is_open()) {
    return nullptr;
  }
  error_code ec;
  socket.non_blocking(true, ec);  // OpenSSL's own reads and writes must never wait
  if (ec) {
    return nullptr;
  }
  SSL* const connection = SSL_new(context->native_handle());
  if (connection == nullptr) {
    return nullptr;
  }
  BIO* const bio = BIO_new(state.socketMethod);
  if (bio == nullptr) {
    SSL_free(connection);
    return nullptr;
  }
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the descriptor rides in the BIO's data slot
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket.native_handle())));
  SSL_set_bio(connection, bio, bio);
  SSL_set_mode(connection, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_connect_state(connection);
  return std::unique_ptr<TlsLayer>(new TlsLayer(connection));
}

TlsLayer::~TlsLayer() {
  SSL_free(state_);  // sends nothing: a close of ours goes without a close_notify
}

Task<std::expected<void, std::string>> TlsLayer::handshake(ip::tcp::socket& socket, const TlsPeer& peer) {
  if (!namePeer(state_, peer)) {
    co_return std::unexpected("the TLS peer \"" + peer.host + "\" cannot be checked");
  }
  SSL_set_ex_data(state_, tlsState().slotIndex, new std::string(peer.sessionKey));
  if (SSL_SESSION* kept = sessionCache().take(peer.sessionKey); kept != nullptr) {
    SSL_set_session(state_, kept);
    SSL_SESSION_free(kept);
  }
  // The clock cancels the socket's wait; it looks at the socket only while the handshake runs.
  struct Clock {
    bool over = false;
    bool expired = false;
  };
  const auto clock = std::make_shared<Clock>();
  net::steady_timer limit(socket.get_executor());
  limit.expires_after(handshakeLimit);
  limit.async_wait([clock, &socket](const error_code& ec) {
    if (ec || clock->over) {
      return;
    }
    clock->expired = true;
    error_code ignored;
    socket.cancel(ignored);
  });
  std::expected<void, std::string> outcome;
  while (true) {
    if (!socket.is_open()) {
      outcome = std::unexpected(std::string("TLS handshake failed: the connection was closed"));
      break;
    }
    clearErrors();
    const int result = SSL_connect(state_);
    const int savedErrno = lastSocketError();
    if (result == 1) {
      break;
    }
    Blocked step = blocked(state_, result, savedErrno);
    if (step.want != 0) {
      step.ec = co_await waitFor(socket, step.want);
    }
    if (clock->expired) {
      outcome = std::unexpected(std::string("TLS handshake timeout"));
      break;
    }
    if (step.ec) {
      outcome = std::unexpected(handshakeFailure(state_, step.ec));
      break;
    }
  }
  clock->over = true;
  co_return outcome;
}

Task<std::tuple<error_code, std::size_t>> TlsLayer::readSome(ip::tcp::socket& socket,
                                                             net::mutable_buffer into) {
  char* const data = static_cast<char*>(into.data());
  if (into.size() == 0) {
    co_return std::tuple(error_code(), std::size_t{0});
  }
  while (true) {
    if (!socket.is_open()) {
      co_return std::tuple(error_code(net::error::bad_descriptor), std::size_t{0});
    }
    clearErrors();
    std::size_t got = 0;
    const int result = SSL_read_ex(state_, data, into.size(), &got);
    const int savedErrno = lastSocketError();
    if (result == 1) {
      // Further records that arrived with this one, while there is room: one wake-up for all.
      while (got < into.size() && SSL_has_pending(state_) == 1) {
        std::size_t more = 0;
        clearErrors();
        if (SSL_read_ex(state_, data + got, into.size() - got, &more) != 1) {
          // Whatever stopped it (a partial record, the peer's close) shows again at the next read.
          clearErrors();
          break;
        }
        got += more;
      }
      co_return std::tuple(error_code(), got);
    }
    const Blocked step = blocked(state_, result, savedErrno);
    if (step.want == 0) {
      co_return std::tuple(step.ec, std::size_t{0});
    }
    if (const error_code ec = co_await waitFor(socket, step.want); ec) {
      co_return std::tuple(ec, std::size_t{0});
    }
  }
}

Task<error_code> TlsLayer::write(ip::tcp::socket& socket, net::const_buffer bytes) {
  const char* data = static_cast<const char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    if (!socket.is_open()) {
      co_return error_code(net::error::bad_descriptor);
    }
    clearErrors();
    std::size_t written = 0;
    const int result = SSL_write_ex(state_, data, left, &written);
    const int savedErrno = lastSocketError();
    if (result == 1) {
      data += written;
      left -= written;
      continue;
    }
    const Blocked step = blocked(state_, result, savedErrno);
    if (step.want == 0) {
      co_return step.ec;
    }
    if (const error_code ec = co_await waitFor(socket, step.want); ec) {
      co_return ec;
    }
  }
  co_return error_code();
}

bool TlsLayer::pending() const {
  return SSL_has_pending(state_) == 1;
}

void TlsLayer::keepSessionResumable() {
  SSL_set_shutdown(state_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
}

}  // namespace vesk

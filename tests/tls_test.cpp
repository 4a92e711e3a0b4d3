// The client's TLS over a loopback connection to a server of the test's own: the handshake
// runs (TLS 1.3 on both systems), the certificate is verified against the context's roots,
// and the name or address asked for must be the certificate's; afterwards data goes both ways
// whatever the thread's error queue held.
#include "proxy/main/client/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#ifndef _WIN32
#include <pthread.h>

#include <csignal>
#endif

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <future>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>
#include <string_view>

#include "proxy/main/transport/loops.h"

namespace vesk {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

// A fresh key and a self-signed certificate for localhost and 127.0.0.1. Its subject is
// `subject`: a trust store finds the certificates it holds by subject, so servers trusted
// in one process need subjects of their own.
class Server {
 public:
  explicit Server(const char* subject = "localhost") {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    certificate_ = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate_), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate_), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate_), 3600);
    X509_set_pubkey(certificate_, key);
    X509_NAME* name = X509_get_subject_name(certificate_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject), -1,
                               -1, 0);
    X509_set_issuer_name(certificate_, name);
    X509_EXTENSION* names =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    X509_add_ext(certificate_, names, -1);
    X509_EXTENSION_free(names);
    X509_sign(certificate_, key, EVP_sha256());
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, certificate_);
    SSL_CTX_use_PrivateKey(context_, key);
    // The server writes nothing once the handshake is done (no tickets, no close_notify): the
    // client closes right after it, and a write to a closed connection would raise SIGPIPE.
    SSL_CTX_set_num_tickets(context_, 0);
    EVP_PKEY_free(key);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    X509_free(certificate_);
    SSL_CTX_free(context_);
  }

  [[nodiscard]] X509* certificate() const { return certificate_; }

  // Serves one connection on a thread of its own: after the handshake, sends back each
  // piece it reads as it came, until the client closes.
  std::future<void> echoOne(tcp::acceptor& acceptor) {
    return std::async(std::launch::async, [this, &acceptor] {
#ifndef _WIN32
      // A write to a client that went fails here instead of raising SIGPIPE in the process.
      sigset_t pipe{};
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
#endif
      tcp::socket peer(acceptor.get_executor());
      acceptor.accept(peer);
      SSL* connection = SSL_new(context_);
      SSL_set_fd(connection, static_cast<int>(peer.native_handle()));
      if (SSL_accept(connection) == 1) {
        std::array<char, 256> piece{};
        std::size_t got = 0;
        std::size_t sent = 0;
        while (SSL_read_ex(connection, piece.data(), piece.size(), &got) == 1 &&
               SSL_write_ex(connection, piece.data(), got, &sent) == 1) {
        }
      }
      SSL_free(connection);
    });
  }

  // Serves one handshake on `acceptor`'s next connection, on a thread of its own; the protocol
  // version it agreed on, or nothing when the client gave up.
  std::future<std::string> serveOne(tcp::acceptor& acceptor) {
    return std::async(std::launch::async, [this, &acceptor] {
      tcp::socket peer(acceptor.get_executor());
      acceptor.accept(peer);
      SSL* connection = SSL_new(context_);
      SSL_set_fd(connection, static_cast<int>(peer.native_handle()));
      const bool agreed = SSL_accept(connection) == 1;
      std::string version = agreed ? SSL_get_version(connection) : "";
      SSL_free(connection);
      return version;
    });
  }

 private:
  X509* certificate_ = nullptr;
  SSL_CTX* context_ = nullptr;
};

// The client's handshake with `peer` over a fresh connection to `acceptor`.
std::expected<void, std::string> handshakeWith(tcp::acceptor& acceptor, const TlsPeer& peer) {
  net::io_context loop(1);
  auto outcome = net::co_spawn(
      loop,
      [&]() -> Task<std::expected<void, std::string>> {
        tcp::socket socket(loop);
        socket.connect(acceptor.local_endpoint());
        const auto layer = TlsLayer::over(socket);
        if (!layer) {
          co_return std::unexpected(std::string("no TLS state"));
        }
        co_return co_await layer->handshake(socket, peer);
      },
      net::use_future);
  loop.run_for(std::chrono::seconds(20));
  if (outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return std::unexpected(std::string("the handshake did not end"));
  }
  return outcome.get();
}

TEST(ClientTls, VerifiesTheServerAgainstTheRootsAndTheNameAskedFor) {
  ASSERT_TRUE(startClientTls());
  Server untrusted;
  Server trusted;
  // The shared context trusts the second server's certificate from here on, as if it were
  // one of the system's roots; the first stays unknown.
  ASSERT_EQ(
      X509_STORE_add_cert(SSL_CTX_get_cert_store(clientTlsContext()->native_handle()), trusted.certificate()),
      1);

  struct Case {
    const char* what;
    Server& server;
    TlsPeer peer;
    bool passes;
  };
  const Case cases[] = {
      {"a trusted certificate for the name", trusted, {"localhost", true, "localhost:1"}, true},
      {"a trusted certificate for the address", trusted, {"127.0.0.1", false, "127.0.0.1:1"}, true},
      {"a trusted certificate for another name", trusted, {"wronghost", true, "wronghost:1"}, false},
      {"an untrusted certificate", untrusted, {"localhost", true, "localhost:2"}, false},
  };
  for (const Case& c : cases) {
    net::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    auto served = c.server.serveOne(acceptor);
    const auto outcome = handshakeWith(acceptor, c.peer);
    const std::string version = served.get();
    if (c.passes) {
      EXPECT_TRUE(outcome) << c.what << ": " << outcome.error();
      EXPECT_EQ(version, "TLSv1.3") << c.what;
    } else {
      ASSERT_FALSE(outcome) << c.what;
      EXPECT_NE(outcome.error().find("certificate verify failed"), std::string::npos)
          << c.what << ": " << outcome.error();
      EXPECT_EQ(version, "") << c.what;
    }
  }
}

// Errors left on the thread's queue by others do not break a connection's reads and writes,
// and a record read in part keeps its rest for the next read.
TEST(ClientTls, AnErrorLeftOnTheThreadsQueueBreaksNoReadOrWrite) {
  ASSERT_TRUE(startClientTls());
  Server server("echo server");
  ASSERT_EQ(
      X509_STORE_add_cert(SSL_CTX_get_cert_store(clientTlsContext()->native_handle()), server.certificate()),
      1);
  net::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  auto served = server.echoOne(acceptor);
  // Filled in by the client's coroutine: what it heard back, or why it stopped.
  std::string heard;
  std::string failure = "the exchange did not end";
  {
    net::io_context loop(1);
    net::co_spawn(
        loop,
        [&]() -> Task<void> {
          tcp::socket socket(loop);
          socket.connect(acceptor.local_endpoint());
          const auto layer = TlsLayer::over(socket);
          if (!layer) {
            failure = "no TLS state";
            co_return;
          }
          const TlsPeer peer{"localhost", true, "localhost:3"};
          if (const auto shaken = co_await layer->handshake(socket, peer); !shaken) {
            failure = shaken.error();
            co_return;
          }
          const std::array<std::string_view, 3> said = {"one", "two", "ab"};
          for (const std::string_view piece : said) {
            // An error that something else left on this thread's queue is not this connection's.
            ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
            if (co_await layer->write(socket, net::buffer(piece.data(), piece.size()))) {
              failure = "write failed";
              co_return;
            }
            // One byte at a time: the record's rest waits inside OpenSSL between the reads.
            for (std::size_t i = 0; i < piece.size(); ++i) {
              char byte = 0;
              const auto [ec, got] = co_await layer->readSome(socket, net::buffer(&byte, 1));
              if (ec || got != 1) {
                failure = "read failed";
                co_return;
              }
              heard += byte;
              ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
            }
          }
          failure.clear();
        },
        net::detached);
    loop.run_for(std::chrono::seconds(20));
  }  // the loop goes, and with it the client's socket, which ends the server's thread
  EXPECT_EQ(failure, "");
  EXPECT_EQ(heard, "onetwoab");
  served.get();
}

}  // namespace
}  // namespace vesk

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
// clang-format on
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <expected>
#include <openssl/x509.h>
#include <string>
#include <system_error>

#include "proxy/main/client/tls.h"

namespace vesk {

namespace {

SOCKET bioSocket(BIO* bio) {
  return static_cast<SOCKET>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

}  // namespace

// Winsock raises no signal at a reset peer; a socket that would wait says WSAEWOULDBLOCK.
int socketBioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const int sent = ::send(bioSocket(bio), data, size, 0);
  if (sent == SOCKET_ERROR) {
    if (::WSAGetLastError() == WSAEWOULDBLOCK) {
      BIO_set_retry_write(bio);
    }
    return -1;
  }
  return sent;
}

int socketBioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const int got = ::recv(bioSocket(bio), data, size, 0);
  if (got == SOCKET_ERROR) {
    if (::WSAGetLastError() == WSAEWOULDBLOCK) {
      BIO_set_retry_read(bio);
    }
    return -1;
  }
  return got;
}

std::expected<void, std::string> trustSystemRoots(SSL_CTX* context) {
  // OpenSSL's default paths name its build folder, not the system's roots: those live in the
  // ROOT certificate store (what the user and the group policy trust), copied in here once.
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) {
    return std::unexpected("the ROOT store could not be opened: " +
                           std::system_category().message(static_cast<int>(::GetLastError())));
  }
  X509_STORE* const roots = SSL_CTX_get_cert_store(context);
  const CERT_CONTEXT* entry = nullptr;
  while ((entry = ::CertEnumCertificatesInStore(store, entry)) != nullptr) {
    const unsigned char* der = entry->pbCertEncoded;
    X509* const root = d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded));
    if (root == nullptr) {
      continue;  // a certificate OpenSSL cannot read cannot vouch for a server either
    }
    // A root the store holds twice is refused the second time, which is no failure.
    static_cast<void>(X509_STORE_add_cert(roots, root));
    X509_free(root);
  }
  ::CertCloseStore(store, 0);
  ERR_clear_error();  // what the refusals above left is no failure of the handshakes to come
  return {};
}

int lastSocketError() {
  return ::WSAGetLastError();
}

}  // namespace vesk

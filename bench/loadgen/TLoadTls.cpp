/*
 * Wraps one OpenSSL client context that is shared by all sessions, each opened over a socket that
 * is already connecting and driven without blocking. Read and Drain turn OpenSSL results into
 * recv-like values, so callers treat TLS and plain sockets alike.
 */
#include "TLoadTls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <stdexcept>

TLoadTls::TLoadTls() : Context(SSL_CTX_new(TLS_client_method())) {
  if (Context == nullptr)
    throw std::runtime_error("qel_loadgen: cannot set up TLS");
  // Requires TLS 1.2 or later with no certificate check. Partial writes let SSL_write_ex report
  // how much it took, a moving write buffer allows a retry from another address, and released
  // buffers keep idle sessions small.
  SSL_CTX_set_min_proto_version(Context, TLS1_2_VERSION);
  SSL_CTX_set_verify(Context, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_mode(Context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
}

TLoadTls::~TLoadTls() {
  SSL_CTX_free(Context);
}

ssl_st* TLoadTls::Open(int fd) const {
  SSL* session = SSL_new(Context);
  if (session == nullptr)
    return nullptr;
  SSL_set_fd(session, fd);
  SSL_set_connect_state(session);
  return session;
}

void TLoadTls::Close(ssl_st* session) {
  SSL_free(session);
}

ssize_t TLoadTls::Read(ssl_st* session, void* buffer, std::size_t size) {
  // The error queue is cleared before and after, so SSL_get_error sees only this call's failure.
  ERR_clear_error();
  std::size_t count = 0;
  const int result = SSL_read_ex(session, buffer, size, &count);
  if (result == 1)
    return static_cast<ssize_t>(count);
  const int error = SSL_get_error(session, result);
  ERR_clear_error();
  if (error == SSL_ERROR_ZERO_RETURN)
    return 0;
  // A session that must write during a read also reports EAGAIN.
  errno = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? EAGAIN : EPIPE;
  return -1;
}

bool TLoadTls::HasPending(ssl_st* session) {
  return SSL_pending(session) > 0;
}

bool TLoadTls::Drain(ssl_st* session, TOutBuffer& out) {
  bool waitsForRead = false;
  const bool done = out.DrainWith([&](const char* bytes, std::size_t count) -> std::size_t {
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(session, bytes, count, &written) == 1)
      return written;
    waitsForRead = SSL_get_error(session, 0) == SSL_ERROR_WANT_READ;
    ERR_clear_error();
    return 0;
  });
  // A write that waits for the handshake's next read is taken up by that read, not by room.
  return done || waitsForRead;
}

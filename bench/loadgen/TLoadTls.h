#pragma once

#include <sys/types.h>

#include <cstddef>

#include "TOutBuffer.h"

struct ssl_ctx_st;
struct ssl_st;

// The client end of TLS for the generator's connections, to measure what TLS costs the
// server. Certificates are not checked: the generator talks to loopback only. Sessions are
// driven without blocking; the handshake runs inside the first reads and writes. One thread.
class TLoadTls {
 public:
  TLoadTls();
  ~TLoadTls();
  TLoadTls(const TLoadTls&) = delete;
  TLoadTls& operator=(const TLoadTls&) = delete;

  // A session over a connecting socket; null when OpenSSL cannot make one.
  ssl_st* Open(int fd) const;
  static void Close(ssl_st* session);
  // As recv(2): plain bytes, 0 at the end, -1 with errno EAGAIN when nothing is there now
  // (or the session must write first) and EPIPE when it failed.
  static ssize_t Read(ssl_st* session, void* buffer, std::size_t size);
  // Plain bytes already decrypted and waiting in the session.
  static bool HasPending(ssl_st* session);
  // Encrypts and writes what out holds as far as the socket takes it. True when the caller
  // need not wait for room: nothing is left, or the session waits for a read first.
  static bool Drain(ssl_st* session, TOutBuffer& out);

 private:
  ssl_ctx_st* Context = nullptr;
};

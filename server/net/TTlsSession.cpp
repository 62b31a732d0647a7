#include "TTlsSession.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "TTlsContext.h"

namespace {

// Plain bytes encrypted per round before the records are sent: a few full records, so a large
// backlog leaves in large writes while little waits sealed.
constexpr std::size_t kSealAhead = 64 * 1024;
// A sealed buffer larger than this is given back once it has left, so idle connections hold
// nothing much.
constexpr std::size_t kKeptSealedCapacity = 4096;

}  // namespace

const bio_method_st* TTlsSession::SealedMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sealed output");
    if (made != nullptr) {
      BIO_meth_set_write_ex(made, &TTlsSession::WriteSealed);
      BIO_meth_set_ctrl(made, &TTlsSession::ControlSealed);
    }
    return made;
  }();
  return method;
}

int TTlsSession::WriteSealed(BIO* bio, const char* bytes, std::size_t count, std::size_t* written) {
  auto* session = static_cast<TTlsSession*>(BIO_get_data(bio));
  if (session == nullptr)
    return 0;
  try {
    session->Sealed.insert(session->Sealed.end(), bytes, bytes + count);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  *written = count;
  return 1;
}

long TTlsSession::ControlSealed(BIO*, int command, long, void*) {
  // Records are sent by SendSealed; a flush has nothing to do here.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

TTlsSession::TTlsSession(const TTlsContext& context, int socket) : Socket(socket) {
  Ssl = SSL_new(context.Handle());
  BIO* input = BIO_new_socket(socket, BIO_NOCLOSE);
  BIO* output = SealedMethod() != nullptr ? BIO_new(SealedMethod()) : nullptr;
  if (Ssl == nullptr || input == nullptr || output == nullptr) {
    BIO_free(input);
    BIO_free(output);
    SSL_free(Ssl);
    ERR_clear_error();
    throw std::bad_alloc();
  }
  BIO_set_data(output, this);
  BIO_set_init(output, 1);
  SSL_set_bio(Ssl, input, output);
  SSL_set_accept_state(Ssl);
}

TTlsSession::~TTlsSession() {
  SSL_free(Ssl);
}

ssize_t TTlsSession::Fail(int result) {
  const int error = SSL_get_error(Ssl, result);
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    errno = EAGAIN;
    return -1;
  }
  Failed = true;
  errno = ECONNRESET;
  return -1;
}

TTransport::THandshake TTlsSession::Handshake() {
  if (Failed)
    return THandshake::Failed;
  if (!HandshakeDone.load()) {
    ERR_clear_error();
    const int result = SSL_do_handshake(Ssl);
    if (result == 1) {
      HandshakeDone.store(true);
    } else {
      Fail(result);
    }
  }
  // The answer (or the alert that ends it) goes out now; what the socket does not take waits
  // for its room like any output.
  if (SendSealed() == TSendBuffer::TWriteResult::Failed)
    return THandshake::Failed;
  if (Failed)
    return THandshake::Failed;
  return HandshakeDone.load() ? THandshake::Done : THandshake::Waiting;
}

ssize_t TTlsSession::Read(int, std::uint8_t* buffer, std::size_t size) {
  if (Failed) {
    errno = ECONNRESET;
    return -1;
  }
  // The key exchange is costly; it runs on the engine's handshake threads, never here.
  if (!HandshakeDone.load()) {
    errno = EAGAIN;
    return -1;
  }
  ERR_clear_error();
  std::size_t count = 0;
  const int result = SSL_read_ex(Ssl, buffer, size, &count);
  if (result == 1)
    return static_cast<ssize_t>(count);
  if (SSL_get_error(Ssl, result) == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return 0;  // the client's close_notify
  }
  return Fail(result);
}

TSendBuffer::TWriteResult TTlsSession::SendSealed() {
  while (HeldBytes() != 0) {
    const ssize_t sent =
        ::send(Socket, Sealed.data() + SealedSent, HeldBytes(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return TSendBuffer::TWriteResult::Blocked;
      Failed = true;
      return TSendBuffer::TWriteResult::Failed;
    }
    SealedSent += static_cast<std::size_t>(sent);
  }
  SealedSent = 0;
  if (Sealed.capacity() > kKeptSealedCapacity) {
    std::vector<std::uint8_t>().swap(Sealed);
  } else {
    Sealed.clear();
  }
  return TSendBuffer::TWriteResult::Done;
}

TSendBuffer::TWriteResult TTlsSession::Write(int, TSendBuffer& output) {
  for (;;) {
    const TSendBuffer::TWriteResult sent = SendSealed();
    if (sent != TSendBuffer::TWriteResult::Done) {
      if (sent == TSendBuffer::TWriteResult::Failed)
        output.Clear();
      return sent;
    }
    if (output.Empty())
      return TSendBuffer::TWriteResult::Done;
    if (Failed) {
      output.Clear();
      return TSendBuffer::TWriteResult::Failed;
    }
    if (!HandshakeDone.load()) {
      // SSL_write would run the handshake on this thread: the output waits for it instead.
      WriteWantsRead = true;
      return TSendBuffer::TWriteResult::Blocked;
    }
    // Records are appended to Sealed whole, so each SSL_write below either takes its bytes or
    // none: a retry never has to repeat the same buffer.
    WriteWantsRead = false;
    while (!output.Empty() && HeldBytes() < kSealAhead) {
      const auto [bytes, count] = output.Front();
      ERR_clear_error();
      std::size_t written = 0;
      const int result = SSL_write_ex(Ssl, bytes, count, &written);
      if (result != 1) {
        const int error = SSL_get_error(Ssl, result);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ) {
          // The handshake has to hear from the client first; what it wrote so far goes out.
          WriteWantsRead = true;
          const TSendBuffer::TWriteResult flushed = SendSealed();
          return flushed == TSendBuffer::TWriteResult::Failed ? flushed
                                                              : TSendBuffer::TWriteResult::Blocked;
        }
        // WANT_WRITE cannot come from the sealed output, which takes everything.
        Failed = true;
        output.Clear();
        return TSendBuffer::TWriteResult::Failed;
      }
      output.Consume(written);
    }
  }
}

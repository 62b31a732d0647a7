/*
 * Keeps one socket, optionally wrapped in a TLS session, and a Pending byte buffer of what was
 * received but not yet parsed. Connect or ConnectTls opens the connection; SendBytes writes;
 * ReadSome is the only path that fills Pending, and ReadMessage cuts whole frames off its front,
 * keeping any bytes of a following frame for the next call. Request, ResultOf and
 * FrameBeforeMarker are built on SendBytes and ReadMessage, and Close resets all of it.
 */
#include "TTestClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "LoopbackSocket.h"
#include "MessageTypes.h"

// The client's TLS session over its blocking socket.
struct TTestClient::TTls {
  SSL_CTX* Context = nullptr;
  SSL* Ssl = nullptr;
  ~TTls() {
    SSL_free(Ssl);
    SSL_CTX_free(Context);
  }
};

// Starts with Socket -1, so IsConnected is false until Connect succeeds.
TTestClient::TTestClient() = default;

TTestClient::TTestClient(std::uint16_t port) {
  Connect(port);
}

TTestClient::~TTestClient() {
  Close();
}

TTestClient::TTestClient(TTestClient&& other) noexcept
    : Socket(std::exchange(other.Socket, -1)),
      Pending(std::move(other.Pending)),
      Tls(std::move(other.Tls)) {}

TTestClient& TTestClient::operator=(TTestClient&& other) noexcept {
  if (this != &other) {
    // Releases this object's own connection before taking over the other's.
    Close();
    Socket = std::exchange(other.Socket, -1);
    Pending = std::move(other.Pending);
    Tls = std::move(other.Tls);
  }
  return *this;
}

bool TTestClient::Connect(std::uint16_t port, int receiveBuffer) {
  // Any earlier connection, TLS session and unread bytes go first, so a reconnect starts from an
  // empty Pending.
  Close();
  Socket = ConnectLoopback(port, receiveBuffer);
  if (Socket < 0)
    return false;
  // Turns off Nagle's algorithm, so small frames leave at once instead of waiting for earlier ones
  // to be acknowledged.
  const int noDelay = 1;
  ::setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  return true;
}

bool TTestClient::ConnectTls(std::uint16_t port, const std::string& caFile, int receiveBuffer) {
  TlsFailure.clear();
  // A write to a connection the server has closed must fail, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  if (!Connect(port, receiveBuffer))
    return false;
  // Every wait of the blocking handshake and of later reads and writes is bounded.
  const timeval limit{static_cast<time_t>(kDefaultWait.count() / 1000), 0};
  ::setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(Socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // Built in a local pointer and moved into Tls only after the handshake succeeds, so a failure
  // leaves Tls empty and the session is freed when tls goes out of scope.
  auto tls = std::make_unique<TTls>();
  tls->Context = SSL_CTX_new(TLS_client_method());
  if (tls->Context == nullptr ||
      SSL_CTX_load_verify_locations(tls->Context, caFile.c_str(), nullptr) != 1) {
    TlsFailure = "cannot load " + caFile;
    Close();
    return false;
  }
  SSL_CTX_set_verify(tls->Context, SSL_VERIFY_PEER, nullptr);
  tls->Ssl = SSL_new(tls->Context);
  SSL_set_fd(tls->Ssl, Socket);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls->Ssl), "127.0.0.1");
  // Empties the error queue so only errors from this handshake remain.
  ERR_clear_error();
  if (SSL_connect(tls->Ssl) != 1) {
    const long verify = SSL_get_verify_result(tls->Ssl);
    // A failed certificate check is reported by its reason; any other failure is reported as a
    // handshake failure.
    TlsFailure = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "handshake failed";
    ERR_clear_error();
    Close();
    return false;
  }
  Tls = std::move(tls);
  return true;
}

long TTestClient::ReceiveSome(std::uint8_t* bytes, std::size_t size) {
  if (!Tls)
    return ::recv(Socket, bytes, size, 0);
  ERR_clear_error();
  // SSL_read takes an int, so the size is capped at 1 GiB.
  const int count =
      SSL_read(Tls->Ssl, bytes, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
  if (count > 0)
    return count;
  const int error = SSL_get_error(Tls->Ssl, count);
  ERR_clear_error();
  if (error == SSL_ERROR_ZERO_RETURN)
    return 0;
  // Mapped to EAGAIN, so ReadSome retries and checks its deadline again instead of treating the
  // connection as ended.
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    errno = EAGAIN;
    return -1;
  }
  return 0;  // a reset, or the end without close_notify
}

void TTestClient::Close() {
  // The TLS session is freed before its socket is closed.
  Tls.reset();
  if (Socket >= 0)
    ::close(Socket);
  Socket = -1;
  Pending.clear();
}

bool TTestClient::SendBytes(const void* bytes, std::size_t count) {
  const auto* data = static_cast<const std::uint8_t*>(bytes);
  while (count > 0) {
    // Both branches are capped or flagged per call: SSL_write takes an int, and MSG_NOSIGNAL stops
    // a send to a closed peer from raising SIGPIPE.
    const ssize_t sent =
        Tls ? SSL_write(Tls->Ssl, data, static_cast<int>(std::min<std::size_t>(count, 1 << 30)))
            : ::send(Socket, data, count, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent <= 0)
      return false;
    data += sent;
    // A short write moves past the bytes already sent and writes the rest.
    count -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool TTestClient::SendMessage(TMessageObject& message) {
  message.Serialize();
  return SendBytes(message.FrameData(), message.FrameSize());
}

int TTestClient::ReadSome(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A remainder of exactly 0 ms still polls once without waiting.
    if (left.count() < 0)
      return -1;
    pollfd entry{Socket, POLLIN, 0};
    // Plain text the session has decrypted already is not seen by poll.
    const int ready =
        Tls && SSL_pending(Tls->Ssl) > 0 ? 1 : ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready == 0)
      return -1;
    // A failed poll counts as a closed connection, not as a timeout.
    if (ready < 0)
      return 0;
    std::uint8_t chunk[64 * 1024];
    const long count = ReceiveSome(chunk, sizeof chunk);
    // An interrupted or would-block read loops back to recompute the time left.
    if (count < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (count <= 0)
      return 0;  // end of stream, or reset
    Pending.insert(Pending.end(), chunk, chunk + count);
    return 1;
  }
}

std::optional<std::uint8_t> TTestClient::ResultOf(std::uint8_t msgType, const std::string& fromCode,
                                                  const std::string& toCode,
                                                  const std::string& content) {
  const std::unique_ptr<TMessageObject> reply = Request(msgType, fromCode, toCode, content);
  if (!reply)
    return std::nullopt;
  return reply->ResultCode;
}

std::string TTestClient::FrameBeforeMarker() {
  const std::string marker = "marker";
  const std::unique_ptr<TMessageObject> next = Request(mtUserInfo, "", marker, "");
  if (!next)
    return "no reply to the marker request";
  if (next->MsgType == mtUserInfo && next->ToCode == marker)
    return "";
  return "a frame of type " + std::to_string(next->MsgType) + " from \"" + next->FromCode +
         "\" to \"" + next->ToCode + "\": \"" + next->Content + "\"";
}

std::unique_ptr<TMessageObject> TTestClient::ReadMessage(std::chrono::milliseconds wait) {
  if (Socket < 0)
    return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (Pending.size() >= TMessageObject::kLengthFieldSize) {
      // The length field counts only what follows it: a field of kLengthFieldSize bytes that reads
      // 10 makes a frame of kLengthFieldSize + 10 bytes. A negative length is treated as 0, so the
      // frame is the length field alone.
      const std::int32_t frameLength = TMessageObject::ReadFrameLength(Pending.data());
      const std::size_t frameSize =
          TMessageObject::kLengthFieldSize + static_cast<std::size_t>(std::max(frameLength, 0));
      if (Pending.size() >= frameSize) {
        auto message = std::make_unique<TMessageObject>();
        message->LoadFromBuffer(Pending.data(), frameSize);
        // Only this frame is removed; bytes of the next frame stay in Pending.
        Pending.erase(Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(frameSize));
        return message;
      }
    }
    // Waits for more bytes only when Pending does not yet hold a whole frame.
    if (ReadSome(deadline) != 1)
      return nullptr;
  }
}

bool TTestClient::ExpectClosed(std::chrono::milliseconds wait) {
  // A connection that is already closed counts as closed.
  if (Socket < 0)
    return true;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const int result = ReadSome(deadline);
    if (result == 0)
      return true;
    if (result < 0)
      return false;
    // Data still arriving is discarded, so only the end of the stream or the deadline ends the
    // loop.
    Pending.clear();
  }
}

std::uint16_t TTestClient::LocalPort() const {
  return ::LocalPort(Socket);
}

std::vector<std::uint8_t> MakeFrame(std::uint8_t msgType, const std::string& fromCode,
                                    const std::string& toCode, const std::string& content) {
  TMessageObject message;
  message.MsgType = msgType;
  message.FromCode = fromCode;
  message.ToCode = toCode;
  message.Content = content;
  message.Serialize();
  // Serialize fills FrameBuffer with the length field and fields, which is returned as the frame
  // to send.
  return message.FrameBuffer;
}

std::unique_ptr<TMessageObject> TTestClient::Request(std::uint8_t msgType,
                                                     const std::string& fromCode,
                                                     const std::string& toCode,
                                                     const std::string& content) {
  if (!SendBytes(MakeFrame(msgType, fromCode, toCode, content)))
    return nullptr;
  // Reads with kDefaultWait; the frame returned is whatever the server sends next, not necessarily
  // the reply.
  return ReadMessage();
}

#include "TWebSocketTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <random>

#include "WebSocketClientFrame.h"

namespace {

// Compares byte by byte after tolower, so header names match whatever their case; different
// lengths never match.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string RandomKey() {
  static constexpr char kBase64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::random_device random;
  std::string key;
  // 21 characters of 6 bits each give 126 random bits.
  for (int i = 0; i < 21; ++i)
    key.push_back(kBase64[random() % 64]);
  // Only indexes 0, 16, 32 or 48 are picked, so this character adds 2 random bits and leaves its
  // low 4 bits zero: 126 + 2 = 128 bits, the 16 bytes that 22 base64 characters and "==" encode.
  key.push_back(kBase64[(random() % 4) * 16]);  // 16 bytes: the last character's low bits 0
  return key + "==";
}

}  // namespace

std::uint16_t TWebSocketTestClient::TFrame::CloseCode() const {
  // Only a close frame (opcode 8) with at least two payload bytes carries a code; otherwise 0.
  if (Opcode != 8 || Payload.size() < 2)
    return 0;
  // Big-endian: payload bytes 0x03 0xE8 give 1000.
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(Payload[0]) << 8) |
                                    static_cast<std::uint8_t>(Payload[1]));
}

std::string TWebSocketTestClient::TAnswer::Field(std::string_view name) const {
  std::string_view rest = Head;
  // Head ends with CRLF, so its last header line is found too; the status line has no name before
  // a colon that matches.
  for (std::size_t end; (end = rest.find("\r\n")) != std::string_view::npos;
       rest.remove_prefix(end + 2)) {
    const std::string_view line = rest.substr(0, end);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && SameIgnoringCase(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      // Spaces after the colon are dropped; an absent field gives an empty string.
      while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
      return std::string(value);
    }
  }
  return {};
}

TWebSocketTestClient::~TWebSocketTestClient() {
  Close();
}

bool TWebSocketTestClient::Connect(std::uint16_t port, int receiveBuffer) {
  Close();
  Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Socket < 0)
    return false;
  // Set before connect, so the smaller buffer holds from the start of the connection.
  if (receiveBuffer > 0)
    ::setsockopt(Socket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(Socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Close();
    return false;
  }
  return true;
}

bool TWebSocketTestClient::ConnectTls(std::uint16_t port, const std::string& caFile) {
  if (!Connect(port))
    return false;
  TlsContext = SSL_CTX_new(TLS_client_method());
  if (TlsContext == nullptr ||
      SSL_CTX_load_verify_locations(TlsContext, caFile.c_str(), nullptr) != 1)
    return false;
  SSL_CTX_set_verify(TlsContext, SSL_VERIFY_PEER, nullptr);
  Tls = SSL_new(TlsContext);
  SSL_set_fd(Tls, Socket);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(Tls), "127.0.0.1");
  // Set before the handshake, so SSL_connect and later reads wait at most 5 s for each receive.
  const timeval limit{5, 0};
  ::setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const bool connected = SSL_connect(Tls) == 1;
  ERR_clear_error();
  return connected;
}

long TWebSocketTestClient::Receive(char* buffer, std::size_t size) {
  if (Tls == nullptr)
    return ::recv(Socket, buffer, size, 0);
  // TLS may hold decrypted bytes poll cannot see; SO_RCVTIMEO bounds the wait instead.
  const int count = SSL_read(Tls, buffer, static_cast<int>(size));
  ERR_clear_error();
  // Every TLS failure, including a timeout, is reported as 0, the same as the end of the stream.
  return count > 0 ? count : 0;
}

long TWebSocketTestClient::Transmit(const char* bytes, std::size_t size) {
  if (Tls == nullptr)
    return ::send(Socket, bytes, size, MSG_NOSIGNAL);
  const int count = SSL_write(Tls, bytes, static_cast<int>(size));
  ERR_clear_error();
  // Any TLS write failure becomes -1, so SendBytes stops.
  return count > 0 ? count : -1;
}

void TWebSocketTestClient::Close() {
  // The session is freed before the context it was made from and before its socket is closed.
  if (Tls != nullptr)
    SSL_free(Tls);
  Tls = nullptr;
  if (TlsContext != nullptr)
    SSL_CTX_free(TlsContext);
  TlsContext = nullptr;
  if (Socket >= 0)
    ::close(Socket);
  Socket = -1;
  Pending.clear();
}

bool TWebSocketTestClient::SendBytes(std::string_view bytes) {
  while (!bytes.empty()) {
    const long sent = Transmit(bytes.data(), bytes.size());
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent <= 0)
      return false;
    // A short write moves past what was sent and writes the rest.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool TWebSocketTestClient::ReadMore(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || Socket < 0)
      return false;
    // Polls only when the TLS session holds no decrypted bytes, since poll sees only the socket.
    if (Tls == nullptr || SSL_pending(Tls) == 0) {
      pollfd waiting{Socket, POLLIN, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready <= 0)
        return false;
    }
    char buffer[65536];
    const long count = Receive(buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    // End of stream, a read error or a TLS failure all end the wait with false.
    if (count <= 0)
      return false;
    Pending.append(buffer, static_cast<std::size_t>(count));
    return true;
  }
}

TWebSocketTestClient::TAnswer TWebSocketTestClient::Request(std::string_view request,
                                                            bool untilEnd) {
  TAnswer answer;
  if (!SendBytes(request))
    return answer;
  const auto deadline = std::chrono::steady_clock::now() + kDefaultWait;
  std::size_t end;
  while ((end = Pending.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(deadline))
      return answer;
  }
  // Head keeps the last header's CRLF (end + 2), which Field needs; the blank line (end + 4) is
  // removed from Pending with it.
  answer.Head = Pending.substr(0, end + 2);
  Pending.erase(0, end + 4);
  // "HTTP/1.1 200 OK" has "200" at offsets 9 to 11; the head must be longer than 12 characters to
  // hold all three digits.
  if (answer.Head.size() > 12 && answer.Head.starts_with("HTTP/1.1 "))
    answer.Status = std::stoi(answer.Head.substr(9, 3));
  if (untilEnd) {
    // Reads until the server closes or the deadline passes; everything after the head becomes the
    // body.
    while (ReadMore(deadline)) {
    }
    answer.Body = std::move(Pending);
    Pending.clear();
  }
  return answer;
}

TWebSocketTestClient::TAnswer TWebSocketTestClient::Get(std::string_view path) {
  return Request("GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

TWebSocketTestClient::TAnswer TWebSocketTestClient::Upgrade(std::uint16_t port,
                                                            std::string_view origin,
                                                            std::string* key) {
  const std::string made = RandomKey();
  if (key != nullptr)
    *key = made;
  std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                        "Sec-WebSocket-Key: " +
                        made + "\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.empty())
    request += "Origin: " + std::string(origin) + "\r\n";
  request += "\r\n";
  // untilEnd is false, so bytes after the 101 response stay in Pending for ReadFrame.
  return Request(request, false);
}

bool TWebSocketTestClient::SendFrame(std::uint8_t opcode, std::string_view payload, bool fin,
                                     bool masked, std::uint8_t reserved) {
  return SendBytes(WebSocketClientFrame(opcode, payload, fin, masked, reserved));
}

std::optional<TWebSocketTestClient::TFrame> TWebSocketTestClient::ReadFrame(
    std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (Pending.size() >= 2) {
      // The low 7 bits of the second byte give the payload length: 5 means 5 bytes after a 2-byte
      // header, 126 means the next 2 bytes hold it (header 4), and 127 means the next 8 bytes hold
      // it (header 10).
      std::uint64_t length = static_cast<std::uint8_t>(Pending[1]) & 0x7F;
      std::size_t header = 2;
      if (length == 126 && Pending.size() >= 4) {
        length = (std::uint64_t{static_cast<std::uint8_t>(Pending[2])} << 8) |
                 static_cast<std::uint8_t>(Pending[3]);
        header = 4;
      } else if (length == 127 && Pending.size() >= 10) {
        length = 0;
        for (std::size_t i = 2; i < 10; ++i)
          length = (length << 8) | static_cast<std::uint8_t>(Pending[i]);
        header = 10;
      } else if (length >= 126) {
        header = 0;  // the length is not whole yet
      }
      // A frame is taken only when its header and whole payload are in Pending; otherwise more is
      // read and the header is parsed again.
      if (header != 0 && Pending.size() >= header + length) {
        TFrame frame;
        // The low 4 bits of the first byte are the opcode; the FIN and reserved bits are ignored.
        frame.Opcode = static_cast<std::uint8_t>(Pending[0]) & 0x0F;
        frame.Payload = Pending.substr(header, static_cast<std::size_t>(length));
        Pending.erase(0, header + static_cast<std::size_t>(length));
        return frame;
      }
    }
    if (!ReadMore(deadline))
      return std::nullopt;
  }
}

std::optional<std::string> TWebSocketTestClient::ReadText(std::chrono::milliseconds wait) {
  std::optional<TFrame> frame = ReadFrame(wait);
  // Any frame other than text (opcode 1) gives no result, and that frame is consumed.
  if (!frame || frame->Opcode != 1)
    return std::nullopt;
  return std::move(frame->Payload);
}

bool TWebSocketTestClient::ExpectClosed(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline || Socket < 0)
      return false;
    pollfd waiting{Socket, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Waits at least 1 ms, so a remainder below 1 ms does not poll with no wait; a timeout loops
    // back to the deadline check.
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::max<long>(left.count(), 1)));
    if (ready <= 0)
      continue;
    char buffer[65536];
    const long count = Receive(buffer, sizeof buffer);
    // Received data is discarded; only the end of the stream or a hard error counts as closed, and
    // over TLS any read failure counts as closed.
    if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN))
      return true;
  }
}

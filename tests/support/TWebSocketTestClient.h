#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A blocking web client for tests, on 127.0.0.1:port: raw HTTP requests, the WebSocket
// upgrade, and frames written bit by bit (so a test can send what a browser never would).
// Every wait has a deadline, so a test that goes wrong fails instead of hanging. One thread
// at a time.
class TWebSocketTestClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultWait{5000};

  struct TFrame {
    std::uint8_t Opcode = 0;  // 1 text, 8 close, 9 ping, 10 pong
    std::string Payload;
    // For a close frame: its code (0 when it gave none).
    std::uint16_t CloseCode() const;
  };
  // What the server answered to an HTTP request: its status line's code, the head, and for
  // an answer ending the connection, everything after the head.
  struct TAnswer {
    int Status = 0;
    std::string Head;
    std::string Body;
    // The value of a header field (any letter case); empty when absent.
    std::string Field(std::string_view name) const;
  };

  TWebSocketTestClient() = default;
  ~TWebSocketTestClient();
  TWebSocketTestClient(const TWebSocketTestClient&) = delete;
  TWebSocketTestClient& operator=(const TWebSocketTestClient&) = delete;

  // receiveBuffer > 0 sets SO_RCVBUF before connecting (a small window makes the server's
  // sends block sooner).
  bool Connect(std::uint16_t port, int receiveBuffer = 0);
  // Connects and finishes a TLS handshake that verifies the server against caFile and the
  // name 127.0.0.1; everything after goes inside TLS.
  bool ConnectTls(std::uint16_t port, const std::string& caFile);
  void Close();
  int Descriptor() const { return Socket; }

  bool SendBytes(std::string_view bytes);
  // Sends request and reads the answer's head; with untilEnd, everything up to the end of the
  // connection as its body. Status 0 when no head came.
  TAnswer Request(std::string_view request, bool untilEnd = true);
  // GET path; the answer and the body up to the end.
  TAnswer Get(std::string_view path);
  // The upgrade of /ws with a fresh key; origin sent unless empty. The answer (101 when it
  // worked; its Sec-WebSocket-Accept is checked by the caller against key).
  TAnswer Upgrade(std::uint16_t port, std::string_view origin = {}, std::string* key = nullptr);

  // One masked frame (unless masked is false), with fin and the reserved bits as given.
  bool SendFrame(std::uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true,
                 std::uint8_t reserved = 0);
  bool SendText(std::string_view json) { return SendFrame(1, json); }
  // The next frame the server sends; empty when the connection ends or the deadline passes.
  std::optional<TFrame> ReadFrame(std::chrono::milliseconds wait = kDefaultWait);
  // The next text message, skipping nothing; empty when something else came (or nothing).
  std::optional<std::string> ReadText(std::chrono::milliseconds wait = kDefaultWait);
  // Reads until the end of the connection; true when it ended before the deadline.
  bool ExpectClosed(std::chrono::milliseconds wait = kDefaultWait);

 private:
  // Reads more into Pending; false at the end or the deadline.
  bool ReadMore(std::chrono::steady_clock::time_point deadline);

  // Bytes in or out: through TLS once ConnectTls has made it.
  long Receive(char* buffer, std::size_t size);
  long Transmit(const char* bytes, std::size_t size);

  int Socket = -1;
  std::string Pending;
  struct ssl_ctx_st* TlsContext = nullptr;
  struct ssl_st* Tls = nullptr;
};

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TMessageObject.h"

// A blocking TCP client for tests: talks TMessageObject frames to 127.0.0.1:port. Every wait
// has a deadline, so a test that goes wrong fails instead of hanging. One thread at a time.
//
// ConnectTls speaks TLS instead, trusting only the certificate in caFile.
class TTestClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultWait{5000};

  TTestClient();
  // Connects at once; check IsConnected().
  explicit TTestClient(std::uint16_t port);
  ~TTestClient();
  TTestClient(TTestClient&& other) noexcept;
  TTestClient& operator=(TTestClient&& other) noexcept;
  TTestClient(const TTestClient&) = delete;
  TTestClient& operator=(const TTestClient&) = delete;

  // Connects to 127.0.0.1:port. receiveBuffer > 0 sets SO_RCVBUF before connecting (a small
  // window makes a server's sends block sooner).
  bool Connect(std::uint16_t port, int receiveBuffer = 0);
  // Connects to 127.0.0.1:port and finishes a TLS handshake that verifies the server's
  // certificate against caFile and the name 127.0.0.1. False (and TlsError says why) when the
  // handshake fails.
  bool ConnectTls(std::uint16_t port, const std::string& caFile, int receiveBuffer = 0);
  const std::string& TlsError() const { return TlsFailure; }
  bool IsConnected() const { return Socket >= 0; }
  void Close();

  // Writes all bytes; false on an error (the server closed, for instance).
  bool SendBytes(const void* bytes, std::size_t count);
  bool SendBytes(const std::vector<std::uint8_t>& bytes) {
    return SendBytes(bytes.data(), bytes.size());
  }
  // Serialises the message and writes its frame.
  bool SendMessage(TMessageObject& message);

  // Sends a frame with these fields and reads the next frame (the reply, usually).
  std::unique_ptr<TMessageObject> Request(std::uint8_t msgType, const std::string& fromCode,
                                          const std::string& toCode,
                                          const std::string& content = "");
  // The ResultCode of the reply to such a request; empty when no reply came, so that a
  // missing reply fails one check instead of ending the whole test program.
  std::optional<std::uint8_t> ResultOf(std::uint8_t msgType, const std::string& fromCode,
                                       const std::string& toCode, const std::string& content = "");

  // Proof that the server has sent this connection nothing it has not read yet: sends a
  // look-up (the user info of no code) and reads the next frame, which must be its reply. The
  // server handles one connection's frames in order, so whatever an earlier frame of this
  // connection made it send comes first, however late. Empty when the reply came next;
  // otherwise what came instead (or that nothing did).
  std::string FrameBeforeMarker();

  // The next whole frame the server sends, parsed; null when the connection ends or the
  // deadline passes first.
  std::unique_ptr<TMessageObject> ReadMessage(std::chrono::milliseconds wait = kDefaultWait);
  // Reads and discards until the server closes the connection. True when it did (end of
  // stream or reset) before the deadline.
  bool ExpectClosed(std::chrono::milliseconds wait = kDefaultWait);

  // The client's own port, as the server sees it as RemotePort.
  std::uint16_t LocalPort() const;
  int Descriptor() const { return Socket; }

 private:
  // Reads what is available into Pending, waiting up to the deadline. 1 = got bytes,
  // 0 = closed by the server, -1 = deadline passed.
  int ReadSome(std::chrono::steady_clock::time_point deadline);

  // Takes up to size bytes: -1 with errno as recv(2), 0 at the end.
  long ReceiveSome(std::uint8_t* bytes, std::size_t size);

  struct TTls;
  int Socket = -1;
  std::vector<std::uint8_t> Pending;
  std::unique_ptr<TTls> Tls;
  std::string TlsFailure;
};

// A frame with the given fields, ready to send.
std::vector<std::uint8_t> MakeFrame(std::uint8_t msgType, const std::string& fromCode,
                                    const std::string& toCode, const std::string& content);

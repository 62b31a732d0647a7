#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "TLoadProtocol.h"

// Our server's web port: the same requests as TQelProtocol, as the web client sends them
// (JSON text messages over a WebSocket on /ws). Each new connection begins with the HTTP
// upgrade, and the first messages follow it at once, without waiting for the 101. Client
// frames carry a zero mask (masked as the protocol wants, at no cost to the generator).
// Presence notices are counted on their JSON text, without parsing it; other messages are
// parsed. The state of a connection is kept per client (by its address: the generator's
// registrars and users share indexes) and started over when the client's connection is a new
// one.
class TWsProtocol : public TLoadProtocol {
 public:
  // A message longer than this ends the connection.
  static constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;

  const char* Name() const override { return "ws"; }
  bool PushesPresence() const override { return true; }
  void AppendRegister(TLoadClient& client, std::string_view code) override;
  void AppendLogin(TLoadClient& client) override;
  void AppendPresenceRequest(TLoadClient&) override {}
  void AppendChat(TLoadClient& client, std::string_view toCode, std::string_view content) override;
  bool Consume(TLoadClient& client, TLoadEvents& events) override;

  // Appends one masked text frame holding json to out.
  static void AppendText(std::string& out, std::string_view json);
  // How many online codes a presence notice's JSON text lists (each is followed by CR LF,
  // written as the escapes \r\n).
  static std::size_t CountOnlineCodes(std::string_view json);

 private:
  struct TSession {
    bool Started = false;  // the upgrade of the connection below was sent
    int Fd = -1;
    std::uint32_t Attempt = 0;
    bool AwaitingHead = false;  // the 101 has not come yet
  };

  // Begins the connection with the upgrade when it is a new one.
  void Open(TLoadClient& client);
  void Send(TLoadClient& client, std::string_view json);
  bool HandleMessage(TLoadClient& client, std::string_view json, TLoadEvents& events);

  std::unordered_map<const TLoadClient*, TSession> Sessions_;
  std::string Json_;   // the message being built, reused
  std::string Frame_;  // its frame, reused
};

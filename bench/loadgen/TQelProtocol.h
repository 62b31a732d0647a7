#pragma once

#include "TLoadProtocol.h"
#include "TMessageObject.h"

// Our frames, built and cut with TMessageObject.
class TQelProtocol : public TLoadProtocol {
 public:
  // Frames longer than this end the connection, as they do on the server.
  static constexpr std::int32_t kMaxFrameLength = 64 * 1024 * 1024;

  const char* Name() const override { return "qel"; }
  bool PushesPresence() const override { return true; }
  void AppendRegister(TLoadClient& client, std::string_view code) override;
  void AppendLogin(TLoadClient& client) override;
  void AppendPresenceRequest(TLoadClient&) override {}
  void AppendChat(TLoadClient& client, std::string_view toCode, std::string_view content) override;
  bool Consume(TLoadClient& client, TLoadEvents& events) override;

 private:
  void Append(TLoadClient& client);

  // Reused for every frame so that the loop allocates nothing per message. Two of them, so
  // that an event handler may append a request while a received message is being reported.
  TMessageObject Received_;
  TMessageObject Outgoing_;
};

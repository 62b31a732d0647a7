#pragma once

#include <string>

#include "TLoadProtocol.h"

// The same workloads over IRC (NICK/USER, JOIN, PRIVMSG), to drive an IRC server as a peer.
// A user code c becomes the nick "u" + c; presence is the membership of one channel.
class TIrcProtocol : public TLoadProtocol {
 public:
  // A line longer than this without its end breaks the protocol.
  static constexpr std::size_t kMaxLine = 64 * 1024;

  const char* Name() const override { return "irc"; }
  bool PushesPresence() const override { return false; }
  void AppendRegister(TLoadClient& client, std::string_view code) override;
  void AppendLogin(TLoadClient& client) override;
  void AppendPresenceRequest(TLoadClient& client) override;
  void AppendChat(TLoadClient& client, std::string_view toCode, std::string_view content) override;
  bool Consume(TLoadClient& client, TLoadEvents& events) override;

 private:
  // Handles one line without its CR LF; lineBytes counts them too.
  bool HandleLine(TLoadClient& client, std::string_view line, std::size_t lineBytes,
                  TLoadEvents& events);
};

#pragma once

#include <cstddef>
#include <string_view>

class TLoadClient;

// What a protocol reports while it cuts a client's received bytes into messages.
class TLoadEvents {
 public:
  virtual ~TLoadEvents() = default;
  // A registration reply; ok when the account was created or existed already.
  virtual void OnRegistered(TLoadClient& client, bool ok) = 0;
  virtual void OnLoggedIn(TLoadClient& client, bool ok) = 0;
  // client.OnlineCount has been updated; bytes is what carried the information.
  virtual void OnPresence(TLoadClient& client, std::size_t bytes) = 0;
  // A chat message delivered to client; fromCode is the sender's user code as stamped.
  virtual void OnChat(TLoadClient& client, std::string_view fromCode, std::string_view content) = 0;
};

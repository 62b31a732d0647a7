#pragma once

#include <string_view>

class TLoadClient;
class TLoadEvents;

// How the generator's one client code talks to a server: requests are appended to the
// client's Out buffer, replies are cut from its In buffer.
class TLoadProtocol {
 public:
  virtual ~TLoadProtocol() = default;
  virtual const char* Name() const = 0;
  // Whether the server tells a client the online users without being asked (our presence).
  virtual bool PushesPresence() const = 0;
  virtual void AppendRegister(TLoadClient& client, std::string_view code) = 0;
  virtual void AppendLogin(TLoadClient& client) = 0;
  // Asks for presence where the server does not push it (IRC: join the one channel).
  virtual void AppendPresenceRequest(TLoadClient& client) = 0;
  virtual void AppendChat(TLoadClient& client, std::string_view toCode,
                          std::string_view content) = 0;
  // Consumes every complete message in client.In. False on bytes that break the protocol;
  // the generator then closes the connection.
  virtual bool Consume(TLoadClient& client, TLoadEvents& events) = 0;
};

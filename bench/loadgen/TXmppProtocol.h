#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "TLoadProtocol.h"
#include "TXmppStanzaScanner.h"

// The same workloads over XMPP, to drive a chat server of that kind as a peer: a client
// stream on plain TCP, SASL PLAIN, resource binding, the session where the server offers
// one, initial presence, and chats as <message type='chat'> whose body is the generator's
// payload. A user code c is the account c@Domain with password c; the accounts must exist
// (the server's own tools create them before the run).
//
// Login is a short conversation rather than one request, so the protocol keeps a state per
// client (by TLoadClient::Index), started over by AppendLogin. Presence is pushed: once a
// client's initial presence is out, the server sends it its contacts' presence, and
// OnlineCount is the client itself plus every other user whose latest presence says
// available (counted once each, however often the server repeats it).
class TXmppProtocol : public TLoadProtocol {
 public:
  explicit TXmppProtocol(std::string domain);

  const char* Name() const override { return "xmpp"; }
  bool PushesPresence() const override { return true; }
  void AppendRegister(TLoadClient&, std::string_view) override {}
  void AppendLogin(TLoadClient& client) override;
  void AppendPresenceRequest(TLoadClient&) override {}
  void AppendChat(TLoadClient& client, std::string_view toCode, std::string_view content) override;
  bool Consume(TLoadClient& client, TLoadEvents& events) override;

  // The value of attribute name in the start tag that opens element, raw (JIDs, ids and types
  // of ours carry no entities); empty when it is not there.
  static std::string_view Attribute(std::string_view element, std::string_view name);
  // The text of element's first <body> child, raw (entities left as they are).
  static std::string_view BodyText(std::string_view element);

 private:
  enum class TStage : std::uint8_t {
    AwaitFeatures,      // stream opened, waiting for the mechanisms
    Authenticating,     // <auth> sent
    AwaitBindFeatures,  // stream restarted after SASL
    Binding,            // bind request sent
    StartingSession,    // session request sent
    Ready,              // initial presence sent
  };

  struct TSession {
    TXmppStanzaScanner Scanner;
    TStage Stage = TStage::AwaitFeatures;
    bool SessionOffered = false;
    // Other users whose latest presence is available, by code less the code base.
    std::vector<bool> Online;
    std::size_t OnlineOthers = 0;
  };

  TSession& SessionOf(const TLoadClient& client);
  void AppendStreamOpen(TLoadClient& client) const;
  // Acts on one first-level element; false when the stream cannot go on.
  bool HandleElement(TLoadClient& client, TSession& session, std::string_view element,
                     TLoadEvents& events);
  void HandlePresence(TLoadClient& client, TSession& session, std::string_view element,
                      TLoadEvents& events);
  void HandleIq(TLoadClient& client, TSession& session, std::string_view element,
                TLoadEvents& events);
  void BecomeReady(TLoadClient& client, TSession& session, TLoadEvents& events);
  // The user code of a JID "code@domain/resource"; empty for the server's own address.
  static std::string_view CodeOf(std::string_view jid);

  const std::string Domain_;
  std::vector<TSession> Sessions_;
  // The body with its entities decoded, when it has any; reused.
  std::string Decoded_;
  // The server offers no way in over plain TCP that we speak: said once on stderr.
  bool ToldNoPlain_ = false;
};

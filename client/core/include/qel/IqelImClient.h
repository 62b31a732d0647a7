#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "IqelPropertyMap.h"
#include "IqelTikoGroupItem.h"
#include "MessageTypes.h"
#include "TqelMessageFont.h"

// The client end of the protocol, over one TCP connection to the server. Every method, and
// every handler it calls, runs in the UI thread (the thread of the QCoreApplication).
class IqelImClient {
 public:
  // Results of Login: the server's reply, NoReply when there was no connection or no reply
  // within kReplyTimeoutMs, and Failed for any reply outside the enum (also a Login entered
  // during a wait).
  using TLoginResult = ::TLoginResult;
  // Results of RegisterUser.
  enum TRegisterResult : std::uint8_t {
    rrTimeout = 0,
    rrUnknown = 1,  // the server failed, a field is unusable, or a wait was under way
    rrCodeTaken = 2,
    rrRegistered = 3,
  };
  // Results of ChangePassword and UpdateProfile.
  enum TAccountResult : std::uint8_t {
    arNoReply = 0,  // not online, or no reply within kReplyTimeoutMs (a server without types 8, 9)
    arFailed = 1,   // the server failed (255, or any reply outside this list), a value is
                    // unusable, or a wait was under way
    arWrongPassword = 2,
    arNotLoggedIn = 3,  // the server does not take this connection for the logged-in code
    arDone = 4,
  };
  // Values of GetStatus.
  enum TStatus : std::uint8_t { csOffline = 0, csOnline = 2 };

  // Login and RegisterUser wait at most this long for connection and reply together.
  static constexpr int kReplyTimeoutMs = 10000;

  virtual ~IqelImClient() = default;

  // Where Login and RegisterUser connect to (host name or address). Connects nothing.
  virtual void SetServer(const QString& host, int port) = 0;
  // Whether Login and RegisterUser speak TLS (off until set). caFile: a PEM certificate to
  // trust besides the system's (a self-signed server's own certificate); empty for none.
  // A server whose certificate does not verify is never talked to in clear text instead:
  // the call returns TLoginResult::NoReply / rrTimeout and GetConnectError says why.
  virtual void SetTls(bool useTls, const QString& caFile = QString()) = 0;
  // Why the last Login or RegisterUser could not set up TLS (a certificate that did not
  // verify, an unreadable CA file, a failed handshake); empty when it connected, and when
  // nobody answered (as without TLS).
  virtual QString GetConnectError() const = 0;

  // Connects, logs in and returns the outcome; waits for it (events keep being delivered
  // meanwhile). On TLoginResult::Accepted GetUserInfo holds "UserCode", "UserName", "UserFace" and
  // "GroupCode", the contact list is asked for, and the online list is at hand. While a Login
  // or RegisterUser waits, a further call returns TLoginResult::Failed / rrUnknown at once, sending
  // nothing. A Login while logged in under the same code returns Accepted at once; under
  // another code it logs out first.
  virtual TLoginResult Login(const QString& code, const QString& password) = 0;
  // Closes the connection; the status is csOffline afterwards.
  virtual void Logout() = 0;

  // True when the online list changed since GetUsersStatus last returned it.
  virtual bool HasUsersStatus() const = 0;
  // The online user codes in the server's order, each followed by CR LF; empty when offline.
  virtual QString GetUsersStatus() = 0;

  // Sends a chat message to code. Nothing is sent when offline. Emoticon tokens in the text
  // travel as they are; characters outside GBK become "?".
  virtual void SendText(const QString& code, const QString& text, const TqelMessageFont& font) = 0;

  // csOffline or csOnline.
  virtual std::uint8_t GetStatus() const = 0;

  // The profile of the logged-in user, and the fields RegisterUser reads.
  virtual std::shared_ptr<IqelPropertyMap> GetUserInfo() = 0;

  // Registers "UserCode" with "UserName", "UserPass", "UserFace" and "GroupCode" from
  // GetUserInfo; waits for the outcome like Login. Uses the open connection when logged in,
  // else a short connection of its own.
  virtual std::uint8_t RegisterUser() = 0;

  // While online: changes the logged-in user's password; waits for the outcome like Login.
  virtual TAccountResult ChangePassword(const QString& current, const QString& newPassword) = 0;
  // While online: the logged-in user's nickname and face (a file name of the faces folder).
  // Once done, GetUserInfo holds them, and every client online on the server is told.
  virtual TAccountResult UpdateProfile(const QString& name, const QString& face) = 0;

  // Not needed by the desktop client; for programs that have no contact list widget.
  // Called after a message was queued on item.
  virtual void SetOnNewMessage(std::function<void(std::shared_ptr<IqelTikoGroupItem>)> handler) = 0;
  // Called when the server could neither deliver nor keep a chat this client sent to code
  // (its disk or its store is full); text is the chat's. While logged in, the client also
  // tells the server it is alive every kHeartbeatSeconds, and acknowledges the kept chats
  // replayed at login once it has them all.
  virtual void SetOnChatNotKept(
      std::function<void(const QString& code, const QString& text)> handler) = 0;
  // Called when the server's operator disconnected this client (the server says so right
  // before it closes the connection); the client is offline then.
  virtual void SetOnKicked(std::function<void()> handler) = 0;
  // Called with the text of a notice the server's operator sent to every online user (a chat
  // from "*"), which is queued on no contact.
  virtual void SetOnSystemNotice(std::function<void(const QString& text)> handler) = 0;
  // Called with each chat after it was queued on item, from the event loop and before the
  // handler of SetOnNewMessage; the chat may have been taken off the queue meanwhile. For a
  // program that keeps a history or raises alerts for chats nobody has seen yet.
  virtual void SetOnMessageReceived(
      std::function<void(std::shared_ptr<IqelTikoGroupItem>, std::shared_ptr<IqelImMessage>)>
          handler) = 0;
  // Every contact and stranger known so far, in contact list order, strangers last.
  virtual std::vector<std::shared_ptr<IqelTikoGroupItem>> GetContacts() const = 0;
};

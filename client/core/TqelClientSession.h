#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "TMessageObject.h"
#include "TqelFrameCutter.h"
#include "qel/TqelMessageFont.h"

class TqelContactStore;
class TqelImMessage;
class TqelPropertyMap;
class TqelTikoGroupItem;

// What the client knows about one connection, without the socket: bytes from the server go
// in through Receive, frames to it come out through Sender, and the replies, chats, presence
// notices and contact lists update the state, the contact store and the profile map. Every
// frame is taken as hostile: nothing in it can make this read out of bounds, grow without a
// bound or name a file. UI thread only.
class TqelClientSession {
 public:
  // Look-ups of unknown online codes per connection, against a server that floods.
  static constexpr int kMaxLookUps = 1000;

  TqelClientSession(TqelContactStore& contacts, TqelPropertyMap& userInfo);

  // Where frames to the server go (serialised already).
  std::function<void(const TMessageObject&)> Sender;
  // Called after a chat was queued on item, with the chat.
  std::function<void(const std::shared_ptr<TqelTikoGroupItem>&,
                     const std::shared_ptr<TqelImMessage>&)>
      OnNewMessage;
  // Called when the reply to RequestLogin or RequestRegister came.
  std::function<void()> OnReply;
  // Called when the server could neither deliver nor keep a chat sent to code (type 11).
  std::function<void(const QString& code, const QString& text)> OnChatNotKept;
  // Called with the text of a chat from the server itself (FromCode "*"): the operator's
  // notice, queued on no contact.
  std::function<void(const QString& text)> OnSystemNotice;
  // Called when the server says the operator disconnects this client (type 13).
  std::function<void()> OnKicked;

  // A new connection: nothing received, nothing awaited, not logged in.
  void Open();
  // The connection ended: logged out, nobody online.
  void Close();
  // Bytes from the server. False when the stream is broken (a FrameLength out of bounds): the
  // connection has to be closed.
  bool Receive(const std::uint8_t* bytes, std::size_t count);

  void RequestLogin(const QString& code, const QString& password);
  // The registration request for "UserCode", "UserName", "UserPass", "UserFace" and
  // "GroupCode" of fields. False when the code is empty or a value holds a byte that would
  // break the packing (0x01, a line break).
  static bool MakeRegisterRequest(const TqelPropertyMap& fields, TMessageObject& request);
  void RequestRegister(TMessageObject& request);
  void SendChat(const QString& code, const QString& text, const TqelMessageFont& font);
  // Tells the server this client is alive (type 12); nothing when not logged in.
  void SendHeartbeat();
  // Types 8 and 9 for the logged-in code; the reply's ResultCode becomes ReplyResult. False
  // (nothing sent) when not logged in, or when a name or face holds a byte that would break
  // the packing (0x01, a line break).
  bool RequestChangePassword(const QString& current, const QString& newPassword);
  bool RequestUpdateProfile(const QString& name, const QString& face);

  // The ResultCode of the reply to the last request; empty until it came.
  std::optional<std::uint8_t> ReplyResult() const { return Result; }
  bool IsLoggedIn() const { return LoggedIn; }
  const QString& GetLoginCode() const { return LoginCode; }
  bool HasUsersStatus() const { return UsersStatusChanged; }
  // The online codes, each followed by CR LF; marks them as seen.
  QString TakeUsersStatus();

 private:
  enum class TAwaited { Nothing, Login, Register, ChangePassword, UpdateProfile };

  void Handle(const TMessageObject& message);
  void HandleLoginReply(const TMessageObject& message);
  void HandleChat(const TMessageObject& message);
  // The server's count of the kept chats that follow (type 10): once that many chats have been
  // taken, the server is told, and drops them.
  void HandleReplayAnnouncement(const TMessageObject& message);
  void HandleChatNotKept(const TMessageObject& message);
  void HandleContactList(const TMessageObject& message);
  void HandleUserInfo(const TMessageObject& message);
  // A reply to a request that carries nothing but its ResultCode (types 7 to 9).
  void HandleResult(TAwaited awaited, const TMessageObject& message);
  void SetOnline(const std::string& onlineText);
  // Asks for the profiles of online codes the contact store does not know, each once per
  // connection.
  void LookUpUnknownOnline();
  void Send(TMessageObject& message);
  // A request of the logged-in user: type, FromCode the login code.
  TMessageObject OwnRequest(std::uint8_t type) const;
  // Sends a request whose reply is awaited: ReplyResult is empty until it comes.
  void SendAwaited(TAwaited awaited, TMessageObject& message);

  TqelContactStore& Contacts;
  TqelPropertyMap& UserInfo;
  TqelFrameCutter Cutter;
  TAwaited Awaited = TAwaited::Nothing;
  std::optional<std::uint8_t> Result;
  bool LoggedIn = false;
  QString LoginCode;
  // The online codes, each followed by CR LF.
  QString UsersStatus;
  bool UsersStatusChanged = false;
  // One line on standard error per connection when chats are dropped at a bound.
  bool DropReported = false;
  // Of the replay announced last: chats still to come, and those taken.
  std::uint32_t ReplayLeft = 0;
  std::uint32_t ReplayTaken = 0;
  // The contact list came on this connection: codes outside it are worth a look-up.
  bool HaveContactList = false;
  // Codes looked up on this connection (upper case), at most kMaxLookUps.
  QSet<QString> LookedUp;
};

#pragma once

#include <cstdint>

// Values of TMessageObject::MsgType. Types 1 and 14-255 carry no meaning and are dropped, as
// is 13 from a client.
enum TMsgType : std::uint8_t {
  mtLogin = 0,
  mtChat = 2,
  mtOfflineChat = 3,
  mtPresence = 4,
  mtUserInfo = 5,
  mtContactList = 6,
  mtRegister = 7,
  mtChangePassword = 8,
  mtUpdateProfile = 9,
  // Kept chats replayed at login, for a client whose login announced kReplayAckField: the
  // server sends one first (Content = how many chats follow), the client answers with how many
  // of them it has taken (Content, decimal); only those leave the server's store.
  mtReplayAck = 10,
  // Server to the sender of a chat the server could neither deliver nor keep (a full disk, a
  // full store): ToCode, Content and SendTime are the chat's.
  mtChatNotKept = 11,
  // Client to server while logged in, every kHeartbeatSeconds; no reply. Once one came, a
  // connection silent for three of them is closed.
  mtHeartbeat = 12,
  // Server to a client the operator disconnects, right before its connection is closed; all
  // fields but MsgType empty. The client does not reconnect on its own.
  mtKicked = 13,
};

// FromCode of a chat (type 2) the operator sends to every online user: a client shows it as a
// notice of the system, not as a conversation.
inline constexpr char kSystemCode[] = "*";

// A login request whose Content holds this field (after a kFieldSeparator) acknowledges the
// kept chats it is sent with mtReplayAck.
inline constexpr char kReplayAckField[] = "ReplayAck=1";
inline constexpr int kHeartbeatSeconds = 30;

// Packed-text separators used inside ToCode and Content.
inline constexpr char kFieldSeparator = '\x01';
inline constexpr char kRowSeparator = '\x0A';
inline constexpr char kListSeparator = '\xFF';

// ResultCode of the server's replies, one family per request type; the values are the bytes
// on the wire. Each family has its own meaning for the same byte (0 is "no such user" for a
// login but "done" for user info), hence one type each.
enum class TLoginResult : std::uint8_t {
  NoSuchUser = 0,  // also an empty code, or a code or password with a NUL byte
  WrongPassword = 1,
  Accepted = 2,
  // Never sent: what the client core's Login returns when no reply came (no connection, or
  // none in time).
  NoReply = 253,
  OnlineAlready = 254,  // also: this connection is logged in already
  Failed = 255,
};

enum class TRegisterResult : std::uint8_t {
  CodeTaken = 0,
  Created = 2,
  Failed = 255,
};

enum class TUserInfoResult : std::uint8_t {
  Done = 0,
  Failed = 255,
};

enum class TContactListResult : std::uint8_t {
  Done = 2,
  Failed = 255,
};

enum class TChangePasswordResult : std::uint8_t {
  NotLoggedIn = 0,  // the connection is not logged in as FromCode
  WrongPassword = 1,
  Changed = 2,
  Failed = 255,  // also an empty new password, one above 64 bytes, or a NUL byte in either
};

enum class TUpdateProfileResult : std::uint8_t {
  NotLoggedIn = 0,
  Updated = 2,
  Failed = 255,  // also a name or face the rules refuse, or neither of them given
};

// The ResultCode byte of a result.
template <class TResult>
constexpr std::uint8_t WireByte(TResult result) {
  return static_cast<std::uint8_t>(result);
}

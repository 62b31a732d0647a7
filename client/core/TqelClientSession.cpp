/*
 * Turns the byte stream from a server into handled messages and builds the requests sent back.
 * Receive feeds bytes to Cutter, and each complete message goes through Handle, which dispatches
 * by MsgType and ignores most types until an accepted login reply sets LoggedIn. A request sets
 * Awaited and clears Result; only a reply of the awaited kind fills Result and calls OnReply.
 * Presence, contact-list and user-info messages update UsersStatus, the contact store and the
 * profile map, and once a contact list has come, online codes it lacks trigger user-info look-ups.
 * Open resets the per-connection state, and Close logs out and empties the online list.
 */
#include "TqelClientSession.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "MessageTypes.h"
#include "TGbkText.h"
#include "TqelContactStore.h"
#include "TqelImMessage.h"
#include "TqelPropertyMap.h"

namespace {

// Every separator cuts, so n separators give n + 1 parts, empty ones included: splitting "a,,b" on
// ',' gives "a", "", "b", and an empty text gives one empty part. The views point into text, so
// text must outlive the result.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Field i of a packed row, decoded; empty when the row is shorter.
QString Field(const std::vector<std::string_view>& fields, std::size_t i) {
  return i < fields.size() ? TGbkText::ToQString(fields[i]) : QString();
}

// Rows "code 0x01 name 0x01 face 0x01 group" joined by 0x0A; rows without a code are skipped.
std::vector<TqelContactStore::TUserRow> ParseUserRows(std::string_view text) {
  std::vector<TqelContactStore::TUserRow> rows;
  if (text.empty())
    return rows;
  for (std::string_view line : Split(text, kRowSeparator)) {
    const auto fields = Split(line, kFieldSeparator);
    // Fields missing at the end of a row come back empty from Field, so a row holding only a code
    // is still kept.
    TqelContactStore::TUserRow row{Field(fields, 0), Field(fields, 1), Field(fields, 2),
                                   Field(fields, 3)};
    if (!row.Code.isEmpty())
      rows.push_back(std::move(row));
  }
  return rows;
}

// Days since 1899-12-30 local time; the time of arrival when the value is no usable date.
QDateTime DaysToDateTime(double days) {
  constexpr double kFirstDay = -657434.0;  // 0100-01-01
  constexpr double kLastDay = 2958465.0;   // 9999-12-31
  // NaN, infinities and days outside the range fall back to the current time. The upper bound adds
  // one day and is exclusive, so any fraction of the last day is still accepted.
  if (!std::isfinite(days) || days < kFirstDay || days >= kLastDay + 1.0)
    return QDateTime::currentDateTime();
  // floor, not truncation, keeps negative days right: -0.25 gives whole -1 and fraction 0.75, that
  // is 18:00 on the day before the base date.
  const double whole = std::floor(days);
  long long ms = std::llround((days - whole) * 86400000.0);
  // A fraction just below 1 can round to 86400000 ms, which is no time of day; the clamp turns it
  // into 23:59:59.999.
  ms = std::min(ms, 86399999LL);
  const QDate date = QDate(1899, 12, 30).addDays(static_cast<qint64>(whole));
  return QDateTime(date, QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms)));
}

}  // namespace

TqelClientSession::TqelClientSession(TqelContactStore& contacts, TqelPropertyMap& userInfo)
    : Contacts(contacts), UserInfo(userInfo) {}

// LookedUp is emptied so each connection can look codes up again, and Result is cleared so
// ReplyResult is empty until a new reply comes.
void TqelClientSession::Open() {
  Cutter.Reset();
  Awaited = TAwaited::Nothing;
  Result.reset();
  LoggedIn = false;
  DropReported = false;
  ReplayLeft = 0;
  ReplayTaken = 0;
  HaveContactList = false;
  LookedUp.clear();
}

// Result and LookedUp are kept. Setting an empty online text empties UsersStatus and flags a
// change when it held codes, so the UI sees everybody go offline.
void TqelClientSession::Close() {
  Cutter.Reset();
  Awaited = TAwaited::Nothing;
  LoggedIn = false;
  ReplayLeft = 0;
  SetOnline(std::string());
}

bool TqelClientSession::Receive(const std::uint8_t* bytes, std::size_t count) {
  Cutter.Append(bytes, count);
  // Every message already complete in the buffer is handled before Receive returns, so one call
  // can run several handlers and callbacks.
  while (auto message = Cutter.Next())
    Handle(*message);
  return !Cutter.IsBroken();
}

void TqelClientSession::Send(TMessageObject& message) {
  // Sender gets the message already serialised. Without a Sender the message is built and then
  // dropped.
  message.Serialize();
  if (Sender)
    Sender(message);
}

void TqelClientSession::RequestLogin(const QString& code, const QString& password) {
  TMessageObject message;
  message.MsgType = mtLogin;
  message.FromCode = TGbkText::FromQStringLossy(code);
  // The password travels in ToCode.
  message.ToCode = TGbkText::FromQStringLossy(password);
  // Kept chats are then dropped by the server only once this client says it has them.
  message.Content = std::string(1, kFieldSeparator) + kReplayAckField;
  // LoginCode is kept before the reply comes because HandleLoginReply writes it into the profile
  // and requests the contact list with it.
  LoginCode = code;
  Awaited = TAwaited::Login;
  Result.reset();
  Send(message);
}

// Packs each of the five fields as separator, name, '=', value in a fixed order. On a value
// holding 0x01, CR or LF it returns false at once, with Content holding only the fields packed so
// far; an empty UserCode also gives false, after all fields are packed.
bool TqelClientSession::MakeRegisterRequest(const TqelPropertyMap& fields,
                                            TMessageObject& message) {
  static const char* const kNames[] = {"UserCode", "UserName", "UserPass", "UserFace", "GroupCode"};
  message.MsgType = mtRegister;
  message.Content.clear();
  for (const char* name : kNames) {
    const std::string value =
        TGbkText::FromQStringLossy(fields.GetValue(QString::fromLatin1(name)));
    if (value.find_first_of("\x01\r\n") != std::string::npos)
      return false;
    message.Content += kFieldSeparator;
    message.Content += name;
    message.Content += '=';
    message.Content += value;
  }
  message.FromCode = TGbkText::FromQStringLossy(fields.GetValue(QStringLiteral("UserCode")));
  return !message.FromCode.empty();
}

void TqelClientSession::RequestRegister(TMessageObject& request) {
  Awaited = TAwaited::Register;
  Result.reset();
  Send(request);
}

void TqelClientSession::SendChat(const QString& code, const QString& text,
                                 const TqelMessageFont& font) {
  TMessageObject message;
  message.MsgType = mtChat;
  message.FromCode = TGbkText::FromQStringLossy(LoginCode);
  message.ToCode = TGbkText::FromQStringLossy(code);
  message.Content = TGbkText::FromQStringLossy(text);
  // The font travels as its raw bytes in ExtraBlock, and HandleChat reads it back the same way, so
  // both ends rely on the same TqelMessageFont layout.
  std::memcpy(message.ExtraBlock.data(), &font, sizeof font);
  Send(message);
}

void TqelClientSession::SendHeartbeat() {
  if (!LoggedIn)
    return;
  TMessageObject message;
  message.MsgType = mtHeartbeat;
  Send(message);
}

QString TqelClientSession::TakeUsersStatus() {
  // HasUsersStatus stays false after this until SetOnline sees a list that differs.
  UsersStatusChanged = false;
  return UsersStatus;
}

void TqelClientSession::SetOnline(const std::string& onlineText) {
  QString normalized;
  // CR becomes LF and empty parts are skipped, so "A\r\nB\rC\n" gives "A\r\nB\r\nC\r\n". Because
  // the flag is set only on a change, a repeated identical list does not wake the UI.
  const QStringList codes = TGbkText::ToQString(onlineText)
                                .replace(QLatin1Char('\r'), QLatin1Char('\n'))
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  for (const QString& code : codes)
    normalized += code + QStringLiteral("\r\n");
  if (normalized != UsersStatus) {
    UsersStatus = normalized;
    UsersStatusChanged = true;
  }
}

void TqelClientSession::Handle(const TMessageObject& message) {
  // A login reply counts only while a login is awaited, and every server-driven type is ignored
  // until LoggedIn. Contact lists and user info also need ResultCode Done.
  switch (message.MsgType) {
    case mtLogin:
      if (Awaited == TAwaited::Login)
        HandleLoginReply(message);
      break;
    case mtRegister:
      HandleResult(TAwaited::Register, message);
      break;
    case mtChangePassword:
      HandleResult(TAwaited::ChangePassword, message);
      break;
    case mtUpdateProfile:
      HandleResult(TAwaited::UpdateProfile, message);
      break;
    case mtChat:
      if (LoggedIn)
        HandleChat(message);
      break;
    case mtReplayAck:
      if (LoggedIn)
        HandleReplayAnnouncement(message);
      break;
    case mtChatNotKept:
      if (LoggedIn)
        HandleChatNotKept(message);
      break;
    case mtKicked:
      if (LoggedIn && OnKicked)
        OnKicked();
      break;
    case mtPresence:
      if (LoggedIn) {
        SetOnline(message.Content);
        LookUpUnknownOnline();
      }
      break;
    case mtContactList:
      if (LoggedIn && message.ResultCode == WireByte(TContactListResult::Done))
        HandleContactList(message);
      break;
    case mtUserInfo:
      if (LoggedIn && message.ResultCode == WireByte(TUserInfoResult::Done))
        HandleUserInfo(message);
      break;
    default:
      break;  // nothing else is ever sent to a client
  }
}

// A reply of another kind, or one arriving when nothing is awaited, leaves Result and Awaited as
// they were.
void TqelClientSession::HandleResult(TAwaited awaited, const TMessageObject& message) {
  if (Awaited != awaited)
    return;
  Awaited = TAwaited::Nothing;
  Result = message.ResultCode;
  if (OnReply)
    OnReply();
}

void TqelClientSession::HandleLoginReply(const TMessageObject& message) {
  Awaited = TAwaited::Nothing;
  // Result is set whether or not the login is accepted, so a refusal shows in ReplyResult while
  // LoggedIn stays false.
  Result = message.ResultCode;
  if (message.ResultCode == WireByte(TLoginResult::Accepted)) {
    LoggedIn = true;
    // ToCode carries name, face and group; fields it lacks become empty.
    const auto profile = Split(message.ToCode, kFieldSeparator);
    UserInfo.SetValue(QStringLiteral("UserCode"), LoginCode);
    UserInfo.SetValue(QStringLiteral("UserName"), Field(profile, 0));
    UserInfo.SetValue(QStringLiteral("UserFace"), Field(profile, 1));
    UserInfo.SetValue(QStringLiteral("GroupCode"), Field(profile, 2));
    Contacts.SetOwnCode(LoginCode);
    SetOnline(message.Content);
    TMessageObject request;
    request.MsgType = mtContactList;
    request.FromCode = TGbkText::FromQStringLossy(LoginCode);
    // The contact list is asked for at once. Its reply is handled because LoggedIn is already
    // true.
    Send(request);
  }
  if (OnReply)
    OnReply();
}

void TqelClientSession::HandleReplayAnnouncement(const TMessageObject& message) {
  const std::string& text = message.Content;
  // A count the server could not have sent (a replay is bounded by the 4 MiB of a file)
  // announces nothing.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return;
  }
  ReplayLeft = static_cast<std::uint32_t>(std::stoul(text));
  ReplayTaken = 0;
}

void TqelClientSession::HandleChatNotKept(const TMessageObject& message) {
  if (OnChatNotKept)
    OnChatNotKept(TGbkText::ToQString(message.ToCode), TGbkText::ToQString(message.Content));
}

void TqelClientSession::HandleChat(const TMessageObject& message) {
  // Counted before anything else: a chat dropped below is taken all the same (it would be
  // dropped again at every login).
  if (ReplayLeft != 0) {
    --ReplayLeft;
    ++ReplayTaken;
    if (ReplayLeft == 0) {
      TMessageObject ack;
      ack.MsgType = mtReplayAck;
      ack.Content = std::to_string(ReplayTaken);
      Send(ack);
    }
  }
  if (message.FromCode == kSystemCode) {
    if (OnSystemNotice)
      OnSystemNotice(TGbkText::ToQString(message.Content));
    return;
  }
  bool created = false;
  // The item may be null, which is checked below; created is true only when the store made a new
  // item for this code.
  const auto item = Contacts.ItemForSender(TGbkText::ToQString(message.FromCode), created);
  if (item && created) {
    // A stranger: ask for the nickname and face that go with the code.
    TMessageObject request;
    request.MsgType = mtUserInfo;
    request.Content = message.FromCode;
    Send(request);
  }
  TqelMessageFont font;
  std::memcpy(&font, message.ExtraBlock.data(), sizeof font);
  auto received = std::make_shared<TqelImMessage>(DaysToDateTime(message.SendTime),
                                                  TGbkText::ToQString(message.Content), font);
  // The raw byte size of the content goes to the store for its byte bound. A null item or a
  // refused queue drops the chat, and the notice on standard error comes once per connection.
  if (!item || !Contacts.QueueMessage(*item, received, message.Content.size())) {
    if (!DropReported) {
      DropReported = true;
      std::fprintf(stderr,
                   "qel_imcore: chat messages dropped: no sender code, or too many waiting "
                   "(%zu strangers, %d messages per contact, %zu bytes at most)\n",
                   TqelContactStore::kMaxStrangers, TqelContactStore::kMaxQueuedPerItem,
                   TqelContactStore::kMaxQueuedBytes);
    }
    return;
  }
  if (OnNewMessage)
    OnNewMessage(item, received);
}

void TqelClientSession::HandleContactList(const TMessageObject& message) {
  const std::string_view content = message.Content;
  // The groups come before kListSeparator and the users after it; without the separator the whole
  // content is groups and there are no users.
  const std::size_t split = content.find(kListSeparator);
  const std::string_view groupText = content.substr(0, split);
  const std::string_view userText =
      split == std::string_view::npos ? std::string_view() : content.substr(split + 1);
  std::vector<TqelContactStore::TGroupRow> groups;
  if (!groupText.empty()) {
    for (std::string_view line : Split(groupText, kRowSeparator)) {
      const auto fields = Split(line, kFieldSeparator);
      // Unlike user rows, group rows are kept even when their fields are empty.
      groups.push_back({Field(fields, 0), Field(fields, 1)});
    }
  }
  Contacts.SetContactList(groups, ParseUserRows(userText));
  // Online codes that arrived before the list are looked up now that the store knows its contacts.
  HaveContactList = true;
  LookUpUnknownOnline();
}

void TqelClientSession::LookUpUnknownOnline() {
  if (!HaveContactList)
    return;
  std::string codes;
  // Codes are compared in upper case, while the store gets them in the case received. The own code
  // and codes already asked about are skipped. The scan stops once LookedUp holds kMaxLookUps
  // codes, and the codes it gathers go out joined by '\n' in one request.
  for (const QString& code : UsersStatus.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
    const QString key = code.toUpper();
    if (LookedUp.size() >= kMaxLookUps)
      break;
    if (Contacts.Knows(code) || key == LoginCode.toUpper() || LookedUp.contains(key))
      continue;
    LookedUp.insert(key);
    if (!codes.empty())
      codes += '\n';
    codes += TGbkText::FromQStringLossy(code);
  }
  if (codes.empty())
    return;
  TMessageObject request;
  request.MsgType = mtUserInfo;
  request.Content = std::move(codes);
  Send(request);
}

void TqelClientSession::HandleUserInfo(const TMessageObject& message) {
  std::vector<TqelContactStore::TUserRow> rows = ParseUserRows(message.Content);
  if (message.FromCode != "*") {
    // New items only for codes asked about: a reply cannot fill the list with others.
    std::erase_if(rows, [this](const TqelContactStore::TUserRow& row) {
      return !Contacts.Knows(row.Code) && !LookedUp.contains(row.Code.toUpper());
    });
    Contacts.ApplyUserInfo(rows);
    return;
  }
  // The server's notice of a changed profile: every item of the user, and our own profile.
  Contacts.ApplyProfileChange(rows);
  for (const TqelContactStore::TUserRow& row : rows) {
    // The login code is matched ignoring case, so the profile map follows a change announced in
    // any case.
    if (row.Code.compare(LoginCode, Qt::CaseInsensitive) == 0) {
      UserInfo.SetValue(QStringLiteral("UserName"), row.Name);
      UserInfo.SetValue(QStringLiteral("UserFace"), row.Face);
    }
  }
}

// The current password travels in ToCode and the new one in Content.
bool TqelClientSession::RequestChangePassword(const QString& current, const QString& newPassword) {
  if (!LoggedIn)
    return false;
  TMessageObject message = OwnRequest(mtChangePassword);
  message.ToCode = TGbkText::FromQStringLossy(current);
  message.Content = TGbkText::FromQStringLossy(newPassword);
  SendAwaited(TAwaited::ChangePassword, message);
  return true;
}

bool TqelClientSession::RequestUpdateProfile(const QString& name, const QString& face) {
  if (!LoggedIn)
    return false;
  TMessageObject message = OwnRequest(mtUpdateProfile);
  // Name and face are packed like the registration fields. A bad byte returns false before
  // anything is sent, so Awaited and Result stay as they were.
  for (const auto& [key, value] : {std::pair{"UserName", &name}, std::pair{"UserFace", &face}}) {
    const std::string bytes = TGbkText::FromQStringLossy(*value);
    if (bytes.find_first_of("\x01\r\n") != std::string::npos)
      return false;
    message.Content += kFieldSeparator;
    message.Content += key;
    message.Content += '=';
    message.Content += bytes;
  }
  SendAwaited(TAwaited::UpdateProfile, message);
  return true;
}

TMessageObject TqelClientSession::OwnRequest(std::uint8_t type) const {
  TMessageObject message;
  message.MsgType = type;
  message.FromCode = TGbkText::FromQStringLossy(LoginCode);
  return message;
}

void TqelClientSession::SendAwaited(TAwaited awaited, TMessageObject& message) {
  Awaited = awaited;
  Result.reset();
  Send(message);
}

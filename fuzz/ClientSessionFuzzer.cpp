// TqelClientSession, the client core's side of a connection, over any bytes from a server:
// nothing read out of bounds, nothing grown without a bound (the run's memory limit), and the
// outcome never depends on how the bytes were split into reads. The first byte of an input says
// whether a login is awaited and how large the reads are; the rest is the stream.

#include <memory>
#include <string>
#include <vector>

#include "DateTime.h"
#include "FuzzSeeds.h"
#include "MessageTypes.h"
#include "TqelClientSession.h"
#include "TqelContactStore.h"
#include "TqelPropertyMap.h"
#include "TqelTikoGroupItem.h"

namespace {

struct TOutcome {
  bool Healthy = true;
  bool LoggedIn = false;
  QString LoginCode;
  QString UsersStatus;
  std::vector<std::pair<QString, int>> Items;  // code and queued chats, in the store's order
  std::size_t FramesSent = 0;

  bool operator==(const TOutcome&) const = default;
};

TOutcome Run(bool awaitLogin, const std::uint8_t* data, std::size_t size, std::size_t step) {
  TqelContactStore store;
  TqelPropertyMap info;
  TqelClientSession session(store, info);
  TOutcome outcome;
  session.Sender = [&outcome](const TMessageObject&) { ++outcome.FramesSent; };
  session.Open();
  if (awaitLogin)
    session.RequestLogin(QStringLiteral("10001"), QStringLiteral("pw"));
  for (std::size_t at = 0; at < size; at += step) {
    const bool healthy = session.Receive(data + at, std::min(step, size - at));
    // A broken stream stays broken: nothing after the bad length is taken.
    FUZZ_CHECK(outcome.Healthy || !healthy);
    outcome.Healthy = healthy;
  }
  outcome.LoggedIn = session.IsLoggedIn();
  outcome.LoginCode = session.GetLoginCode();
  outcome.UsersStatus = session.TakeUsersStatus();
  for (const auto& item : store.AllItems())
    outcome.Items.emplace_back(item->GetUserCode(), item->GetMessageCount());
  return outcome;
}

std::string Frame(std::uint8_t type, const std::string& from, const std::string& to,
                  const std::string& content, std::uint8_t result) {
  TMessageObject message;
  message.MsgType = type;
  message.FromCode = from;
  message.ToCode = to;
  message.Content = content;
  message.ResultCode = result;
  message.SendTime = 46000.25;
  message.ExtraBlock[0] = 5;  // a font name of five bytes
  message.Serialize();
  return AsSeed(message.FrameData(), message.FrameSize());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const bool awaitLogin = (data[0] & 0x80) != 0;
  const std::size_t step = (data[0] & 0x7F) + 1u;
  const TOutcome whole = Run(awaitLogin, data + 1, size - 1, size);
  const TOutcome pieces = Run(awaitLogin, data + 1, size - 1, step);
  FUZZ_CHECK(whole == pieces);
  return 0;
}

std::vector<std::string> FuzzSeeds() {
  const std::string login = Frame(mtLogin, "10001",
                                  "Zhang\x01"
                                  "1.bmp\x01"
                                  "01",
                                  "10001\r\n10002\r\n", 2);
  const std::string contacts = Frame(mtContactList, "10001", "",
                                     "01\x01"
                                     "Friends\xFF"
                                     "10002\x01"
                                     "Li\x01"
                                     "2.bmp\x01"
                                     "01",
                                     2);
  const std::string presence = Frame(mtPresence, "", "", "10002\r\n10003\r\n", 0);
  const std::string chat = Frame(mtChat, "10003", "10001", "hi /{e:smile.gif}", 0);
  const std::string offline = Frame(mtOfflineChat, "10002", "10001", "later", 0);
  const std::string info = Frame(mtUserInfo, "", "",
                                 "10003\x01"
                                 "Wang\x01"
                                 "3.bmp\x01"
                                 "02",
                                 0);
  // A profile notice from the server, and replies to types 8 and 9.
  const std::string notice = Frame(mtUserInfo, "*", "",
                                   "10002\x01"
                                   "Bee\x01"
                                   "4.bmp\x01"
                                   "01",
                                   0);
  const std::string account =
      Frame(mtChangePassword, "10001", "", "", 1) + Frame(mtUpdateProfile, "10001", "", "", 2);
  // A replay of two kept chats announced (the client acknowledges it), and a chat not kept.
  const std::string replay = Frame(mtReplayAck, "*", "", "2", 0) + chat + offline;
  const std::string notKept = Frame(mtChatNotKept, "10001", "10003", "lost", 0);
  const std::string session =
      login + contacts + presence + chat + offline + info + notice + account + replay + notKept;
  return {
      std::string(1, '\x80') + session,
      std::string(1, '\x83') + session,
      std::string(1, '\x00') + chat + presence,
      std::string(1, '\x80') + login.substr(0, 30),
  };
}

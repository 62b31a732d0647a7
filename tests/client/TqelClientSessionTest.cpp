// TqelClientSession without a socket: replies, chats, presence and contact lists as bytes, the
// effects on the contact store and the frames it sends back.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "DateTime.h"
#include "MessageTypes.h"
#include "TGbkText.h"
#include "TqelClientSession.h"
#include "TqelContactStore.h"
#include "TqelImMessage.h"
#include "TqelPropertyMap.h"

namespace {

class TqelClientSessionTest : public ::testing::Test {
 protected:
  TqelClientSessionTest() {
    Session.Sender = [this](const TMessageObject& message) {
      TMessageObject copy = message;
      Sent.push_back(std::move(copy));
    };
    Session.Open();
  }

  void Deliver(std::uint8_t type, const std::string& from, const std::string& to,
               const std::string& content, std::uint8_t result = 0,
               double time = LocalNowAsDays()) {
    TMessageObject message;
    message.MsgType = type;
    message.FromCode = from;
    message.ToCode = to;
    message.Content = content;
    message.ResultCode = result;
    message.SendTime = time;
    message.Serialize();
    ASSERT_TRUE(Session.Receive(message.FrameData(), message.FrameSize()));
  }

  void LogIn(const std::string& online = "10001\r\n") {
    Session.RequestLogin(QStringLiteral("10001"), QStringLiteral("pw"));
    Deliver(mtLogin, "10001",
            TGbkText::FromQStringLossy(QStringLiteral("甲")) +
                "\x01"
                "1.bmp\x01"
                "01",
            online, WireByte(TLoginResult::Accepted));
  }

  // A contact list reply of one group, "01" named G, with these user rows.
  void DeliverGroupG(const std::string& users) {
    Deliver(mtContactList, "10001", "", "01\x01G\xFF" + users, WireByte(TContactListResult::Done));
  }

  std::shared_ptr<TqelTikoGroupItem> Item(const QString& code) {
    for (const auto& item : Store.AllItems()) {
      if (item->GetUserCode() == code)
        return item;
    }
    return nullptr;
  }

  TqelContactStore Store;
  TqelPropertyMap Info;
  TqelClientSession Session{Store, Info};
  std::vector<TMessageObject> Sent;
};

TEST_F(TqelClientSessionTest, AcceptedLoginFillsProfileAsksForContactsAndKeepsOnlineList) {
  LogIn("10002\n10001\r\n\r\n");
  ASSERT_EQ(Session.ReplyResult(), WireByte(TLoginResult::Accepted));
  EXPECT_TRUE(Session.IsLoggedIn());
  EXPECT_EQ(Info.GetValue("UserCode"), "10001");
  EXPECT_EQ(Info.GetValue("UserName"), QStringLiteral("甲"));
  EXPECT_EQ(Info.GetValue("UserFace"), "1.bmp");
  EXPECT_EQ(Info.GetValue("GroupCode"), "01");
  ASSERT_EQ(Sent.size(), 2u);  // the login, then the contact list request
  EXPECT_EQ(Sent[1].MsgType, mtContactList);
  EXPECT_EQ(Sent[1].FromCode, "10001");
  ASSERT_TRUE(Session.HasUsersStatus());
  EXPECT_EQ(Session.TakeUsersStatus(), "10002\r\n10001\r\n");
  EXPECT_FALSE(Session.HasUsersStatus());
  // The same list again is no change; a shorter one is.
  Deliver(mtPresence, "*", "", "10002\r\n10001\r\n");
  EXPECT_FALSE(Session.HasUsersStatus());
  Deliver(mtPresence, "*", "", "10001\r\n");
  EXPECT_EQ(Session.TakeUsersStatus(), "10001\r\n");
  Session.Close();
  EXPECT_EQ(Session.TakeUsersStatus(), "");
}

TEST_F(TqelClientSessionTest, RefusedLoginAndUnawaitedRepliesChangeNothing) {
  // A reply nobody asked for (a lying server) logs nobody in.
  Deliver(mtLogin, "10001", "x\x01y\x01z", "10001\r\n", WireByte(TLoginResult::Accepted));
  EXPECT_FALSE(Session.IsLoggedIn());
  EXPECT_FALSE(Session.ReplyResult());
  Session.RequestLogin("10001", "bad");
  Deliver(mtLogin, "10001", "bad", "", WireByte(TLoginResult::WrongPassword));
  EXPECT_EQ(Session.ReplyResult(), WireByte(TLoginResult::WrongPassword));
  EXPECT_FALSE(Session.IsLoggedIn());
  EXPECT_EQ(Info.GetValue("UserCode"), "");
  // Chats and presence before a login are not taken.
  Deliver(mtChat, "10002", "10001", "hi");
  Deliver(mtPresence, "*", "", "10002\r\n");
  EXPECT_TRUE(Store.AllItems().empty());
  EXPECT_FALSE(Session.HasUsersStatus());
}

TEST_F(TqelClientSessionTest, MalformedContactListsNeverFail) {
  struct TCase {
    std::string Content;
    std::size_t Groups;
    std::size_t Users;
  } cases[] = {
      {"", 0, 0},
      {"\xFF", 0, 0},
      {"no separators at all", 1, 0},
      {"01\x01G\xFF", 1, 0},
      {"\xFF"
       "10002",
       1, 1},  // a user without group gets one named by its (empty) code
      {"01\x01G\n\n\x01\xFF\n\x01\x01\x01\n10002\x01N", 2, 1},
      {"01\x01G\xFF"
       "10002\x01N\x01"
       "2.bmp\x01"
       "01\n10002\x01Twice\x01x\x01"
       "01",
       1, 1},
  };
  LogIn();
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Content));
    Deliver(mtContactList, "10001", "", c.Content, WireByte(TContactListResult::Done));
    EXPECT_EQ(Store.Groups().size(), c.Groups);
    EXPECT_EQ(Store.AllItems().size(), c.Users);
  }
  EXPECT_EQ(Item("10002")->GetUserName(), "N");  // the first row of a code counts
}

TEST_F(TqelClientSessionTest, ChatFromUnlistedSenderMakesStrangerThatLaterJoinsItsGroup) {
  LogIn();
  Sent.clear();
  TqelMessageFont font;
  font.Size = 12;
  font.Style = TqelMessageFont::kBold;
  TMessageObject chat;
  chat.MsgType = mtChat;
  chat.FromCode = "10003";
  chat.Content = TGbkText::FromQStringLossy(QStringLiteral("你好 /{e:smile.gif}"));
  std::memcpy(chat.ExtraBlock.data(), &font, sizeof font);
  chat.Serialize();
  ASSERT_TRUE(Session.Receive(chat.FrameData(), chat.FrameSize()));

  const auto stranger = Item("10003");
  ASSERT_NE(stranger, nullptr);
  ASSERT_EQ(Store.Groups().size(), 1u);
  EXPECT_EQ(Store.Groups()[0]->Name, QStringLiteral("陌生人"));
  ASSERT_EQ(Sent.size(), 1u);  // the stranger's profile is asked for
  EXPECT_EQ(Sent[0].MsgType, mtUserInfo);
  EXPECT_EQ(Sent[0].Content, "10003");
  Deliver(mtUserInfo, "", "",
          "10003\x01" + TGbkText::FromQStringLossy(QStringLiteral("丙")) +
              "\x01"
              "3.bmp\x01"
              "01",
          WireByte(TUserInfoResult::Done));
  EXPECT_EQ(stranger->GetUserName(), QStringLiteral("丙"));
  stranger->SetItemData("TaskForm", 42);

  // The contact list that arrives later names the sender: the same item moves to its group.
  Deliver(mtContactList, "10001", "",
          "01\x01G\xFF"
          "10001\x01"
          "A\x01"
          "1.bmp\x01"
          "01\n10003\x01"
          "C\x01"
          "3.bmp\x01"
          "01",
          WireByte(TContactListResult::Done));
  ASSERT_EQ(Store.Groups().size(), 1u);
  EXPECT_EQ(Store.Groups()[0]->Name, "G");
  EXPECT_EQ(Item("10003"), stranger);
  EXPECT_EQ(std::any_cast<int>(stranger->GetItemData("TaskForm")), 42);
  const auto message = stranger->PopMessage();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->GetText(), QStringLiteral("你好 /{e:smile.gif}"));
  EXPECT_EQ(std::memcmp(&message->GetFont(), &font, sizeof font), 0);
  EXPECT_EQ(stranger->PopMessage(), nullptr);
}

TEST_F(TqelClientSessionTest, UnknownOnlineCodesAreLookedUpOnceAndJoinTheirGroup) {
  // Online at login but not in the contact list that follows: asked for once the list came.
  LogIn("10001\r\n10003\r\n");
  EXPECT_EQ(Store.OwnCode(), "10001");
  Sent.clear();
  DeliverGroupG(
      "10001\x01"
      "A\x01"
      "1.bmp\x01"
      "01\n10002\x01"
      "B\x01"
      "2.bmp\x01"
      "01");
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].MsgType, mtUserInfo);
  EXPECT_EQ(Sent[0].Content, "10003");

  // Presence: known codes, the user's own and codes asked for already are not asked again.
  Sent.clear();
  Deliver(mtPresence, "*", "", "10001\r\n10002\r\n10003\r\n10004\r\n10005\r\n");
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Content, "10004\n10005");
  Deliver(mtPresence, "*", "", "10004\r\n10003\r\n");
  EXPECT_EQ(Sent.size(), 1u);

  // The replies: a known group takes its user, an unknown one leaves it a stranger, and a
  // code nobody asked for is not taken.
  Deliver(mtUserInfo, "", "",
          "10003\x01"
          "C\x01"
          "3.bmp\x01"
          "01\n10004\x01"
          "D\x01"
          "4.bmp\x01"
          "77\n10009\x01"
          "Z\x01"
          "9.bmp\x01"
          "01",
          WireByte(TUserInfoResult::Done));
  ASSERT_EQ(Store.Groups().size(), 2u);
  EXPECT_EQ(Store.Groups()[0]->Name, "G");
  std::vector<QString> grouped;
  for (const auto& item : Store.Groups()[0]->Items)
    grouped.push_back(item->GetUserCode());
  EXPECT_EQ(grouped, (std::vector<QString>{"10001", "10002", "10003"}));
  EXPECT_EQ(Store.Groups()[1]->Name, QStringLiteral("陌生人"));
  ASSERT_EQ(Store.Groups()[1]->Items.size(), 1u);
  EXPECT_EQ(Store.Groups()[1]->Items[0]->GetUserCode(), "10004");
  EXPECT_EQ(Item("10003")->GetUserName(), "C");
  EXPECT_EQ(Item("10004")->GetUserFace(), "4.bmp");
  EXPECT_EQ(Item("10009"), nullptr);
  Deliver(mtUserInfo, "", "",
          "10005\x01"
          "E\x01"
          "5.bmp\x01"
          "01",
          WireByte(TUserInfoResult::Done));
  EXPECT_NE(Item("10005"), nullptr);

  // A new connection asks again for what is still unknown.
  Session.Close();
  Session.Open();
  Sent.clear();
  LogIn("10001\r\n10006\r\n");
  Sent.clear();
  DeliverGroupG(
      "10001\x01"
      "A\x01"
      "1.bmp\x01"
      "01");
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Content, "10006");
}

TEST_F(TqelClientSessionTest, QueuedMessagesComeOldestFirstAndFloodsAreBounded) {
  LogIn();
  const double base = CivilToDays(2024, 5, 1, 12, 0, 0, 0);
  // A replay handed over out of order.
  for (const int second : {3, 1, 2})
    Deliver(mtChat, "10002", "10001", std::to_string(second), 0, base + second / 86400.0);
  const auto item = Item("10002");
  ASSERT_NE(item, nullptr);
  for (const char* expected : {"1", "2", "3"}) {
    const auto message = item->PopMessage();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->GetText(), expected);
  }
  EXPECT_EQ(item->PopMessage(), nullptr);

  // Times that are no date are taken as the time of arrival, without overflow.
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300, -1e300})
    Deliver(mtChat, "10002", "10001", "t", 0, bad);
  while (const auto message = item->PopMessage())
    EXPECT_LE(std::abs(message->GetSendTime().secsTo(QDateTime::currentDateTime())), 60);

  // A chat without sender is dropped; a flood stops at the bounds.
  Deliver(mtChat, "", "10001", "anonymous");
  for (int i = 0; i < TqelContactStore::kMaxQueuedPerItem + 5; ++i)
    Deliver(mtChat, "10002", "10001", "x");
  EXPECT_EQ(item->GetMessageCount(), TqelContactStore::kMaxQueuedPerItem);
  for (std::size_t i = 0; i < TqelContactStore::kMaxStrangers + 5; ++i)
    Deliver(mtChat, "s" + std::to_string(i), "10001", "x");
  EXPECT_EQ(Store.AllItems().size(), TqelContactStore::kMaxStrangers);
}

TEST_F(TqelClientSessionTest, RegistrationFieldsThatWouldBreakThePackingAreRefused) {
  TqelPropertyMap fields;
  fields.SetValue("UserCode", "20001");
  fields.SetValue("UserName", QStringLiteral("名字"));
  fields.SetValue("UserPass", "pw");
  fields.SetValue("UserFace", "1.bmp");
  fields.SetValue("GroupCode", "01");
  TMessageObject request;
  ASSERT_TRUE(TqelClientSession::MakeRegisterRequest(fields, request));
  EXPECT_EQ(request.FromCode, "20001");
  EXPECT_EQ(request.Content,
            "\x01UserCode=20001\x01UserName=" + TGbkText::FromQStringLossy(QStringLiteral("名字")) +
                "\x01UserPass=pw\x01UserFace=1.bmp\x01GroupCode=01");
  for (const QString& bad : {QStringLiteral("a\x01"
                                            "b"),
                             QStringLiteral("a\nb"), QStringLiteral("a\rb")}) {
    TqelPropertyMap broken = fields;
    broken.SetValue("UserName", bad);
    EXPECT_FALSE(TqelClientSession::MakeRegisterRequest(broken, request));
  }
  fields.SetValue("UserCode", "");
  EXPECT_FALSE(TqelClientSession::MakeRegisterRequest(fields, request));
}

// Types 8 and 9 go out only for the logged-in code, take their own replies only, and a
// profile notice renames the user wherever the client shows it.
TEST_F(TqelClientSessionTest, AccountRequestsAndProfileNotices) {
  EXPECT_FALSE(Session.RequestChangePassword("pw", "new"));
  EXPECT_FALSE(Session.RequestUpdateProfile("N", "1.bmp"));
  EXPECT_TRUE(Sent.empty());
  LogIn();
  Deliver(mtContactList, "10001", "",
          "01\x01G\xFF"
          "10002\x01"
          "B\x01"
          "2.bmp\x01"
          "01",
          WireByte(TContactListResult::Done));
  Sent.clear();

  ASSERT_TRUE(Session.RequestChangePassword("pw", QStringLiteral("新")));
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].MsgType, mtChangePassword);
  EXPECT_EQ(Sent[0].FromCode, "10001");
  EXPECT_EQ(Sent[0].ToCode, "pw");
  EXPECT_EQ(Sent[0].Content, TGbkText::FromQStringLossy(QStringLiteral("新")));
  // Another type's reply is not this one's.
  Deliver(mtUpdateProfile, "10001", "", "", WireByte(TUpdateProfileResult::Updated));
  EXPECT_FALSE(Session.ReplyResult());
  Deliver(mtChangePassword, "10001", "", "", WireByte(TChangePasswordResult::WrongPassword));
  EXPECT_EQ(Session.ReplyResult(), WireByte(TChangePasswordResult::WrongPassword));

  for (const QString& bad : {QStringLiteral("a\x01"
                                            "b"),
                             QStringLiteral("a\nb")})
    EXPECT_FALSE(Session.RequestUpdateProfile(bad, "1.bmp"));
  ASSERT_TRUE(Session.RequestUpdateProfile("Wang", "7.bmp"));
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_EQ(Sent[1].MsgType, mtUpdateProfile);
  EXPECT_EQ(Sent[1].Content, "\x01UserName=Wang\x01UserFace=7.bmp");
  Deliver(mtUpdateProfile, "10001", "", "", WireByte(TUpdateProfileResult::Updated));
  EXPECT_EQ(Session.ReplyResult(), WireByte(TUpdateProfileResult::Updated));

  // A notice renames a contact (its group stays) and our own profile; a reply to a look-up
  // (no "*") leaves contacts alone, as before.
  const auto row = [](const std::string& code, const std::string& name, const std::string& face,
                      const std::string& group) {
    return code + '\x01' + name + '\x01' + face + '\x01' + group;
  };
  Deliver(mtUserInfo, "*", "", row("10002", "Bee", "5.bmp", "99"));
  EXPECT_EQ(Item("10002")->GetUserName(), "Bee");
  EXPECT_EQ(Item("10002")->GetUserFace(), "5.bmp");
  EXPECT_EQ(Item("10002")->GetGroupCode(), "01");
  Deliver(mtUserInfo, "", "", row("10002", "Other", "6.bmp", "01"));
  EXPECT_EQ(Item("10002")->GetUserName(), "Bee");
  Deliver(mtUserInfo, "*", "",
          row("10001", "Wang", "7.bmp", "01") + "\n" + row("99999", "X", "Y", "Z"));
  EXPECT_EQ(Info.GetValue("UserName"), "Wang");
  EXPECT_EQ(Info.GetValue("UserFace"), "7.bmp");
  EXPECT_EQ(Store.AllItems().size(), 1u);  // unknown codes make no item
}

// The login says the client acknowledges replays; once it has taken as many chats as the
// server announced, it says so, once, with that count. A count it could not have been sent
// announces nothing.
TEST_F(TqelClientSessionTest, AnnouncedReplayIsAcknowledgedOnceWhole) {
  LogIn();
  ASSERT_FALSE(Sent.empty());
  EXPECT_EQ(Sent[0].Content, std::string(1, kFieldSeparator) + kReplayAckField);
  struct Case {
    const char* announced;
    int chats;  // delivered after the announcement
    int acked;  // the count acknowledged; -1: none sent
  };
  for (const Case& c : {Case{"3", 3, 3}, Case{"3", 2, -1}, Case{"1", 4, 1}, Case{"0", 2, -1},
                        Case{"x", 2, -1}, Case{"4294967296", 2, -1}, Case{"", 2, -1}}) {
    SCOPED_TRACE(std::string("announced '") + c.announced + "', " + std::to_string(c.chats));
    Session.Open();
    LogIn();
    Sent.clear();
    Deliver(mtReplayAck, "*", "", c.announced);
    for (int i = 0; i < c.chats; ++i)
      Deliver(mtChat, "10002", "10001", "kept " + std::to_string(i));
    std::vector<std::string> acks;
    for (const TMessageObject& frame : Sent) {
      if (frame.MsgType == mtReplayAck)
        acks.push_back(frame.Content);
    }
    EXPECT_EQ(acks, c.acked < 0 ? std::vector<std::string>{}
                                : std::vector<std::string>{std::to_string(c.acked)});
  }
}

// Heartbeats go only while logged in; a chat the server could not keep reaches the handler
// with its addressee and text.
TEST_F(TqelClientSessionTest, HeartbeatsAndChatsNotKept) {
  std::vector<std::pair<QString, QString>> notKept;
  Session.OnChatNotKept = [&](const QString& code, const QString& text) {
    notKept.emplace_back(code, text);
  };
  Session.SendHeartbeat();
  Deliver(mtChatNotKept, "10001", "10002", "before login");
  EXPECT_TRUE(Sent.empty());
  EXPECT_TRUE(notKept.empty());
  LogIn();
  Sent.clear();
  Session.SendHeartbeat();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].MsgType, mtHeartbeat);
  Deliver(mtChatNotKept, "10001", "10002", TGbkText::FromQStringLossy(QStringLiteral("你好")));
  ASSERT_EQ(notKept.size(), 1u);
  EXPECT_EQ(notKept[0].first, "10002");
  EXPECT_EQ(notKept[0].second, QStringLiteral("你好"));
  // Not taken for a chat: no stranger, nothing queued.
  EXPECT_EQ(Item("10002"), nullptr);
}

}  // namespace

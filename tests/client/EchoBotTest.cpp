// The example bot, qel_echo_bot, as a process against a real server: it registers, logs in and
// answers a chat with the text reversed, in the sender's font.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QProcess>

#include "ClientTestSupport.h"
#include "MessageTypes.h"
#include "TQelServerProcess.h"
#include "TTestClient.h"

namespace {

TEST(EchoBotTest, AnswersEveryChatWithItsReverse) {
  TQelServerProcess server;
  QString error;
  ASSERT_TRUE(server.Start(error)) << error.toStdString();
  ASSERT_TRUE(RegisterRaw(server.Port(), "10001", "A", "pw"));
  QProcess bot;
  bot.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  bot.start(QStringLiteral(QEL_ECHO_BOT_BINARY),
            {"--host", "127.0.0.1", "--port", QString::number(server.Port()), "--code", "20001",
             "--password", "botpw", "--name", QStringLiteral("回声")});
  ASSERT_TRUE(bot.waitForStarted());

  TTestClient user(server.Port());
  ASSERT_EQ(user.ResultOf(mtLogin, "10001", "pw"), 2);
  // Chats are kept only for a code with an account: the bot's registration comes first. Sent
  // whether or not the bot is online yet: kept for it and replayed at its login.
  const QDeadlineTimer registered(20000);
  for (;;) {
    const auto info = user.Request(mtUserInfo, "", "", "20001");
    ASSERT_TRUE(info);
    if (!info->Content.empty())
      break;
    ASSERT_FALSE(registered.hasExpired()) << bot.readAllStandardOutput().toStdString();
  }
  TMessageObject chat;
  chat.MsgType = mtChat;
  chat.ToCode = "20001";
  chat.Content = Gbk(QStringLiteral("hello 你好"));
  chat.ExtraBlock[24] = 0x7F;  // a colour the answer keeps
  ASSERT_TRUE(user.SendMessage(chat));
  std::unique_ptr<TMessageObject> answer;
  const QDeadlineTimer deadline(20000);
  while (!deadline.hasExpired()) {
    answer = user.ReadMessage(std::chrono::milliseconds(500));
    if (answer && answer->MsgType == mtChat)
      break;
    answer.reset();
  }
  ASSERT_NE(answer, nullptr) << bot.readAllStandardOutput().toStdString();
  EXPECT_EQ(answer->FromCode, "20001");
  EXPECT_EQ(answer->Content, Gbk(QStringLiteral("好你 olleh")));
  EXPECT_EQ(answer->ExtraBlock, chat.ExtraBlock);

  bot.terminate();
  ASSERT_TRUE(bot.waitForFinished(20000));
  EXPECT_EQ(bot.exitCode(), 0);
  EXPECT_TRUE(bot.readAllStandardOutput().contains("logged in as 20001"));
}

}  // namespace

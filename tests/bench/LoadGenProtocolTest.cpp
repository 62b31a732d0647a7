// The load generator's protocol halves and buffers: a miscount here would make every figure
// of bench/compare wrong without any run failing.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "MessageTypes.h"
#include "TIrcProtocol.h"
#include "TLatencyStats.h"
#include "TLoadClient.h"
#include "TLoadEvents.h"
#include "TMessageObject.h"
#include "TOutBuffer.h"
#include "TQelProtocol.h"

namespace {

// Records what a protocol reports.
class TRecordedEvents : public TLoadEvents {
 public:
  void OnRegistered(TLoadClient&, bool ok) override { Registered.push_back(ok); }
  void OnLoggedIn(TLoadClient&, bool ok) override { LoggedIn.push_back(ok); }
  void OnPresence(TLoadClient& client, std::size_t bytes) override {
    Presence.push_back(client.OnlineCount);
    PresenceBytes += bytes;
  }
  void OnChat(TLoadClient&, std::string_view fromCode, std::string_view content) override {
    Chats.emplace_back(std::string(fromCode), std::string(content));
  }

  std::vector<bool> Registered;
  std::vector<bool> LoggedIn;
  std::vector<std::size_t> Presence;
  std::size_t PresenceBytes = 0;
  std::vector<std::pair<std::string, std::string>> Chats;
};

std::string Frame(std::uint8_t type, std::string from, std::string to, std::string content,
                  std::uint8_t result) {
  TMessageObject message;
  message.MsgType = type;
  message.FromCode = std::move(from);
  message.ToCode = std::move(to);
  message.Content = std::move(content);
  message.ResultCode = result;
  message.Serialize();
  return std::string(reinterpret_cast<const char*>(message.FrameData()), message.FrameSize());
}

TLoadClient ClientWithCode(const std::string& code) {
  TLoadClient client;
  client.Code = code;
  return client;
}

TEST(QelLoadProtocol, CutsFramesArrivingInPiecesAndCountsOnlineCodes) {
  const std::string presence = Frame(mtPresence, "*", "", "100000\r\n100001\r\n100002\r\n", 0);
  const std::string bytes = Frame(mtLogin, "100000",
                                  "n\x01"
                                  "1\x01"
                                  "1",
                                  "100000\r\n", 2) +
                            presence + Frame(mtChat, "100001", "100000", "7 123", 0) +
                            Frame(mtRegister, "100003", "", "", 0) +
                            Frame(mtLogin, "100004", "", "", 1);
  TQelProtocol protocol;
  TRecordedEvents events;
  TLoadClient client = ClientWithCode("100000");
  // One byte at a time: every frame boundary falls at every possible place.
  for (const char byte : bytes) {
    client.In += byte;
    ASSERT_TRUE(protocol.Consume(client, events));
  }
  EXPECT_EQ(client.InStart, client.In.size());
  EXPECT_EQ(events.LoggedIn, (std::vector<bool>{true, false}));
  EXPECT_EQ(events.Presence, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(events.PresenceBytes, std::string("100000\r\n").size() + presence.size());
  ASSERT_EQ(events.Chats.size(), 1u);
  EXPECT_EQ(events.Chats[0], std::make_pair(std::string("100001"), std::string("7 123")));
  EXPECT_EQ(events.Registered, (std::vector<bool>{true}));
}

TEST(QelLoadProtocol, RejectsFrameLengthsOutsideTheLimits) {
  for (const std::int32_t length : {0, 57, -1, TQelProtocol::kMaxFrameLength + 1}) {
    TQelProtocol protocol;
    TRecordedEvents events;
    TLoadClient client = ClientWithCode("100000");
    client.In.assign(reinterpret_cast<const char*>(&length), 4);
    client.In.append(70, '\0');
    EXPECT_FALSE(protocol.Consume(client, events)) << length;
  }
}

TEST(QelLoadProtocol, PresenceWithTruncatedLengthsNeverReadsPastTheFrame) {
  // Content declares far more bytes than the frame holds: counted only within the frame.
  std::string frame = Frame(mtPresence, "*", "", "1\r\n2\r\n", 0);
  const std::int32_t bogus = 1 << 20;
  frame.replace(4 + 1 + 4 + 1 + 4, 4, reinterpret_cast<const char*>(&bogus), 4);
  TQelProtocol protocol;
  TRecordedEvents events;
  TLoadClient client = ClientWithCode("100000");
  client.In = frame;
  ASSERT_TRUE(protocol.Consume(client, events));
  ASSERT_EQ(events.Presence.size(), 1u);
  EXPECT_EQ(events.Presence[0], 2u);
}

TEST(IrcLoadProtocol, HandlesTheLinesOfEachWorkload) {
  TIrcProtocol protocol;
  TRecordedEvents events;
  TLoadClient client = ClientWithCode("100000");
  client.In =
      ":srv NOTICE * :*** Looking up your hostname\r\n"
      "PING :token1\r\n"
      ":srv 001 u100000 :Welcome\r\n"
      ":u100000!~u100000@localhost JOIN :#qelbench\r\n"
      ":srv 353 u100000 = #qelbench :u100000 @u100001 u100002\r\n"
      ":srv 366 u100000 #qelbench :End of NAMES list\r\n"
      ":u100003!~u100003@localhost JOIN :#qelbench\r\n"
      ":u100001!~u100001@localhost PRIVMSG u100000 :42 987\n"
      ":u100002!~u100002@localhost PRIVMSG u100000 :unfinish";
  ASSERT_TRUE(protocol.Consume(client, events));
  EXPECT_EQ(events.LoggedIn, (std::vector<bool>{true}));
  EXPECT_EQ(client.OnlineCount, 4u);  // three names, then one more JOIN; its own JOIN adds none
  ASSERT_EQ(events.Chats.size(), 1u);
  EXPECT_EQ(events.Chats[0], std::make_pair(std::string("100001"), std::string("42 987")));
  // The PONG waits to be written.
  EXPECT_EQ(client.Out.Size(), std::string("PONG :token1\r\n").size());
  // The unfinished line stays until its end arrives.
  client.In += "ed\r\n";
  ASSERT_TRUE(protocol.Consume(client, events));
  ASSERT_EQ(events.Chats.size(), 2u);
  EXPECT_EQ(events.Chats[1].second, "unfinished");
}

TEST(IrcLoadProtocol, RefusedNickFailsTheLoginAndErrorEndsTheConnection) {
  TIrcProtocol protocol;
  TRecordedEvents events;
  TLoadClient client = ClientWithCode("100000");
  client.In = ":srv 433 * u100000 :Nickname already in use\r\nERROR :Closing link\r\n";
  EXPECT_FALSE(protocol.Consume(client, events));
  EXPECT_EQ(events.LoggedIn, (std::vector<bool>{false}));
}

TEST(LatencyStats, NearestRankPercentiles) {
  TLatencyStats stats;
  EXPECT_EQ(stats.Percentile(50), 0);
  for (int i = 100; i >= 1; --i)
    stats.Add(i);
  EXPECT_EQ(stats.Percentile(50), 50);
  EXPECT_EQ(stats.Percentile(99), 99);
  EXPECT_EQ(stats.Max(), 100);
  stats.Add(0);  // added after sorting: sorted again
  EXPECT_EQ(stats.Percentile(0.5), 0);
}

TEST(OutBuffer, KeepsWhatTheSocketRefusesAndSendsItLaterInOrder) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  std::string sent(4 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i)
    sent[i] = static_cast<char>(i * 7 + i / 4096);
  TOutBuffer buffer;
  // More than a socket buffer holds: part goes now, the rest is kept.
  EXPECT_FALSE(buffer.Write(fds[0], sent.data(), sent.size() / 2));
  buffer.Append(sent.data() + sent.size() / 2, sent.size() / 2);
  std::string received;
  std::vector<char> chunk(256 * 1024);
  for (int round = 0; round < 100000 && received.size() < sent.size(); ++round) {
    buffer.Drain(fds[0]);
    const ssize_t count = read(fds[1], chunk.data(), chunk.size());
    if (count > 0)
      received.append(chunk.data(), static_cast<std::size_t>(count));
  }
  EXPECT_TRUE(buffer.Empty());
  EXPECT_TRUE(received == sent);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace

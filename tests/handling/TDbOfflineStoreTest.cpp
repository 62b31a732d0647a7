// The offline table of cluster mode against the test command's PostgreSQL: order, the cap per
// addressee, damaged records, and deletion only of what a replay read.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "MessageTypes.h"
#include "TDbOfflineStore.h"

namespace {

class DbOfflineStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* pg = std::getenv("QEL_TEST_PG");
    if (!pg || !*pg)
      GTEST_SKIP() << "QEL_TEST_PG is unset: the test command starts PostgreSQL for this test";
    Store.SetConnectionString(pg);
    ASSERT_TRUE(Store.Prepare());
    Conninfo = std::string(pg).substr(std::string(pg).find("://") + 3);
  }

  std::uint8_t Put(const std::string& text) {
    TMessageObject chat;
    chat.MsgType = mtChat;
    chat.FromCode = "sender";
    chat.ToCode = Code;
    chat.Content = text;
    return Store.Store(Key, chat);
  }
  std::vector<std::string> Replay(std::int64_t& last) {
    std::vector<std::unique_ptr<TMessageObject>> out;
    EXPECT_EQ(Store.Read(Key, out, last), 0);
    std::vector<std::string> texts;
    for (const auto& message : out) {
      EXPECT_EQ(message->MsgType, mtOfflineChat);
      EXPECT_EQ(message->FromCode, "sender");
      texts.push_back(message->Content);
    }
    return texts;
  }

  TDbOfflineStore Store;
  std::string Conninfo;  // libpq's, for writing a row by hand
  // Of this process only: tests of other programs may use the table at the same time.
  const std::string Code = "Off" + std::to_string(::getpid()) + "\xb0\xa1";
  const std::string Key = "off" + std::to_string(::getpid()) + "\xb0\xa1";
};

TEST_F(DbOfflineStoreTest, ReplaysInOrderAndForgetsOnlyWhatWasRead) {
  for (const char* text : {"one", "two", "three"})
    ASSERT_EQ(Put(text), 1);
  std::int64_t last = 0;
  EXPECT_EQ(Replay(last), (std::vector<std::string>{"one", "two", "three"}));
  // Stored after the read: it stays for the next replay.
  ASSERT_EQ(Put("four"), 1);
  EXPECT_EQ(Store.Forget(Key, last), 0);
  EXPECT_EQ(Replay(last), std::vector<std::string>{"four"});
  EXPECT_EQ(Store.Forget(Key, last), 0);
  EXPECT_TRUE(Replay(last).empty());
  EXPECT_EQ(last, 0);
}

TEST_F(DbOfflineStoreTest, AddresseeCapRefusesAndDamagedRecordsAreSkipped) {
  TMessageObject probe;
  probe.MsgType = mtOfflineChat;
  probe.FromCode = "sender";
  probe.ToCode = Code;
  probe.Content = "x";
  probe.Serialize();
  // Room for two records of this size, not three.
  Store.Limits.MaxFileBytes = 2 * (5 + probe.FrameSize()) + 1;
  EXPECT_EQ(Put("x"), 1);
  EXPECT_EQ(Put("y"), 1);
  EXPECT_EQ(Put("z"), 0);
  // A record whose marker is damaged (written by hand) is dropped, the others replayed.
  {
    std::string hexKey;
    for (const unsigned char c : Key) {
      static const char digits[] = "0123456789abcdef";
      hexKey += digits[c >> 4];
      hexKey += digits[c & 15];
    }
    PGconn* connection = PQconnectdb(Conninfo.c_str());
    PGresult* result = PQexec(connection, ("INSERT INTO qel_offline (code, record) VALUES ('" +
                                           hexKey + "', decode('5b71656c3f3a000000000000', 'hex'))")
                                              .c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(connection);
    PQclear(result);
    PQfinish(connection);
  }
  std::int64_t last = 0;
  EXPECT_EQ(Replay(last), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(Store.Forget(Key, last), 0);
  EXPECT_TRUE(Replay(last).empty());
}

}  // namespace

// The metrics' exposition text and the parse of /proc/self/stat, on values set by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "MessageTypes.h"
#include "TProcessFigures.h"
#include "TServerMetrics.h"

namespace {

using namespace std::chrono_literals;

// Matches whole lines only: the newline put in front lets the first line match, and the one after
// means the text's last line must end with a newline too.
bool Has(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(TServerMetricsTest, LoginResultsGoToTheirLabelAndUnknownOnesToFailed) {
  TServerMetrics metrics;
  const struct {
    std::uint8_t Byte;
    const char* Label;
  } cases[] = {
      {WireByte(TLoginResult::Accepted), "accepted"},
      {WireByte(TLoginResult::WrongPassword), "wrong_password"},
      {WireByte(TLoginResult::NoSuchUser), "no_user"},
      {WireByte(TLoginResult::OnlineAlready), "already_online"},
      {WireByte(TLoginResult::Failed), "failed"},
  };
  // Each of the five results once, then byte 77, so "failed" ends at 2 and every other label at 1.
  for (const auto& c : cases)
    metrics.CountLogin(c.Byte);
  metrics.CountLogin(77);  // no such result: still a failed login
  const std::string text = metrics.Exposition({});
  for (const auto& c : cases) {
    const std::string line = std::string("qeltiko_logins_total{result=\"") + c.Label + "\"} " +
                             (std::string(c.Label) == "failed" ? "2" : "1");
    EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  }
}

TEST(TServerMetricsTest, GaugesGoDownAsWellAsUp) {
  TServerMetrics metrics;
  metrics.ConnectionOpened(TServerMetrics::TTransport::Tls);
  metrics.ConnectionOpened(TServerMetrics::TTransport::Tcp);
  metrics.ConnectionOpened(TServerMetrics::TTransport::Tcp);
  // TCP ends at two opened less one closed, 1; the queue nets 1000 − 400 = 600.
  metrics.ConnectionClosed(TServerMetrics::TTransport::Tcp);
  metrics.AddSendQueueBytes(1000);
  metrics.AddSendQueueBytes(-400);
  // UsersOnline and OfflineBytes are printed from this argument, not from anything the metrics
  // object counted.
  const std::string text = metrics.Exposition({.UsersOnline = 7, .OfflineBytes = 123});
  EXPECT_TRUE(Has(text, "qeltiko_connections{transport=\"tcp\"} 1")) << text;
  EXPECT_TRUE(Has(text, "qeltiko_connections{transport=\"tls\"} 1")) << text;
  EXPECT_TRUE(Has(text, "qeltiko_send_queue_bytes 600")) << text;
  EXPECT_TRUE(Has(text, "qeltiko_users_online 7")) << text;
  EXPECT_TRUE(Has(text, "qeltiko_offline_bytes 123")) << text;
}

TEST(TServerMetricsTest, DbHistogramBucketsAreCumulative) {
  TServerMetrics metrics;
  // A bucket counts every observation at or below its bound: 300 µs falls in all of them, 20 ms in
  // those from 0.025 up, and 60 s only in +Inf; the sum is 0.0003 + 0.02 + 60 = 60.0203.
  metrics.ObserveDb("LoginSQL", 300us);   // first bucket
  metrics.ObserveDb("LoginSQL", 20ms);    // le 0.025
  metrics.ObserveDb("LoginSQL", 60s);     // only +Inf
  metrics.ObserveDb("Odd\"Name\\", 1ms);  // quoted as the format wants
  const std::string text = metrics.Exposition({});
  const std::string at = "qeltiko_db_seconds_bucket{statement=\"LoginSQL\",le=";
  EXPECT_TRUE(Has(text, at + "\"0.0005\"} 1")) << text;
  EXPECT_TRUE(Has(text, at + "\"0.01\"} 1")) << text;
  EXPECT_TRUE(Has(text, at + "\"0.025\"} 2")) << text;
  EXPECT_TRUE(Has(text, at + "\"5\"} 2")) << text;
  EXPECT_TRUE(Has(text, at + "\"+Inf\"} 3")) << text;
  EXPECT_TRUE(Has(text, "qeltiko_db_seconds_count{statement=\"LoginSQL\"} 3")) << text;
  const std::string sum = "\nqeltiko_db_seconds_sum{statement=\"LoginSQL\"} ";
  const std::size_t sumAt = text.find(sum);
  ASSERT_NE(sumAt, std::string::npos) << text;
  EXPECT_NEAR(std::stod(text.substr(sumAt + sum.size())), 60.0203, 1e-9);
  // The double quote and the backslash in the label value each gain a backslash in front.
  EXPECT_TRUE(Has(text, "qeltiko_db_seconds_count{statement=\"Odd\\\"Name\\\\\"} 1")) << text;
}

TEST(TProcessFiguresTest, StatLineIsReadBehindTheCommandName) {
  // Field 2 holds spaces and a ')' of its own; utime 250, stime 150 ticks, starttime 1000
  // ticks after boot, vsize 8192000, rss 300 pages.
  const std::string stat =
      "4242 (qel) (x y) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 9 0 1000 "
      "8192000 300 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 17 1 0 0 0 0 0\n";
  // With 100 ticks a second, 4096-byte pages and boot at 1700000000: CPU is (250 + 150) / 100 = 4
  // s, resident is 300 pages, and start is 1700000000 + 1000 / 100.
  const auto figures = TProcessFigures::FromStat(stat, 100, 4096, 1700000000);
  ASSERT_TRUE(figures);
  EXPECT_DOUBLE_EQ(figures->CpuSeconds, 4.0);
  EXPECT_EQ(figures->VirtualBytes, 8192000u);
  EXPECT_EQ(figures->ResidentBytes, 300u * 4096u);
  EXPECT_DOUBLE_EQ(figures->StartTimeSeconds, 1700000010.0);

  // An empty line, a missing closing parenthesis, too few fields and a non-numeric field each give
  // no figures.
  for (const std::string bad : {"", "4242 (qel S 1", "4242 (qel) S 1 2 3", "4242 (q) S x"})
    EXPECT_FALSE(TProcessFigures::FromStat(bad, 100, 4096, 0)) << bad;
}

TEST(TProcessFiguresTest, ThisProcessHasFigures) {
  // Read takes the figures of this running test process, so they come from a real stat line.
  const auto figures = TProcessFigures::Read();
  ASSERT_TRUE(figures);
  EXPECT_GT(figures->ResidentBytes, 0u);
  EXPECT_GE(figures->VirtualBytes, figures->ResidentBytes);
  EXPECT_GE(figures->OpenFds, 3u);  // standard input, output and error
}

}  // namespace

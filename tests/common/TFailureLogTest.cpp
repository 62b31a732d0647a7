#include "TFailureLog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TLogLines.h"

namespace {

using namespace std::chrono_literals;

// text followed by n ("literal" + std::to_string draws a false -Wrestrict from GCC 12 at -O3).
std::string Numbered(std::string text, std::size_t n) {
  return text.append(std::to_string(n));
}

TEST(TFailureLogTest, AFloodOfOneCauseIsOneLinePerSecondWithItsCount) {
  TLogLines lines;
  for (std::size_t i = 0; i < 1000; ++i)
    lines.Log.Report("offline store cannot write", Numbered("temp/", i) + ".dat: full");
  EXPECT_EQ(lines.Count("\n"), 1u);
  EXPECT_EQ(lines.Count("offline store cannot write: temp/0.dat: full\n"), 1u);

  // Just short of the interval: still held back.
  lines.Advance(999ms);
  lines.Log.Report("offline store cannot write", "temp/x.dat: full");
  EXPECT_EQ(lines.Count("\n"), 1u);

  // The next line carries the count of what was held back since the last one.
  lines.Advance(1ms);
  lines.Log.Report("offline store cannot write", "temp/y.dat: full");
  EXPECT_EQ(lines.Count("offline store cannot write: temp/y.dat: full (1000 more since the last "
                        "line)\n"),
            1u);

  // Nothing held back: Flush adds nothing.
  lines.Log.Flush();
  EXPECT_EQ(lines.Count("\n"), 2u);
}

TEST(TFailureLogTest, CausesAreLimitedApartAndFlushTellsWhatWasHeldBack) {
  TLogLines lines;
  for (std::size_t i = 0; i < 10; ++i) {
    lines.Log.Report("database cannot be opened", Numbered("postgresql: refused ", i));
    lines.Log.Report("login failed", Numbered("LoginSQL: syntax error ", i));
  }
  EXPECT_EQ(lines.Count("\n"), 2u);
  EXPECT_EQ(lines.Count("database cannot be opened: postgresql: refused 0\n"), 1u);
  EXPECT_EQ(lines.Count("login failed: LoginSQL: syntax error 0\n"), 1u);

  lines.Log.Flush();
  EXPECT_EQ(lines.Count("\n"), 4u);
  EXPECT_EQ(lines.Count("database cannot be opened: the latest of them: postgresql: refused 9 "
                        "(9 more since the last line)\n"),
            1u);
  EXPECT_EQ(lines.Count("login failed: the latest of them: LoginSQL: syntax error 9 (9 more"), 1u);
}

TEST(TFailureLogTest, EveryReportIsOneLine) {
  struct TCase {
    std::string Cause;
    std::string Detail;
    std::string Written;
  };
  const std::vector<TCase> cases = {
      {"a", "Cannot establish connection.\nconnection refused\n\tIs the server running?\n",
       "a: Cannot establish connection. connection refused  Is the server running?\n"},
      {"b\r\nc", std::string("nul\0byte\x7f end \r\n", 16), "b  c: nul byte  end\n"},
      {"d", "", "d:\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Cause);
    TLogLines lines;
    lines.Log.Report(c.Cause, c.Detail);
    const std::string all = lines.All();
    ASSERT_GE(all.size(), c.Written.size());
    EXPECT_EQ(all.substr(all.size() - c.Written.size()), c.Written);
    EXPECT_EQ(lines.Count("\n"), 1u);
  }
}

// Causes are meant to be fixed texts; one that carries a changing value must not grow the table
// without end: past kMaxCauses live causes, reports share one limited line.
TEST(TFailureLogTest, TooManyCausesShareOneLimitedLine) {
  TLogLines lines;
  const std::size_t extra = 50;
  for (std::size_t i = 0; i < TFailureLog::kMaxCauses + extra; ++i)
    lines.Log.Report(Numbered("cause ", i), "x");
  EXPECT_EQ(lines.Count("\n"), TFailureLog::kMaxCauses + 1);
  EXPECT_EQ(lines.Count("other failures: cause 256: x\n"), 1u);

  // Once the interval has passed, quiet causes make room again.
  lines.Advance(1s);
  lines.Log.Report("a new cause", "y");
  EXPECT_EQ(lines.Count("a new cause: y\n"), 1u);
}

TEST(TFailureLogTest, ReportsFromManyThreadsAreCountedOnce) {
  TLogLines lines;
  constexpr int kThreads = 4;
  constexpr int kReports = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kReports; ++i)
        lines.Log.Report("connection closed as too slow", "127.0.0.1:1");
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  lines.Log.Flush();
  EXPECT_EQ(lines.Count("\n"), 2u);
  EXPECT_EQ(lines.Count(Numbered("(", kThreads * kReports - 1) + " more since the last line)"), 1u);
}

// The process's log writes to file descriptor 2, stamped like the console's connection log.
TEST(TFailureLogTest, ProcessLogWritesToStandardError) {
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(::fileno(capture), STDERR_FILENO), STDERR_FILENO);
  TFailureLog::Process().Report("failure log test", "seen on standard error");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::string text(4096, '\0');
  text.resize(::pread(::fileno(capture), text.data(), text.size(), 0));
  std::fclose(capture);
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\] failure log test: seen on standard error\n)")))
      << text;
}

}  // namespace

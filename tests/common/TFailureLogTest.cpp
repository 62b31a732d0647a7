#include "TFailureLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TEpisodeLog.h"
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
  // Stamped, unless this test itself runs under systemd with its standard error in the journal.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"((\[\d\d-\d\d \d\d:\d\d:\d\d\] error: |<3>)failure log test: seen on )"
                       R"(standard error\n)")))
      << text;
}

using TLevel = TFailureLog::TLevel;
using TStyle = TFailureLog::TStyle;

// Every line begins with its level: a stamp and the level's name for a terminal or a file,
// syslog's priority alone for the journal (which stamps lines itself). Held-back repeats go
// out at their cause's level, and the rate limit and the one-line rule hold in both styles.
TEST(TFailureLogTest, EveryLineBeginsWithItsLevelInEitherStyle) {
  const struct {
    TLevel Level;
    std::string Stamped;  // after the stamp
    std::string Journal;
  } cases[] = {
      {TLevel::Error, " error: ", "<3>"},
      {TLevel::Warning, " warning: ", "<4>"},
      {TLevel::Notice, " notice: ", "<5>"},
  };
  const std::regex stamp(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\])");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Journal);
    for (const TStyle style : {TStyle::Stamped, TStyle::Journal}) {
      TLogLines lines(style);
      const std::string begins = style == TStyle::Journal ? c.Journal : c.Stamped;
      for (int i = 0; i < 3; ++i)
        lines.Log.Report(c.Level, "disk nearly full", "temp/\nline " + std::to_string(i));
      lines.Log.Write(c.Level, "said once\nand whole");
      lines.Log.Flush();
      const std::vector<std::string> written = lines.Copy();
      const std::vector<std::string> expected = {
          "disk nearly full: temp/ line 0\n", "said once and whole\n",
          "disk nearly full: the latest of them: temp/ line 2 (2 more since the last line)\n"};
      ASSERT_EQ(written.size(), expected.size()) << lines.All();
      for (std::size_t i = 0; i < expected.size(); ++i) {
        std::string line = written[i];
        if (style == TStyle::Stamped) {
          std::smatch found;
          ASSERT_TRUE(std::regex_search(line, found, stamp, std::regex_constants::match_continuous))
              << line;
          line = line.substr(static_cast<std::size_t>(found.length()));
        }
        EXPECT_EQ(line, begins + expected[i]);
      }
    }
  }
}

// A report with no level given is a failure, and an episode's refusal a warning.
TEST(TFailureLogTest, PlainReportsAreErrorsAndEpisodesWarnings) {
  TLogLines lines(TStyle::Journal);
  lines.Log.Report("database cannot be opened", "refused");
  TEpisodeLog episodes(lines.Log);
  episodes.Report("connection refused: too many from one address", "192.0.2.7", "192.0.2.7: 65");
  EXPECT_EQ(lines.All(),
            "<3>database cannot be opened: refused\n"
            "<4>connection refused: too many from one address: 192.0.2.7: 65\n");
}

// The journal's prefix is for the journal only: JOURNAL_STREAM must name the very file open
// as standard error, so a child whose output was sent elsewhere stamps its lines as usual.
TEST(TFailureLogTest, JournalStyleOnlyWhenTheStreamIsTheOneNamed) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  struct stat opened {};
  ASSERT_EQ(::fstat(::fileno(file), &opened), 0);
  const std::string device = std::to_string(static_cast<unsigned long long>(opened.st_dev));
  const std::string inode = std::to_string(static_cast<unsigned long long>(opened.st_ino));
  const struct {
    std::optional<std::string> Variable;
    TStyle Style;
  } cases[] = {
      {device + ":" + inode, TStyle::Journal},
      {std::nullopt, TStyle::Stamped},
      {device + ":" + std::to_string(opened.st_ino + 1), TStyle::Stamped},
      {std::to_string(opened.st_dev + 1) + ":" + inode, TStyle::Stamped},
      {"", TStyle::Stamped},
      {device, TStyle::Stamped},
      {device + ":", TStyle::Stamped},
      {":" + inode, TStyle::Stamped},
      {device + ":" + inode + "x", TStyle::Stamped},
      {device + ":" + inode + ":1", TStyle::Stamped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Variable.value_or("(unset)"));
    EXPECT_EQ(TFailureLog::StyleFor(c.Variable ? c.Variable->c_str() : nullptr, ::fileno(file)),
              c.Style);
  }
  std::fclose(file);
}

}  // namespace

#include "AsciiText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(AsciiTextTest, ComparesIgnoringOnlyAsciiCase) {
  struct TCase {
    std::string A, B;
    bool Equal;
  };
  const std::vector<TCase> cases = {
      {"UserCode", "usercode", true},
      {"abc01", "ABC01", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit, but are not letters
      // GBK bytes are never folded: 0xD5 0xC5 and 0xF5 0xE5 differ by the same bit.
      {"\xD5\xC5", "\xF5\xE5", false},
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.A + " / " + c.B);
    EXPECT_EQ(EqualsIgnoreAsciiCase(c.A, c.B), c.Equal);
    // Strings found equal hash equal when folded.
    if (c.Equal) {
      EXPECT_EQ(Fnv1a64(c.A, true), Fnv1a64(c.B, true));
    }
  }
}

// Codes fold their single-byte ASCII letters only: a GBK trail byte in 'A'..'Z' is part of
// another character than the same byte in 'a'..'z' (丄丅 81 41 81 42, 乤乥 81 61 81 62).
TEST(AsciiTextTest, CodesFoldAsciiLettersButNoTrailByte) {
  struct TCase {
    std::string A, B;
    bool Same;
  };
  const std::vector<TCase> cases = {
      {"ABC12", "abc12", true},
      {"\x81\x41\x81\x42", "\x81\x61\x81\x62", false},
      {"A\x81\x41", "a\x81\x41", true},
      {"\x81\x41" "A", "\x81\x41" "a", true},  // after a whole character, a letter again
      {"\xD5\xC5Z", "\xD5\xC5z", true},
      {"\x81", "\x81", true},  // a lead byte at the end stands alone
      {"Z\x81", "z\x81", true},
      {"\x80"
       "A",
       "\x80"
       "a",
       true},  // 0x80 leads nothing
      {"\xFF"
       "A",
       "\xFF"
       "a",
       true},  // nor does 0xFF
      {"\xFE"
       "A",
       "\xFE"
       "a",
       false},  // 0xFE does
      {"\x81\x41", "\x81\x41\x41", false},
      {"[", "{", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.A) + " / " + testing::PrintToString(c.B));
    EXPECT_EQ(SameCode(c.A, c.B), c.Same);
    EXPECT_EQ(FoldCode(c.A) == FoldCode(c.B), c.Same);
    EXPECT_EQ(FoldCode(c.A).size(), c.A.size());
    EXPECT_EQ(CodeHash(c.A), Fnv1a64(FoldCode(c.A)));
    if (c.Same) {
      EXPECT_EQ(CodeHash(c.A), CodeHash(c.B));
    }
  }
  EXPECT_EQ(FoldCode("AbC\x81\x41Z"), "abc\x81\x41z");
}

TEST(AsciiTextTest, HashIsTheStandardFnv1a) {
  // File names made from it must not change between builds.
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ull);
  EXPECT_NE(Fnv1a64("ABC"), Fnv1a64("abc"));
  EXPECT_EQ(Fnv1a64("ABC", true), Fnv1a64("abc"));
}

TEST(AsciiTextTest, SplitsLinesAtCrLfAndCrLf) {
  using TLines = std::vector<std::string>;
  struct TCase {
    std::string Text;
    TLines Lines;
  };
  const std::vector<TCase> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\n", {"a"}},  // a final break adds no line
      {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"a\n\r", {"a", ""}},  // LF CR is two breaks
      {std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Text));
    EXPECT_EQ(SplitLines(c.Text), c.Lines);
  }
}

}  // namespace

/*
 * Tests for TCFGObject that build configuration files by hand and check how they load and save.
 * Each file is a zlib stream of a payload: a 4-byte length, then values separated by 0x01.
 * Payload, Separated and Deflate build such files, and Inflate reads saved files back so they can
 * be compared as text. Each test gets its own temporary folder, and objects are kept in inner
 * scopes because a living TCFGObject keeps other openers of the same file out.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "TCFGObject.h"
#include "TFileSizeLimit.h"
#include "TTempFolder.h"

namespace {

namespace fs = std::filesystem;
using Bytes = TFileBytes;

// The payload for a text: its 4-byte little-endian length (or statedLength), then the text.
std::string Payload(const std::string& text, std::int64_t statedLength = -2) {
  // The default of -2 means "use the real text size". Any other value, even -1, is written as
  // given, so tests can build files whose stated length is wrong.
  const auto n =
      static_cast<std::int32_t>(statedLength == -2 ? std::int64_t(text.size()) : statedLength);
  // The four length bytes are copied in host byte order, ahead of the text.
  std::string p(4, '\0');
  std::memcpy(p.data(), &n, 4);
  return p + text;
}

Bytes Deflate(const std::string& payload) {
  // compressBound gives the worst-case output size, so compress2 always has room. The buffer is
  // then cut to the size zlib reports, and level 9 matches the 0xDA header byte checked later.
  uLongf size = compressBound(payload.size());
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, reinterpret_cast<const Bytef*>(payload.data()),
                      payload.size(), 9),
            Z_OK);
  out.resize(size);
  return out;
}

std::string Inflate(const Bytes& stream) {
  // This is a fixed 1 MiB buffer. It holds every saved payload here, the largest being about 20000
  // bytes of noise, and a bigger one would make uncompress fail the expectation.
  std::string out(1 << 20, '\0');
  uLongf size = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size, stream.data(), stream.size()),
            Z_OK);
  out.resize(size);
  return out;
}

// The file separates values with 0x01; tests write '|' for it.
std::string Separated(std::string text) {
  // Every '|' becomes a separator, so no test value can hold a literal '|'.
  for (char& c : text) {
    if (c == '|')
      c = '\x01';
  }
  return text;
}

class TCFGObjectTest : public ::testing::Test {
 protected:
  void WritePayload(const std::string& payload) { WriteFileBytes(File, Deflate(payload)); }

  // Members are initialised in declaration order, so Temp must come before Dir and File, which are
  // built from its path.
  TTempFolder Temp{"qel-cfg"};
  const fs::path Dir = Temp.Path();
  const fs::path File = Dir / "imserver.cfg";
};

TEST_F(TCFGObjectTest, ExampleGivesTheExactPayloadAndLoadsInFieldOrder) {
  TCFGObject::CreateFile(Dir, 9000, "A", "B", "C", "D", "E", "F");
  const Bytes stream = ReadFileBytes(File);
  ASSERT_GE(stream.size(), 2u);
  EXPECT_EQ(stream[0], 0x78);  // zlib, 32 KiB window
  EXPECT_EQ(stream[1], 0xDA);  // level 9
  // There are 20 bytes: the length 0x10 (16) in four bytes, then "9000", six letters and six
  // separators (4 + 6 + 6 = 16). The explicit size keeps the embedded zero bytes.
  const std::string expected(
      "\x10\x00\x00\x00"
      "9000\x01"
      "A\x01"
      "B\x01"
      "C\x01"
      "D\x01"
      "E\x01"
      "F",
      20);
  EXPECT_EQ(Inflate(stream), expected);
  // Matching a fresh Deflate byte for byte shows CreateFile compresses the payload itself at level
  // 9, with nothing added.
  EXPECT_EQ(stream, Deflate(expected));

  TCFGObject cfg(Dir);
  EXPECT_EQ(cfg.FilePath(), File);
  EXPECT_EQ(cfg.Port, 9000);
  EXPECT_EQ(cfg.ConnString, "A");
  EXPECT_EQ(cfg.RegisterSQL, "B");
  EXPECT_EQ(cfg.UpdateSQL, "C");
  EXPECT_EQ(cfg.LoginSQL, "D");
  EXPECT_EQ(cfg.UserQuerySQL, "E");
  EXPECT_EQ(cfg.GroupQuerySQL, "F");

  // Saving unchanged values writes the same stream again.
  cfg.SaveCFG();
  EXPECT_EQ(ReadFileBytes(File), stream);
}

// Only an eighth value of exactly PasswordHash=argon2id turns hashing on. Another algorithm name
// leaves it off, and so does the setting pushed to the ninth place by an extra value.
TEST_F(TCFGObjectTest, EighthValueTurnsPasswordHashingOnAndSavingKeepsIt) {
  const struct {
    const char* Text;
    bool Hash;
  } cases[] = {
      {"6|c|r|u|l|q|g", false},
      {"6|c|r|u|l|q|g|PasswordHash=argon2id", true},
      {"6|c|r|u|l|||PasswordHash=argon2id", true},
      {"6|c|r|u|l|q|g|PasswordHash=md5", false},
      {"6|c|r|u|l|q|g|h|PasswordHash=argon2id", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    WritePayload(Payload(Separated(c.Text)));
    TCFGObject cfg(Dir);
    EXPECT_EQ(cfg.HashPasswords, c.Hash);
  }

  fs::create_directory(Dir / "new");
  // The trailing true writes the password setting. The empty user and group queries still take
  // their places, so the setting stays eighth.
  TCFGObject::CreateFile(Dir / "new", 9000, "c", "r", "u", "l", "", "", true);
  EXPECT_EQ(Inflate(ReadFileBytes(Dir / "new" / "imserver.cfg")),
            Payload(Separated("9000|c|r|u|l|||PasswordHash=argon2id")));
  TCFGObject cfg(Dir / "new");
  EXPECT_TRUE(cfg.HashPasswords);
  cfg.Port = 7000;
  cfg.SaveCFG();
  EXPECT_EQ(Inflate(ReadFileBytes(Dir / "new" / "imserver.cfg")),
            Payload(Separated("7000|c|r|u|l|||PasswordHash=argon2id")));
  cfg.HashPasswords = false;
  cfg.SaveCFG();
  EXPECT_EQ(Inflate(ReadFileBytes(Dir / "new" / "imserver.cfg")),
            Payload(Separated("7000|c|r|u|l||")));
}

// An absent or unreadable MaxCodeLength gives 20. In these cases 8, 32 and 40 are taken, while 0,
// 4097, a sign, a suffix or nothing fall back. The key's order against PasswordHash does not
// matter, but an extra positional value stops it being read.
TEST_F(TCFGObjectTest, MaxCodeLengthIsOptionalAndSavingKeepsIt) {
  const struct {
    const char* Text;
    bool Hash;
    std::uint32_t Length;
  } cases[] = {
      {"6|c|r|u|l|q|g", false, 20},
      {"6|c|r|u|l|q|g|MaxCodeLength=32", false, 32},
      {"6|c|r|u|l|q|g|PasswordHash=argon2id|MaxCodeLength=8", true, 8},
      {"6|c|r|u|l|q|g|MaxCodeLength=8|PasswordHash=argon2id", true, 8},
      {"6|c|r|u|l|q|g|MaxCodeLength=0", false, 20},
      {"6|c|r|u|l|q|g|MaxCodeLength=4097", false, 20},
      {"6|c|r|u|l|q|g|MaxCodeLength=-5", false, 20},
      {"6|c|r|u|l|q|g|MaxCodeLength=12x", false, 20},
      {"6|c|r|u|l|q|g|MaxCodeLength=", false, 20},
      {"6|c|r|u|l|q|g|h|MaxCodeLength=8", false, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    WritePayload(Payload(Separated(c.Text)));
    TCFGObject cfg(Dir);
    EXPECT_EQ(cfg.HashPasswords, c.Hash);
    EXPECT_EQ(cfg.MaxCodeLength, c.Length);
  }

  fs::create_directory(Dir / "new");
  TCFGObject::CreateFile(Dir / "new", 9000, "c", "r", "u", "l", "", "", true);
  {
    TCFGObject cfg(Dir / "new");
    EXPECT_EQ(cfg.MaxCodeLength, 20u);
    cfg.MaxCodeLength = 40;
    cfg.SaveCFG();
  }
  // After the password setting, which older readers look for as the eighth value.
  EXPECT_EQ(Inflate(ReadFileBytes(Dir / "new" / "imserver.cfg")),
            Payload(Separated("9000|c|r|u|l|||PasswordHash=argon2id|MaxCodeLength=40")));
  TCFGObject cfg(Dir / "new");
  EXPECT_EQ(cfg.MaxCodeLength, 40u);
  cfg.Port = 7000;
  cfg.HashPasswords = false;
  cfg.SaveCFG();
  // With hashing off, the eighth place is left empty and MaxCodeLength follows it. Setting the
  // length back to 20 drops the key entirely.
  EXPECT_EQ(Inflate(ReadFileBytes(Dir / "new" / "imserver.cfg")),
            Payload(Separated("7000|c|r|u|l|||MaxCodeLength=40")));
  cfg.MaxCodeLength = 20;
  cfg.SaveCFG();
  EXPECT_EQ(Inflate(ReadFileBytes(Dir / "new" / "imserver.cfg")),
            Payload(Separated("7000|c|r|u|l||")));
}

// The per-address limits: each key read when it holds 0 to the largest, its default otherwise;
// saved after MaxCodeLength only when not the default, so older readers stop before them.
TEST_F(TCFGObjectTest, AddressLimitsAreOptionalAndSavingKeepsThem) {
  using TLimits = TCFGObject::TAddressLimits;
  // The defaults are {64, 256, 10}. A value of 0 is accepted, while 1000001, -1, an empty value or
  // a suffix give the default for that key only.
  const struct {
    const char* Text;
    TLimits Limits;
  } cases[] = {
      {"6|c|r|u|l|q|g", {64, 256, 10}},
      {"6|c|r|u|l|q|g|MaxNotLoggedInPerAddress=500", {500, 256, 10}},
      {"6|c|r|u|l|q|g|MaxCodeLength=8|MaxLoggedInPerAddress=0|RegistrationsPerMinute=3",
       {64, 0, 3}},
      {"6|c|r|u|l|q|g|RegistrationsPerMinute=3|PasswordHash=argon2id|MaxNotLoggedInPerAddress=1",
       {1, 256, 3}},
      {"6|c|r|u|l|q|g|MaxLoggedInPerAddress=1000001", {64, 256, 10}},
      {"6|c|r|u|l|q|g|MaxLoggedInPerAddress=-1", {64, 256, 10}},
      {"6|c|r|u|l|q|g|MaxLoggedInPerAddress=", {64, 256, 10}},
      {"6|c|r|u|l|q|g|RegistrationsPerMinute=2x", {64, 256, 10}},
      {"6|c|r|u|l|q|g|h|RegistrationsPerMinute=2", {64, 256, 10}},
  };
  for (const auto& c : cases) {
    WritePayload(Payload(Separated(c.Text)));
    EXPECT_EQ(TCFGObject(Dir).AddressLimits, c.Limits) << c.Text;
  }

  fs::create_directory(Dir / "new");
  TCFGObject::CreateFile(Dir / "new", 9000, "c", "r", "u", "l", "", "", true);
  {
    TCFGObject cfg(Dir / "new");
    EXPECT_EQ(cfg.AddressLimits, TLimits{});
    cfg.MaxCodeLength = 40;
    cfg.AddressLimits.MaxLoggedInPerAddress = 0;
    cfg.AddressLimits.RegistrationsPerMinute = 60;
    cfg.SaveCFG();
  }
  EXPECT_EQ(Inflate(ReadFileBytes(Dir / "new" / "imserver.cfg")),
            Payload(Separated("9000|c|r|u|l|||PasswordHash=argon2id|MaxCodeLength=40|"
                              "MaxLoggedInPerAddress=0|RegistrationsPerMinute=60")));
  TCFGObject cfg(Dir / "new");
  // MaxNotLoggedInPerAddress was never changed, so it loads at its default of 64 without being
  // written.
  EXPECT_EQ(cfg.AddressLimits, (TLimits{64, 0, 60}));
  cfg.AddressLimits = {};
  cfg.SaveCFG();
  EXPECT_EQ(Inflate(ReadFileBytes(Dir / "new" / "imserver.cfg")),
            Payload(Separated("9000|c|r|u|l|||PasswordHash=argon2id|MaxCodeLength=40")));
}

// The payload order is port, connection, register, update, login, user query, group query. The
// distinct texts show update is written before login.
TEST_F(TCFGObjectTest, SaveWritesUpdateBeforeLogin) {
  TCFGObject::CreateFile(Dir, 9000, "conn", "reg", "upd", "login", "uq", "gq");
  TCFGObject cfg(Dir);
  cfg.Port = 7000;
  cfg.UpdateSQL = "UPDATE u";
  cfg.LoginSQL = "SELECT l";
  cfg.SaveCFG();
  EXPECT_EQ(Inflate(ReadFileBytes(File)),
            Payload(Separated("7000|conn|reg|UPDATE u|SELECT l|uq|gq")));
}

// Payload texts and what they load as, values written with '|' for the 0x01 separator.
TEST_F(TCFGObjectTest, LoadsPayloadTexts) {
  // These bytes are not valid UTF-8, so an equal result shows loading copies the bytes without any
  // conversion.
  const std::string gbk = "\xc1\xac\xbd\xd3\xd7\xd6\xb7\xfb";  // GBK, not UTF-8
  // A bad or empty port gives 900, and missing values after the fifth load empty. A CR LF pair
  // vanishes, but a lone LF acts as a separator: in "r\nx" the x becomes UpdateSQL and "g" falls
  // off the end.
  const struct {
    const char* Name;
    std::string Text;
    std::string Loaded;  // Port, then the six texts
  } cases[] = {
      {"all texts empty", "9000||||||", "9000||||||"},
      {"empty group query", "1|c|r|u|l|q|", "1|c|r|u|l|q|"},
      {"run of empty values", "2|||u|||g", "2|||u|||g"},
      {"exactly five values", "3|c|r|u|l", "3|c|r|u|l||"},
      {"port not a number", "abc|c|r|u|l|q|g", "900|c|r|u|l|q|g"},
      {"port empty", "|c|r|u|l|q|g", "900|c|r|u|l|q|g"},
      {"CR LF pairs dropped", "4|c|r|u|SELECT a\r\nFROM t|q\r\n|g", "4|c|r|u|SELECT aFROM t|q|g"},
      {"lone LF splits and shifts", "5|c|r\nx|u|l|q|g", "5|c|r|x|u|l|q"},
      {"values after the seventh ignored", "6|c|r|u|l|q|g|h", "6|c|r|u|l|q|g"},
      {"GBK bytes unchanged", "7|" + gbk + "|r|u|l|q|" + gbk, "7|" + gbk + "|r|u|l|q|" + gbk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WritePayload(Payload(Separated(c.Text)));
    TCFGObject cfg(Dir);
    // Loaded uses '|' directly, so the loaded values are joined with '|' rather than passed
    // through Separated.
    EXPECT_EQ(std::to_string(cfg.Port) + "|" + cfg.ConnString + "|" + cfg.RegisterSQL + "|" +
                  cfg.UpdateSQL + "|" + cfg.LoginSQL + "|" + cfg.UserQuerySQL + "|" +
                  cfg.GroupQuerySQL,
              c.Loaded);
  }
}

TEST_F(TCFGObjectTest, EmptyTextsRoundTrip) {
  TCFGObject::CreateFile(Dir, 9000, "c", "r", "u", "l", "q", "g");
  {
    TCFGObject cfg(Dir);
    cfg.ConnString = cfg.RegisterSQL = cfg.UpdateSQL = cfg.LoginSQL = cfg.UserQuerySQL =
        cfg.GroupQuerySQL = "";
    cfg.SaveCFG();
  }
  // Six empty texts are still saved with their six separators, so the file keeps all seven values.
  EXPECT_EQ(Inflate(ReadFileBytes(File)), Payload(Separated("9000||||||")));
  TCFGObject cfg(Dir);
  EXPECT_EQ(cfg.Port, 9000);
  EXPECT_EQ(cfg.ConnString + cfg.RegisterSQL + cfg.UpdateSQL + cfg.LoginSQL + cfg.UserQuerySQL +
                cfg.GroupQuerySQL,
            "");
}

// PortFromText takes the whole text as a decimal number with an optional sign, within the int32
// range. Anything else gives 900: 2147483648 overflows, " 80" has a space and "0x50" is hex.
TEST_F(TCFGObjectTest, PortConversion) {
  const std::vector<std::pair<std::string, std::int32_t>> cases = {
      {"9000", 9000},
      {"0", 0},
      {"-5", -5},
      {"+7", 7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", 900},
      {"-2147483649", 900},
      {"99999999999999999999", 900},
      {"", 900},
      {"-", 900},
      {"+", 900},
      {" 80", 900},
      {"80 ", 900},
      {"8O", 900},
      {"0x50", 900},
      {"$50", 900},
      {"1e3", 900},
  };
  for (const auto& [text, port] : cases) {
    EXPECT_EQ(TCFGObject::PortFromText(text), port) << '"' << text << '"';
  }
}

TEST_F(TCFGObjectTest, ShorterSaveCutsTheFile) {
  // The fixed seed makes the 20000 letters the same on every run. They make the first file far
  // longer than the saved one.
  std::mt19937 random(7);
  std::string noise(20000, '\0');
  for (char& c : noise)
    c = static_cast<char>('a' + random() % 26);
  TCFGObject::CreateFile(Dir, 9000, noise, "r", "u", "l", "q", "g");
  {
    TCFGObject cfg(Dir);
    ASSERT_EQ(cfg.ConnString, noise);
    cfg.ConnString = "short";
    cfg.SaveCFG();
  }
  const Bytes expected = Deflate(Payload(Separated("9000|short|r|u|l|q|g")));
  // Equality with the short stream alone shows the save cut the file, leaving no tail of the
  // longer earlier stream.
  EXPECT_EQ(ReadFileBytes(File), expected);
  TCFGObject cfg(Dir);
  EXPECT_EQ(cfg.ConnString, "short");
}

TEST_F(TCFGObjectTest, SecondOpenerIsRefusedWhileTheObjectLives) {
  TCFGObject::CreateFile(Dir, 9000, "c", "r", "u", "l", "q", "g");
  {
    TCFGObject first(Dir);
    try {
      TCFGObject second(Dir);
      FAIL() << "second opener was let in";
    } catch (const TCFGError& e) {
      // The refusal message names both the file path and the word "locked".
      EXPECT_NE(std::string(e.what()).find(File.string()), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
    }
  }
  // Once first has gone out of scope, opening the file succeeds again.
  EXPECT_NO_THROW(TCFGObject again(Dir));
}

// Every file that cannot be loaded fails with a message naming the file and the reason.
TEST_F(TCFGObjectTest, UnloadableFilesFailWithPathAndReason) {
  const Bytes good = Deflate(Payload(Separated("9000|c|r|u|l|q|g")));
  struct TCase {
    const char* Name;
    std::optional<Bytes> Contents;  // none: no file
    const char* Reason;
  };
  // The zlib reasons come from its own messages. Flipping the last byte damages the Adler-32
  // checksum that ends every zlib stream, while half a stream ends before its end marker. The last
  // payload holds only two bytes, fewer than its four-byte length field.
  const std::vector<TCase> cases = {
      {"missing", std::nullopt, "No such file or directory"},
      {"empty", Bytes{}, "empty"},
      {"not zlib", Bytes{'[', 's', 'e', 't', 't', 'i', 'n', 'g', 's', ']'},
       "incorrect header check"},
      {"stream cut short", Bytes(good.begin(), good.begin() + good.size() / 2), "ends before"},
      {"checksum damaged",
       [&] {
         Bytes b = good;
         b.back() ^= 0xFF;
         return b;
       }(),
       "incorrect data check"},
      {"empty payload", Deflate(""), "too few values: 0"},
      {"four values", Deflate(Payload(Separated("9000|c|r|u"))), "too few values: 4"},
      {"length larger than the data", Deflate(Payload(Separated("9000|c|r|u|l"), 100)), "larger"},
      {"negative length", Deflate(Payload(Separated("9000|c|r|u|l"), -1)), "negative"},
      {"payload shorter than its length", Deflate(std::string("\x05\x00", 2)), "shorter"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The file is removed on every pass, so the "missing" case really has no file and the others
    // start fresh.
    fs::remove(File);
    if (c.Contents)
      WriteFileBytes(File, *c.Contents);
    try {
      TCFGObject cfg(Dir);
      ADD_FAILURE() << "loaded";
    } catch (const TCFGError& e) {
      const std::string message = e.what();
      // rfind with a start position of 0 checks that the message begins with the path and ": ".
      EXPECT_EQ(message.rfind(File.string() + ": ", 0), 0u) << message;
      EXPECT_NE(message.find(c.Reason), std::string::npos) << message;
    }
  }
}

TEST_F(TCFGObjectTest, CreateFileRefusesAnExistingFile) {
  TCFGObject::CreateFile(Dir, 9000, "c", "r", "u", "l", "q", "g");
  const Bytes before = ReadFileBytes(File);
  // A second CreateFile throws, and the bytes that follow show the existing file was not
  // overwritten.
  EXPECT_THROW(TCFGObject::CreateFile(Dir, 1, "x", "x", "x", "x", "x", "x"), TCFGError);
  EXPECT_EQ(ReadFileBytes(File), before);
}

// A save that runs out of space (here: the file size limit) fails before touching the file.
TEST_F(TCFGObjectTest, FailedSaveLeavesTheFileIntact) {
  TCFGObject::CreateFile(Dir, 9000, "c", "r", "u", "l", "q", "g");
  const Bytes before = ReadFileBytes(File);
  {
    TCFGObject cfg(Dir);
    std::mt19937 random(11);
    // Random bytes barely compress, so the new stream is well over 100 bytes larger than the old
    // file and goes past the limit.
    cfg.ConnString.resize(50000);
    for (char& c : cfg.ConnString)
      c = static_cast<char>(random());

    bool threw = false;
    try {
      // The limit is built inside the try block, so it ends with that block, before the file is
      // read again.
      TFileSizeLimit limit(before.size() + 100);
      cfg.SaveCFG();
    } catch (const TCFGError& e) {
      threw = true;
      EXPECT_NE(std::string(e.what()).find(File.string()), std::string::npos) << e.what();
    }
    EXPECT_TRUE(threw);
  }
  EXPECT_EQ(ReadFileBytes(File), before);
  TCFGObject cfg(Dir);
  // Reloading gives the old "c", so the failed save wrote nothing to the file.
  EXPECT_EQ(cfg.ConnString, "c");
}

}  // namespace

// The desktop client's helpers that need no server: the settings file, the reading of
// integers, the registration rules, the folder listing and the grey face picture.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImage>
#include <QSet>
#include <filesystem>
#include <fstream>
#include <optional>

#include "TTempFolder.h"
#include "TqelDataModule.h"
#include "TqelTikoMainForm.h"
#include "TqelTikoPlaces.h"
#include "TqelTikoRegisterForm.h"

namespace fs = std::filesystem;

namespace {

// Writes the text through a temporary stream, creating or truncating the file; the default "x"
// just makes the file non-empty.
void WriteFile(const fs::path& path, const std::string& text = "x") {
  std::ofstream(path) << text;
}

// Converts through std::string, so the QString holds the path's native narrow spelling.
QString Q(const fs::path& path) {
  return QString::fromStdString(path.string());
}

// Each case gives the settings text and the host and port that ReadSettings must return; 9000 is
// the fallback port whenever the file, the [qelTiko] section or a readable ServerPort is missing.
TEST(AppSettingsTest, ServerAddressDefaultsAndPortForms) {
  const struct {
    const char* Ini;  // null: no file
    const char* Host;
    int Port;
  } cases[] = {
      {nullptr, "", 9000},
      {"", "", 9000},
      {"[other]\nServerHost=x\nServerPort=1\n", "", 9000},
      {"[qelTiko]\nServerHost=chat.example\n", "chat.example", 9000},
      {"[qelTiko]\nServerHost=127.0.0.1\nServerPort=9100\n", "127.0.0.1", 9100},
      {"[qelTiko]\nServerPort=0x2328\n", "", 9000},
      {"[qelTiko]\nServerPort=0X2329\n", "", 9001},
      {"[qelTiko]\nServerPort=$2328\n", "", 9000},
      {"[qelTiko]\nServerPort=  9200\n", "", 9200},
      {"[qelTiko]\nServerPort=abc\n", "", 9000},
      {"[qelTiko]\nServerPort=9100x\n", "", 9000},
      {"[qelTiko]\nServerPort=\n", "", 9000},
      {"[qelTiko]\nServerPort=99999999999\n", "", 9000},
      {"[qelTiko]\nServerPort=-5\n", "", -5},
  };
  TTempFolder folder("qel-settings");
  int index = 0;
  for (const auto& c : cases) {
    // A file per case: QSettings keeps what it read of a path for the life of the process.
    const fs::path ini = folder.Path() / std::to_string(index++) / "qelTiko.ini";
    // The folder is made even when no file is written, so the null case reads a missing file in an
    // existing folder.
    fs::create_directories(ini.parent_path());
    if (c.Ini)
      WriteFile(ini, c.Ini);
    const TqelDataModule::TServerAddress address = TqelDataModule::ReadSettings(Q(ini));
    EXPECT_EQ(address.Host, QString::fromUtf8(c.Host)) << (c.Ini ? c.Ini : "(no file)");
    EXPECT_EQ(address.Port, c.Port) << (c.Ini ? c.Ini : "(no file)");
  }
}

// TextToInteger returns no value unless the whole text is one integer: leading spaces are allowed
// but not a tab or trailing spaces, and "$", "x" and "0x" mark hex.
TEST(AppSettingsTest, TextToIntegerReadsWholeTextsOnly) {
  const struct {
    const char* Text;
    std::optional<qint64> Value;
  } cases[] = {
      {"12345", 12345},
      {"-1234", -1234},
      {"+7", 7},
      {"  123", 123},
      {"-0001", -1},
      {"$ff", 255},
      {"x1F", 31},
      {"0x1f", 31},
      {"0X1F", 31},
      {"-$10", -16},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"$FFFFFFFFFFFFFFFF", -1},
      {"9223372036854775808", std::nullopt},
      {"$10000000000000000", std::nullopt},
      {"12a45", std::nullopt},
      {"12 ", std::nullopt},
      {"\t5", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"0x-1", std::nullopt},
      {"１２３", std::nullopt},  // full-width digits
  };
  for (const auto& c : cases)
    EXPECT_EQ(TqelDataModule::TextToInteger(QString::fromUtf8(c.Text)), c.Value) << c.Text;
}

// A build tree keeps everything beside the program; an installed client takes the shared
// pictures and makes the user's qelTiko.ini from the installed one once, never again.
TEST(AppPlacesTest, BuildTreeOrInstalledLayout) {
  const TTempFolder folder("qel-places");
  const fs::path build = folder.Path() / "build" / "bin";
  // The "face" folder beside the program is what marks a build tree, and Find creates nothing
  // under the config folder in that case.
  fs::create_directories(build / "face");
  const fs::path config = folder.Path() / "home" / ".config" / "qelTiko";
  TqelTikoPlaces places = TqelTikoPlaces::Find(Q(build), Q(config));
  EXPECT_EQ(places.AssetFolder, Q(build));
  EXPECT_EQ(places.IniFile, Q(build / "qelTiko.ini"));
  EXPECT_FALSE(fs::exists(config));

  const fs::path usr = folder.Path() / "usr";
  fs::create_directories(usr / "bin");
  fs::create_directories(usr / "share" / "qeltiko" / "face");
  const fs::path installedIni = usr / "share" / "qeltiko" / "qelTiko.ini";
  WriteFile(installedIni, "[qelTiko]\nServerHost=chat.example\nServerPort=9100\n");
  // The installed file is left read-only, so the owner-write check below shows Find gives the
  // user's copy write permission rather than keeping the source's.
  fs::permissions(installedIni, fs::perms::owner_read | fs::perms::group_read);
  places = TqelTikoPlaces::Find(Q(usr / "bin"), Q(config));
  EXPECT_EQ(places.AssetFolder, Q(usr / "share" / "qeltiko"));
  EXPECT_EQ(places.IniFile, Q(config / "qelTiko.ini"));
  const TqelDataModule::TServerAddress address = TqelDataModule::ReadSettings(places.IniFile);
  EXPECT_EQ(address.Host, "chat.example");
  EXPECT_EQ(address.Port, 9100);
  // The user's copy is theirs to change, and a later start keeps the change.
  EXPECT_NE(fs::status(config / "qelTiko.ini").permissions() & fs::perms::owner_write,
            fs::perms::none);
  WriteFile(config / "qelTiko.ini", "[qelTiko]\nServerHost=mine.example\n");
  // A second Find with the same folders must not copy the installed file over the edited one.
  places = TqelTikoPlaces::Find(Q(usr / "bin"), Q(config));
  EXPECT_EQ(TqelDataModule::ReadSettings(places.IniFile).Host, "mine.example");
}

// The code cases show the rule is more than TextToInteger: "-0001" parses but is refused, ten
// decimal digits pass while four or eleven fail, and eight hex digits pass where nine do not.
TEST(AppRegistrationRuleTest, UserCodesAndNicknames) {
  const struct {
    const char* Code;
    bool Valid;
  } codes[] = {
      {"12345", true},   {"-1234", true},        {"  123", true},        {"1234567890", true},
      {"0x3039", true},  {"$FFFF", true},        {"$FFFFFFFF", true},    {"1234", false},
      {"-0001", false},  {"12a45", false},       {"12345678901", false}, {"     ", false},
      {"-1234 ", false}, {"0xFFFFFFFFF", false},
  };
  for (const auto& c : codes)
    EXPECT_EQ(TqelTikoRegisterForm::IsValidUserCode(QString::fromUtf8(c.Code)), c.Valid) << c.Code;

  // Whitespace and control characters together count as blank, but a control character beside a
  // letter does not.
  const struct {
    const char* Name;
    bool Blank;
  } names[] = {{"", true},      {"   ", true},    {"\t\r\n \x01", true},
               {" ab ", false}, {"\x01z", false}, {"小明", false}};
  for (const auto& n : names)
    EXPECT_EQ(TqelTikoRegisterForm::IsBlankName(QString::fromUtf8(n.Name)), n.Blank) << n.Name;
}

TEST(AppFileListTest, FilesOfTheFolderWithTheExtensionIgnoringAsciiCase) {
  TTempFolder temp("qel-files");
  const fs::path& folder = temp.Path();
  // The dotted capital İ is not ASCII, so "f.gİf" must not match ".gif" under ASCII-only case
  // folding; the hidden file is expected in no listing.
  for (const char* name :
       {"A.GIF", "b.gif", "c.Gif", "d.bmp", "noext", "e.gif.txt", ".hidden.gif", "f.gİf"})
    WriteFile(folder / name);
  fs::create_directory(folder / "x.gif");
  WriteFile(folder / "x.gif" / "inner.gif");
  fs::create_symlink(folder / "b.gif", folder / "link.gif");
  fs::create_symlink(folder / "missing.gif", folder / "dangling.gif");
  // A named pipe with the right extension checks that non-regular entries are skipped, like the
  // directory x.gif and the dangling link, while a link to a regular file is listed.
  ASSERT_EQ(::mkfifo((folder / "pipe.gif").c_str(), 0600), 0);

  const auto list = [&](const QString& extension) {
    // Seeding "kept" checks that GetFileList appends to the list instead of clearing it.
    QStringList files{"kept"};
    TqelDataModule::GetFileList(Q(folder), files, extension);
    EXPECT_EQ(files.value(0), "kept") << "appends to the list";
    files.removeFirst();
    // Compared as sets, since the listing order is not fixed.
    return QSet<QString>(files.begin(), files.end());
  };
  const auto paths = [&](std::initializer_list<const char*> names) {
    QSet<QString> set;
    for (const char* name : names)
      set.insert(Q(folder) + "/" + QString::fromUtf8(name));
    return set;
  };
  EXPECT_EQ(list(".gif"), paths({"A.GIF", "b.gif", "c.Gif", "link.gif"}));
  EXPECT_EQ(list(".GIF"), paths({"A.GIF", "b.gif", "c.Gif", "link.gif"}));
  EXPECT_EQ(list(".bmp"), paths({"d.bmp"}));
  // An empty extension lists only files without one, and "*" lists every non-hidden listed file.
  EXPECT_EQ(list(""), paths({"noext"}));
  EXPECT_EQ(list("*"),
            paths({"A.GIF", "b.gif", "c.Gif", "d.bmp", "noext", "e.gif.txt", "f.gİf", "link.gif"}));

  QStringList none;
  // A folder that does not exist leaves the list unchanged.
  TqelDataModule::GetFileList(Q(folder / "absent"), none, "*");
  EXPECT_TRUE(none.isEmpty());
}

TEST(AppGrayBitmapTest, WeightsOnTheThreeByteForm) {
  const struct {
    QRgb Color;
    int Grey;
  } cases[] = {
      {qRgb(255, 255, 255), 255}, {qRgb(0, 0, 0), 0},    {qRgb(255, 0, 0), 76},
      {qRgb(0, 255, 0), 150},     {qRgb(0, 0, 255), 27}, {qRgb(10, 20, 30), 18},
      {qRgb(200, 100, 50), 124},
  };
  // Both a three-byte and a 32-bit input must end in Format_BGR888 with the same greys, e.g. (10,
  // 20, 30) becomes 18 and (200, 100, 50) becomes 124.
  for (const auto format : {QImage::Format_BGR888, QImage::Format_RGB32}) {
    QImage image(static_cast<int>(std::size(cases)), 1, format);
    for (int x = 0; x < image.width(); ++x)
      image.setPixel(x, 0, cases[x].Color);
    TqelTikoMainForm::GrayBitmap(image);
    EXPECT_EQ(image.format(), QImage::Format_BGR888);
    for (int x = 0; x < image.width(); ++x)
      EXPECT_EQ(image.pixel(x, 0), qRgb(cases[x].Grey, cases[x].Grey, cases[x].Grey)) << x;
  }

  // Other depths are brought to three bytes first; a transparent pixel lies over white.
  QImage withAlpha(2, 1, QImage::Format_ARGB32);
  // Fully transparent black must come out white, showing alpha is laid over white before the grey
  // weights apply; opaque red still gives 76.
  withAlpha.setPixel(0, 0, qRgba(0, 0, 0, 0));
  withAlpha.setPixel(1, 0, qRgba(255, 0, 0, 255));
  TqelTikoMainForm::GrayBitmap(withAlpha);
  EXPECT_EQ(withAlpha.format(), QImage::Format_BGR888);
  EXPECT_EQ(withAlpha.pixel(0, 0), qRgb(255, 255, 255));
  EXPECT_EQ(withAlpha.pixel(1, 0), qRgb(76, 76, 76));
}

}  // namespace

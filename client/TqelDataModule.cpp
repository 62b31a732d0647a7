/*
 * Holds the client's shared state. It reads the server address and TLS settings from the ini file
 * and passes them to the IM client obtained from the creator. It owns the tray icon, chat history
 * and alerts, and keeps pointers to the windows given to SetWindows. Alongside are helpers for the
 * ini file and the file system: a tolerant integer parser, a directory lister filtered by
 * extension, and a check that a picture name stays inside its folder.
 */
#include "TqelDataModule.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSettings>
#include <QSystemTrayIcon>
#include <limits>

#include "TGbkText.h"
#include "TqelTikoAlerts.h"
#include "TqelTikoDesktopAlerts.h"
#include "TqelTikoHistory.h"
#include "TqelTikoLook.h"
#include "TqelTikoSettings.h"

namespace {

// Only ASCII letters compare without case; every other character must match exactly, so ".PNG"
// equals ".png".
bool SameExtension(const QString& a, const QString& b) {
  if (a.size() != b.size())
    return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    const char16_t x = a[i].unicode(), y = b[i].unicode();
    const auto lower = [](char16_t c) {
      return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    };
    if (lower(x) != lower(y))
      return false;
  }
  return true;
}

// The value starts at base, meaning "no digit", so any other character fails the final test.
// Example: 'a' in base 10 gives 10, which is not below 10, so -1.
int DigitValue(QChar c, int base) {
  const char16_t u = c.unicode();
  int value = base;
  if (u >= u'0' && u <= u'9')
    value = u - u'0';
  else if (u >= u'a' && u <= u'f')
    value = u - u'a' + 10;
  else if (u >= u'A' && u <= u'F')
    value = u - u'A' + 10;
  return value < base ? value : -1;
}

}  // namespace

// The ini path defaults to qelTiko.ini in appPath. Creator is used in the initialiser list to
// fetch the client, so it must not be null.
TqelDataModule::TqelDataModule(const QString& appPath, std::shared_ptr<IqelCoreCreator> creator,
                               const QString& iniFile)
    : AppFolder(appPath),
      IniPath(iniFile.isEmpty() ? appPath + "/qelTiko.ini" : iniFile),
      Creator(std::move(creator)),
      Client(Creator->GetImClient()) {
  // The skin: one style sheet for every window of the application.
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
    TqelTikoLook::Apply(*app);
  Server = ReadSettings(IniPath);
  UserSettings = std::make_unique<TqelTikoSettings>(IniPath);
  const TServerAddress& server = Server;
  Client->SetServer(server.Host, server.Port);
  if (server.UseTls) {
    // An empty or absolute CA path is kept as it is; a relative one is taken from the application
    // folder, so "certs/ca.pem" becomes AppFolder + "/certs/ca.pem".
    const QString caFile = server.CaFile.isEmpty() || QDir::isAbsolutePath(server.CaFile)
                               ? server.CaFile
                               : AppFolder + "/" + server.CaFile;
    Client->SetTls(true, caFile);
  }

  // The icon is created even without a system tray and shown only when one exists, so SetTrayHint
  // and TrayHint work either way.
  Tray = std::make_unique<QSystemTrayIcon>(TqelTikoLook::Icon("tiko-tray"));
  Tray->setObjectName("CoolTrayIcon1");
  Tray->setToolTip("qelTiko");
  if (HasTray())
    Tray->show();
  ChatHistory = std::make_unique<TqelTikoHistory>(TqelTikoHistory::DefaultFolder());
  ChatAlerts = std::make_unique<TqelTikoAlerts>(
      IniPath, std::make_unique<TqelTikoDesktopAlerts>(*Tray, [this](const QString& code) {
        if (ChatAlerts->OnOpen)
          ChatAlerts->OnOpen(code);
      }));
}

TqelDataModule::~TqelDataModule() = default;

void TqelDataModule::SetWindows(TqelTikoSession& session, TqelTikoLoginForm& login,
                                TqelTikoMainForm& main, TqelFormEmoticon& emoticon) {
  // Stored without ownership; the windows must outlive their use through this module.
  UserSession = &session;
  Login = &login;
  Main = &main;
  Emoticon = &emoticon;
}

void TqelDataModule::SetServerAddress(const QString& host, int port) {
  Server.Host = host;
  Server.Port = port;
  Client->SetServer(host, port);
}

bool TqelDataModule::IsOnline(const QString& code) const {
  // Online holds codes separated by CR LF. Empty lines are skipped and the match ignores case, so
  // "ab" finds "AB".
  for (QStringView line : QStringView(Online).split(u"\r\n", Qt::SkipEmptyParts)) {
    if (line.compare(code, Qt::CaseInsensitive) == 0)
      return true;
  }
  return false;
}

bool TqelDataModule::HasTray() {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void TqelDataModule::SetTrayHint(const QString& hint) {
  Tray->setToolTip(hint);
}

QString TqelDataModule::TrayHint() const {
  return Tray->toolTip();
}

void TqelDataModule::ShowWindow(QWidget& window) {
  window.showNormal();
  window.raise();
  window.activateWindow();
}

void TqelDataModule::EndClient() {
  // A set OnEndClient replaces the exit entirely.
  if (OnEndClient) {
    OnEndClient();
    return;
  }
  // Not quit(): that first asks every window to close, and the contact list and conversation
  // windows only hide (or minimise) when asked, which would call the end off.
  QCoreApplication::exit(0);
}

TqelDataModule::TServerAddress TqelDataModule::ReadSettings(const QString& iniFile) {
  QSettings settings(iniFile, QSettings::IniFormat);
  TServerAddress address;
  address.Host = settings.value("qelTiko/ServerHost").toString();
  const std::optional<qint64> port = TextToInteger(settings.value("qelTiko/ServerPort").toString());
  // The port is taken only when it parses and fits an int; otherwise Port keeps TServerAddress's
  // default.
  if (port && *port >= std::numeric_limits<int>::min() && *port <= std::numeric_limits<int>::max())
    address.Port = static_cast<int>(*port);
  // TLS is on only for a value that parses to exactly 1, so "1", "$1" and "0x1" enable it but
  // "true" does not.
  address.UseTls = TextToInteger(settings.value("qelTiko/UseTLS").toString()) == 1;
  address.CaFile = settings.value("qelTiko/CAFile").toString();
  return address;
}

void TqelDataModule::GetFileList(const QString& folder, QStringList& list,
                                 const QString& extension) {
  // Without QDir::Hidden and QDir::System: no dot files, pipes, sockets, devices or dangling
  // links, none of which is a picture to load.
  QDirIterator entries(folder, QDir::Files);
  while (entries.hasNext()) {
    entries.next();
    const QString name = entries.fileName();
    // "*" takes every file. Otherwise the name's part from its last dot, dot included, must equal
    // extension ignoring case, so extension is given like ".bmp". Matches are appended to list,
    // which is not cleared.
    if (extension != "*") {
      const qsizetype dot = name.lastIndexOf('.');
      if (!SameExtension(dot < 0 ? QString() : name.mid(dot), extension))
        continue;
    }
    list.append(folder + "/" + name);
  }
}

// Accepts leading spaces, one sign, an optional hex prefix ($, x, X, 0x or 0X), then only digits
// up to the end. Trailing spaces, any other character, or a prefix with no digits give nullopt.
// Examples: "  42" gives 42 and "-$ff" gives -255.
std::optional<qint64> TqelDataModule::TextToInteger(const QString& text) {
  qsizetype i = 0;
  while (i < text.size() && text[i] == ' ')
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // A sign or prefix with no digits after it is no number.
  if (i == text.size())
    return std::nullopt;
  // Decimal values must fit the signed range; hexadecimal ones may use all 64 bits, the top
  // one being the sign.
  const quint64 limit =
      base == 16 ? std::numeric_limits<quint64>::max()
                 : static_cast<quint64>(std::numeric_limits<qint64>::max()) + (negative ? 1 : 0);
  quint64 value = 0;
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i], base);
    // value*base+digit <= limit is tested as value <= (limit-digit)/base, so the check cannot
    // overflow. "9223372036854775808" passes only with a minus sign, and "$FFFFFFFFFFFFFFFF"
    // yields -1.
    if (digit < 0 || value > (limit - static_cast<quint64>(digit)) / static_cast<quint64>(base))
      return std::nullopt;
    value = value * static_cast<quint64>(base) + static_cast<quint64>(digit);
  }
  // Two's complement negation, so the most negative value needs no special case.
  return static_cast<qint64>(negative ? ~value + 1 : value);
}

QString TqelDataModule::ThroughGbk(const QString& text) {
  // Returns the text as it reads after the lossy conversion to GBK and back.
  return TGbkText::ToQString(TGbkText::FromQStringLossy(text));
}

QString TqelDataModule::PictureFile(const QString& folder, const QString& name) {
  // Empty names, "." and "..", and any name with a path separator give an empty string, so a
  // result always names a direct entry of folder.
  if (name.isEmpty() || name == "." || name == ".." || name.contains('/') || name.contains('\\'))
    return QString();
  return folder + "/" + name;
}

#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "qel/qelImCore.h"

class QSystemTrayIcon;
class TqelFormEmoticon;
class TqelTikoAlerts;
class TqelTikoHistory;
class TqelTikoLoginForm;
class TqelTikoMainForm;
class TqelTikoSession;
class TqelTikoSettings;

// What the windows of one client share: the program's folder, the user of the last login, the
// core, the tray icon and the skin, and where the long-lived windows are (TqelTikoProgram
// makes them). UI thread only.
class TqelDataModule : public QObject {
  Q_OBJECT

 public:
  // Where the client reaches its server, from qelTiko.ini.
  struct TServerAddress {
    QString Host;
    int Port = kDefaultPort;
    bool UseTls = false;
    QString CaFile;  // as written; relative to the client's folder
  };
  static constexpr int kDefaultPort = 9000;

  // appPath: the folder of face/ and emoticons/ (and of qelTiko.ini unless iniFile names
  // another), without a trailing "/". Reads the settings and gives the core's client the
  // server's address; connects nothing.
  TqelDataModule(const QString& appPath, std::shared_ptr<IqelCoreCreator> creator,
                 const QString& iniFile = QString());
  ~TqelDataModule() override;
  TqelDataModule(const TqelDataModule&) = delete;
  TqelDataModule& operator=(const TqelDataModule&) = delete;

  // Where the session and its long-lived windows are, for the windows to find them.
  void SetWindows(TqelTikoSession& session, TqelTikoLoginForm& login, TqelTikoMainForm& main,
                  TqelFormEmoticon& emoticon);

  const QString& AppPath() const { return AppFolder; }
  // The settings file, qelTiko.ini.
  const QString& IniFile() const { return IniPath; }
  // The server's address as the settings gave it.
  const TServerAddress& ServerAddress() const { return Server; }
  // A new server address (the settings dialog saved it): the next connection goes there.
  void SetServerAddress(const QString& host, int port);
  // The user's choices in qelTiko.ini.
  TqelTikoSettings& Settings() const { return *UserSettings; }
  IqelCoreCreator& CoreCreator() const { return *Creator; }
  IqelImClient& ImClient() const { return *Client; }

  // Set by the login button before every attempt.
  const QString& LoginUserCode() const { return UserCode; }
  void SetLoginUserCode(const QString& code) { UserCode = code; }
  // Set by a successful login.
  const QString& LoginUserName() const { return UserName; }
  void SetLoginUserName(const QString& name) { UserName = name; }

  // The online codes as the contact list window last saw them, each followed by CR LF.
  const QString& OnlineCodes() const { return Online; }
  void SetOnlineCodes(const QString& codes) { Online = codes; }
  bool IsOnline(const QString& code) const;

  TqelTikoSession& Session() const { return *UserSession; }
  TqelTikoLoginForm& LoginForm() const { return *Login; }
  TqelTikoMainForm& MainForm() const { return *Main; }
  TqelFormEmoticon& EmoticonForm() const { return *Emoticon; }

  // False where the desktop has no notification area (as under Xvfb): windows then minimise
  // where they would hide in the tray, so none is ever out of reach.
  static bool HasTray();
  QSystemTrayIcon& TrayIcon() const { return *Tray; }
  // The conversation history of the account logged in, under the user's data folder.
  TqelTikoHistory& History() const { return *ChatHistory; }
  // Tray blinking, urgency, notifications and sound for chats nobody has seen yet.
  TqelTikoAlerts& Alerts() const { return *ChatAlerts; }
  void SetTrayHint(const QString& hint);
  QString TrayHint() const;
  // Shows a window normal, raised and active (from the tray, or minimised).
  static void ShowWindow(QWidget& window);

  // Ends the client: the login window closed, the exit item chosen or Ctrl+Q. By default the
  // application's event loop ends, whatever the windows would do on a close; a test that runs
  // two clients in one process replaces it.
  void EndClient();
  std::function<void()> OnEndClient;

  // The server's address in an INI file: section "qelTiko", keys "ServerHost" (default empty),
  // "ServerPort" (an integer as TextToInteger reads it; 9000 when missing or not one),
  // "UseTLS" (1 for TLS; anything else, or none, is clear text) and "CAFile" (a certificate
  // to trust; default none).
  static TServerAddress ReadSettings(const QString& iniFile);
  // Appends folder + "/" + name for each file of folder whose extension (from the name's last
  // ".", the dot included) equals extension without regard to ASCII case, or for every file
  // when extension is "*". Subfolders, hidden files and special files (pipes, devices) are
  // left out; the order is the one the file system lists them in.
  static void GetFileList(const QString& folder, QStringList& list, const QString& extension);
  // A signed 64-bit integer written as optional blanks, an optional sign, then decimal digits
  // or hexadecimal digits after "$", "x" or "0x"; nothing else may follow. Empty on anything
  // else or on overflow.
  static std::optional<qint64> TextToInteger(const QString& text);
  // The text as it comes back from the GBK code page the server speaks: characters outside
  // it become "?".
  static QString ThroughGbk(const QString& text);
  // The path of the picture named name in folder, or empty when name is not a plain file name
  // (names come from the network and must not lead out of the folder).
  static QString PictureFile(const QString& folder, const QString& name);

 private:
  const QString AppFolder;
  const QString IniPath;
  TServerAddress Server;
  const std::shared_ptr<IqelCoreCreator> Creator;
  const std::shared_ptr<IqelImClient> Client;
  QString UserCode;
  QString UserName;
  std::unique_ptr<TqelTikoSettings> UserSettings;
  QString Online;
  std::unique_ptr<QSystemTrayIcon> Tray;
  TqelTikoSession* UserSession = nullptr;
  std::unique_ptr<TqelTikoHistory> ChatHistory;
  // After Tray: its desktop part uses the tray icon and goes first.
  std::unique_ptr<TqelTikoAlerts> ChatAlerts;
  TqelTikoLoginForm* Login = nullptr;
  TqelTikoMainForm* Main = nullptr;
  TqelFormEmoticon* Emoticon = nullptr;
};

#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "TqelClientSession.h"
#include "TqelContactStore.h"
#include "TqelPropertyMap.h"
#include "qel/IqelImClient.h"

class QEventLoop;

// The client over one socket (QSslSocket, in clear text unless SetTls), in the UI thread. Login and
// RegisterUser wait in a local event loop; while one waits, events go on being delivered (the
// window repaints, timers fire), and a further Login or RegisterUser returns at once. UI thread
// only.
class TqelImClient : public QObject,
                     public IqelImClient,
                     public std::enable_shared_from_this<TqelImClient> {
 public:
  TqelImClient();
  ~TqelImClient() override;

  void SetServer(const QString& host, int port) override;
  void SetTls(bool useTls, const QString& caFile = QString()) override;
  QString GetConnectError() const override { return ConnectError; }
  TLoginResult Login(const QString& code, const QString& password) override;
  void Logout() override;
  bool HasUsersStatus() const override { return Session.HasUsersStatus(); }
  QString GetUsersStatus() override { return Session.TakeUsersStatus(); }
  void SendText(const QString& code, const QString& text, const TqelMessageFont& font) override;
  std::uint8_t GetStatus() const override;
  std::shared_ptr<IqelPropertyMap> GetUserInfo() override { return UserInfo; }
  std::uint8_t RegisterUser() override;
  TAccountResult ChangePassword(const QString& current, const QString& newPassword) override;
  TAccountResult UpdateProfile(const QString& name, const QString& face) override;
  void SetOnNewMessage(std::function<void(std::shared_ptr<IqelTikoGroupItem>)> handler) override {
    NewMessageHandler = std::move(handler);
  }
  void SetOnChatNotKept(
      std::function<void(const QString& code, const QString& text)> handler) override {
    ChatNotKeptHandler = std::move(handler);
  }
  void SetOnKicked(std::function<void()> handler) override { KickedHandler = std::move(handler); }
  void SetOnSystemNotice(std::function<void(const QString& text)> handler) override {
    SystemNoticeHandler = std::move(handler);
  }
  void SetOnMessageReceived(
      std::function<void(std::shared_ptr<IqelTikoGroupItem>, std::shared_ptr<IqelImMessage>)>
          handler) override {
    MessageReceivedHandler = std::move(handler);
  }
  std::vector<std::shared_ptr<IqelTikoGroupItem>> GetContacts() const override;

  // What the contact list widgets show.
  const std::shared_ptr<TqelContactStore>& GetContactStore() const { return Contacts; }

 private:
  // Bytes taken from the socket per turn of the event loop, so a flood cannot hold the UI
  // thread; and what the socket may hold unread meanwhile.
  static constexpr qint64 kReadPerTurn = 256 * 1024;
  static constexpr qint64 kReadBufferSize = 2 * 1024 * 1024;

  // A new socket connecting to the server; true once it is connected (and, with TLS, the
  // server's certificate verified). On false ConnectError says why.
  bool OpenConnection(const QDeadlineTimer& deadline);
  // Drops the socket (if any): offline, and a waiting call returns.
  void CloseConnection();
  void ReadSocket();
  // Delivers events until done() holds, the deadline passes or the connection is gone.
  void Wait(const std::function<bool()>& done, const QDeadlineTimer& deadline);
  void WakeWaiter();
  // Sends a request of the logged-in user through send (false: nothing sent) and waits for
  // its reply like Login.
  TAccountResult AccountRequest(const std::function<bool()>& send);

  QString Host;
  int Port = 0;
  std::shared_ptr<TqelContactStore> Contacts;
  std::shared_ptr<TqelPropertyMap> UserInfo;
  TqelClientSession Session;
  bool UseTls = false;
  QString CaFile;
  QString ConnectError;
  // Connected, and the TLS handshake under way.
  bool InHandshake = false;
  QPointer<QSslSocket> Socket;
  std::vector<std::uint8_t> ReadChunk;
  // The innermost waiting loop; null when nothing waits.
  QEventLoop* WaitLoop = nullptr;
  // A Login or RegisterUser is waiting.
  bool Waiting = false;
  // ReadSocket is running (a handler it called may have entered an event loop).
  bool Reading = false;
  std::function<void(std::shared_ptr<IqelTikoGroupItem>)> NewMessageHandler;
  std::function<void(const QString&, const QString&)> ChatNotKeptHandler;
  std::function<void()> KickedHandler;
  std::function<void(const QString&)> SystemNoticeHandler;
  // Runs while logged in: a heartbeat every kHeartbeatSeconds.
  QTimer HeartbeatTimer;
  std::function<void(std::shared_ptr<IqelTikoGroupItem>, std::shared_ptr<IqelImMessage>)>
      MessageReceivedHandler;
};

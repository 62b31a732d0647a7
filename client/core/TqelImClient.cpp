/*
 * Drives one QSslSocket connection to the server from the UI thread and connects it to
 * TqelClientSession. Bytes read in ReadSocket go into Session.Receive, and frames the session
 * builds go out through Session.Sender. Login, RegisterUser and the account requests open or reuse
 * the connection, send a request, then block in Wait, a nested event loop. WakeWaiter quits that
 * loop when the session reports a reply or the socket closes. Session callbacks for messages,
 * notices and kicks are deferred to the event loop with QTimer::singleShot before they reach the
 * handlers set through the interface.
 */
#include "TqelImClient.h"

#include <QEventLoop>
#include <QFile>
#include <QSslConfiguration>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include "MessageTypes.h"
#include "TqelImMessage.h"

namespace {

// Sets a flag for the life of a scope.
class TFlagScope {
 public:
  // Used as a reentrancy guard: Waiting and Reading are reset on every return path, early returns
  // included.
  explicit TFlagScope(bool& flag) : Flag(flag) { Flag = true; }
  ~TFlagScope() { Flag = false; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

 private:
  bool& Flag;
};

// The four known results pass through by value and any other byte becomes Failed. An empty reply
// means Wait ended without one, through the deadline or a closed connection, and becomes NoReply.
TLoginResult LoginOutcome(std::optional<std::uint8_t> reply) {
  if (!reply)
    return TLoginResult::NoReply;
  switch (*reply) {
    case WireByte(TLoginResult::Accepted):
    case WireByte(TLoginResult::WrongPassword):
    case WireByte(TLoginResult::NoSuchUser):
    case WireByte(TLoginResult::OnlineAlready):
      return static_cast<TLoginResult>(*reply);
    default:  // NoReply too: the server never sends it
      return TLoginResult::Failed;
  }
}

// Unlike login, the register reply maps onto the interface's rr codes: no reply gives rrTimeout
// and an unknown byte gives rrUnknown.
std::uint8_t RegisterOutcome(std::optional<std::uint8_t> reply) {
  if (!reply)
    return IqelImClient::rrTimeout;
  switch (*reply) {
    case WireByte(TRegisterResult::Created):
      return IqelImClient::rrRegistered;
    case WireByte(TRegisterResult::CodeTaken):
      return IqelImClient::rrCodeTaken;
    default:
      return IqelImClient::rrUnknown;
  }
}

// Shared by ChangePassword and UpdateProfile through AccountRequest.
IqelImClient::TAccountResult AccountOutcome(std::optional<std::uint8_t> reply) {
  if (!reply)
    return IqelImClient::arNoReply;
  // The same bytes for both types: 0 not logged in, 1 wrong password (type 8), 2 done.
  switch (*reply) {
    case WireByte(TChangePasswordResult::Changed):
      return IqelImClient::arDone;
    case WireByte(TChangePasswordResult::WrongPassword):
      return IqelImClient::arWrongPassword;
    case WireByte(TChangePasswordResult::NotLoggedIn):
      return IqelImClient::arNotLoggedIn;
    default:
      return IqelImClient::arFailed;
  }
}

}  // namespace

// Contacts and UserInfo are declared before Session, so they exist when Session takes references
// to them. ReadChunk's 64 KiB is the most taken by one read call.
TqelImClient::TqelImClient()
    : Contacts(std::make_shared<TqelContactStore>()),
      UserInfo(std::make_shared<TqelPropertyMap>()),
      Session(*Contacts, *UserInfo),
      ReadChunk(64 * 1024) {
  // Frames are written only on a connected socket; anything sent while offline or still connecting
  // is dropped without notice. Socket is copied to a local because flush can close the connection
  // and null Socket.
  Session.Sender = [this](const TMessageObject& message) {
    QSslSocket* const socket = Socket;
    if (socket && socket->state() == QAbstractSocket::ConnectedState) {
      socket->write(reinterpret_cast<const char*>(message.FrameData()),
                    static_cast<qint64>(message.FrameSize()));
      // Hand it to the kernel now rather than at the next turn of the event loop; what the
      // kernel does not take yet goes out from the loop. A failure here closes the connection
      // (Socket becomes null) but leaves the object alive until the loop deletes it.
      socket->flush();
    }
  };
  // Only quits the innermost Wait loop; Wait then checks its own condition again.
  Session.OnReply = [this] { WakeWaiter(); };
  // Handlers run from the event loop, never inside a read: one that waits (a Login, say)
  // then still gets its reply read.
  Session.OnNewMessage = [this](const std::shared_ptr<TqelTikoGroupItem>& item,
                                const std::shared_ptr<TqelImMessage>& message) {
    // item and message are captured by value, so they stay alive until the deferred call runs.
    QTimer::singleShot(0, this, [this, item, message] {
      if (MessageReceivedHandler)
        MessageReceivedHandler(item, message);
      if (NewMessageHandler)
        NewMessageHandler(item);
    });
  };
  Session.OnChatNotKept = [this](const QString& code, const QString& text) {
    QTimer::singleShot(0, this, [this, code, text] {
      if (ChatNotKeptHandler)
        ChatNotKeptHandler(code, text);
    });
  };
  Session.OnSystemNotice = [this](const QString& text) {
    QTimer::singleShot(0, this, [this, text] {
      if (SystemNoticeHandler)
        SystemNoticeHandler(text);
    });
  };
  Session.OnKicked = [this] {
    // Closed here at once: the server closes it too, and nothing may read on meanwhile.
    QTimer::singleShot(0, this, [this] {
      CloseConnection();
      if (KickedHandler)
        KickedHandler();
    });
  };
  // The timer is started only after an accepted login and stopped in CloseConnection.
  HeartbeatTimer.setInterval(std::chrono::seconds(kHeartbeatSeconds));
  connect(&HeartbeatTimer, &QTimer::timeout, this, [this] { Session.SendHeartbeat(); });
}

// Signals are disconnected before abort, so the signals abort raises do not call back into a
// client being destroyed.
TqelImClient::~TqelImClient() {
  if (Socket) {
    Socket->disconnect(this);
    Socket->abort();
  }
}

void TqelImClient::SetServer(const QString& host, int port) {
  Host = host;
  Port = port;
}

void TqelImClient::SetTls(bool useTls, const QString& caFile) {
  UseTls = useTls;
  CaFile = caFile;
}

// Always starts from a closed connection and a reset session. A bad host or port returns false
// with ConnectError empty; for example, port 70000 fails before any socket is made.
bool TqelImClient::OpenConnection(const QDeadlineTimer& deadline) {
  CloseConnection();
  Session.Open();
  ConnectError.clear();
  InHandshake = false;
  if (Host.isEmpty() || Port <= 0 || Port > 65535)
    return false;
  QSslConfiguration tls;
  if (UseTls) {
    if (!QSslSocket::supportsSsl()) {
      ConnectError = "TLS is not available on this computer";
      return false;
    }
    tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!CaFile.isEmpty()) {
      QFile file(CaFile);
      // An unreadable file and a file holding no certificate give the same error; the certificates
      // found are added to the default trusted ones.
      const QList<QSslCertificate> trusted = file.open(QIODevice::ReadOnly)
                                                 ? QSslCertificate::fromDevice(&file)
                                                 : QList<QSslCertificate>();
      if (trusted.isEmpty()) {
        ConnectError = "cannot read a certificate from CAFile " + CaFile;
        return false;
      }
      tls.addCaCertificates(trusted);
    }
  }
  // The socket is parented to this, so Qt deletes it with the client if CloseConnection has not
  // already done so.
  auto* socket = new QSslSocket(this);
  Socket = socket;
  // The bounded read buffer keeps a fast server from growing the client's memory without limit
  // while the UI thread is busy.
  socket->setReadBufferSize(kReadBufferSize);
  // With TLS, being connected is not enough: the wait ends only once the socket is also encrypted.
  const auto ready = [this] {
    return Socket && Socket->state() == QAbstractSocket::ConnectedState &&
           (!UseTls || Socket->isEncrypted());
  };
  // Only TLS failures get a reason: no connection at all stays the plain time-out.
  connect(socket, &QSslSocket::connected, this, [this] {
    // InHandshake is set only with TLS. It marks the time between the TCP connect and encryption,
    // so failures in that window get a TLS reason.
    InHandshake = UseTls;
    WakeWaiter();
  });
  connect(socket, &QSslSocket::encrypted, this, [this] {
    InHandshake = false;
    WakeWaiter();
  });
  connect(socket, &QSslSocket::readyRead, this, [this] { ReadSocket(); });
  connect(socket, &QSslSocket::disconnected, this, [this] { CloseConnection(); });
  // Not ignored, so the handshake fails and the connection closes: what is said first is
  // what the user is told.
  connect(socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
    if (ConnectError.isEmpty() && !errors.isEmpty())
      ConnectError = "the server's certificate is not trusted: " + errors.first().errorString();
  });
  // CloseConnection nulls Socket and wakes the waiter, so a Wait in progress ends at once.
  connect(socket, &QSslSocket::errorOccurred, this, [this, socket] {
    if (ConnectError.isEmpty() && InHandshake)
      ConnectError = "TLS handshake failed: " + socket->errorString();
    CloseConnection();
  });
  if (UseTls) {
    socket->setSslConfiguration(tls);
    socket->connectToHostEncrypted(Host, static_cast<quint16>(Port));
  } else {
    socket->connectToHost(Host, static_cast<quint16>(Port));
  }
  Wait(ready, deadline);
  if (ready())
    return true;
  // Example: the TCP connect succeeded but no encrypted signal came before the deadline, so the
  // user gets this message; a host that never connected leaves ConnectError empty.
  if (ConnectError.isEmpty() && InHandshake)
    ConnectError = "no TLS handshake within the time allowed";
  return false;
}

// Socket is nulled before anything else, so a reentrant call returns at the check above and
// GetStatus already reads offline.
void TqelImClient::CloseConnection() {
  if (!Socket)
    return;
  QSslSocket* socket = Socket;
  Socket = nullptr;
  HeartbeatTimer.stop();
  socket->disconnect(this);
  socket->abort();
  // Possibly inside one of its own signals: delete it from the event loop.
  socket->deleteLater();
  // The session is closed before WakeWaiter, so a waiting Login wakes to find Socket null and no
  // reply, and returns.
  Session.Close();
  WakeWaiter();
}

// Reading stops a reentrant call from a handler that entered a nested loop. The QPointer notices a
// deleted socket, and socket == Socket notices one replaced by a new connection.
void TqelImClient::ReadSocket() {
  if (Reading || !Socket)
    return;
  const TFlagScope reading(Reading);
  const QPointer<QSslSocket> socket = Socket;
  // Example: with 600 KiB waiting, this turn takes 256 KiB in four reads of 64 KiB, and the rest
  // is left for later turns scheduled below.
  qint64 budget = kReadPerTurn;
  while (budget > 0 && socket && socket == Socket) {
    const qint64 count = socket->read(reinterpret_cast<char*>(ReadChunk.data()),
                                      std::min<qint64>(budget, qint64(ReadChunk.size())));
    if (count <= 0)
      break;
    budget -= count;
    // Receive returns false once the cutter broke on a bad length; the stream cannot be
    // resynchronised, so the connection is closed.
    if (!Session.Receive(ReadChunk.data(), static_cast<std::size_t>(count))) {
      std::fprintf(stderr,
                   "qel_imcore: the server sent a frame length outside 58..%d bytes; "
                   "connection closed\n",
                   TqelFrameCutter::kMaxFrameLength);
      CloseConnection();
      return;
    }
  }
  // More waits: read it in a later turn, after the events queued meanwhile.
  if (socket && socket == Socket && socket->bytesAvailable() > 0) {
    QTimer::singleShot(0, this, [this, socket] {
      if (socket && socket == Socket)
        ReadSocket();
    });
  }
}

// Each pass restarts a single-shot timer for the remaining time, at least 1 ms, so exec returns by
// the deadline even when nothing wakes it. The loop runs again after a wakeup whose condition
// still fails. WaitLoop is saved and restored, so nested waits wake the innermost one first.
void TqelImClient::Wait(const std::function<bool()>& done, const QDeadlineTimer& deadline) {
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  QEventLoop* const outer = std::exchange(WaitLoop, &loop);
  while (Socket && !done() && !deadline.hasExpired()) {
    timer.start(std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime())));
    loop.exec();
  }
  WaitLoop = outer;
}

void TqelImClient::WakeWaiter() {
  if (WaitLoop)
    WaitLoop->quit();
}

// A call made while another waits returns Failed at once. While online, the same code, compared
// case-insensitively, is Accepted without a request; a different code logs out first.
TLoginResult TqelImClient::Login(const QString& code, const QString& password) {
  if (Waiting)
    return TLoginResult::Failed;
  if (GetStatus() == csOnline) {
    if (Session.GetLoginCode().compare(code, Qt::CaseInsensitive) == 0)
      return TLoginResult::Accepted;
    Logout();
  }
  // A handler run during the wait may drop the caller's last reference.
  const auto keepAlive = weak_from_this().lock();
  const TFlagScope waiting(Waiting);
  // One deadline of kReplyTimeoutMs covers both connecting and the reply.
  const QDeadlineTimer deadline(kReplyTimeoutMs);
  if (!OpenConnection(deadline)) {
    CloseConnection();
    return TLoginResult::NoReply;
  }
  Session.RequestLogin(code, password);
  Wait([this] { return Session.ReplyResult().has_value(); }, deadline);
  const TLoginResult outcome = LoginOutcome(Session.ReplyResult());
  // Any result other than Accepted closes the connection, so a failed login leaves the client
  // offline.
  if (outcome != TLoginResult::Accepted) {
    CloseConnection();
  } else {
    HeartbeatTimer.start();
  }
  return outcome;
}

void TqelImClient::Logout() {
  CloseConnection();
}

void TqelImClient::SendText(const QString& code, const QString& text, const TqelMessageFont& font) {
  if (GetStatus() == csOnline)
    Session.SendChat(code, text, font);
}

std::uint8_t TqelImClient::GetStatus() const {
  return Socket && Session.IsLoggedIn() ? csOnline : csOffline;
}

// The request is built from UserInfo before any connection is opened, so a bad form fails without
// network traffic. An online connection is reused; otherwise this call opens its own and closes it
// afterwards.
std::uint8_t TqelImClient::RegisterUser() {
  if (Waiting)
    return rrUnknown;
  TMessageObject request;
  if (!TqelClientSession::MakeRegisterRequest(*UserInfo, request))
    return rrUnknown;
  const auto keepAlive = weak_from_this().lock();
  const TFlagScope waiting(Waiting);
  const QDeadlineTimer deadline(kReplyTimeoutMs);
  const bool ownConnection = GetStatus() != csOnline;
  if (ownConnection && !OpenConnection(deadline)) {
    CloseConnection();
    return rrTimeout;
  }
  Session.RequestRegister(request);
  Wait([this] { return Session.ReplyResult().has_value(); }, deadline);
  const std::uint8_t outcome = RegisterOutcome(Session.ReplyResult());
  if (ownConnection)
    CloseConnection();
  return outcome;
}

// Unlike Login, this needs the client online and never opens a connection. When send returns false
// nothing was sent, and arFailed is returned without waiting.
IqelImClient::TAccountResult TqelImClient::AccountRequest(const std::function<bool()>& send) {
  if (Waiting)
    return arFailed;
  if (GetStatus() != csOnline)
    return arNoReply;
  const auto keepAlive = weak_from_this().lock();
  const TFlagScope waiting(Waiting);
  const QDeadlineTimer deadline(kReplyTimeoutMs);
  if (!send())
    return arFailed;
  Wait([this] { return Session.ReplyResult().has_value(); }, deadline);
  return AccountOutcome(Session.ReplyResult());
}

IqelImClient::TAccountResult TqelImClient::ChangePassword(const QString& current,
                                                          const QString& newPassword) {
  return AccountRequest([&] { return Session.RequestChangePassword(current, newPassword); });
}

IqelImClient::TAccountResult TqelImClient::UpdateProfile(const QString& name, const QString& face) {
  const TAccountResult result =
      AccountRequest([&] { return Session.RequestUpdateProfile(name, face); });
  // The server's notice, right behind the reply, says the same; the caller need not wait.
  if (result == arDone) {
    UserInfo->SetValue(QStringLiteral("UserName"), name);
    UserInfo->SetValue(QStringLiteral("UserFace"), face);
  }
  return result;
}

// Converts to interface pointers, keeping the order of the store's groups with strangers last.
std::vector<std::shared_ptr<IqelTikoGroupItem>> TqelImClient::GetContacts() const {
  const auto items = Contacts->AllItems();
  return {items.begin(), items.end()};
}

/*
 * Runs the qelTikoServer binary as child processes. Start runs --init, plus one optional settings
 * run, on the data folder, then hands over to Launch. Launch starts the headless server and polls
 * its stdout file until the listening ports are printed. Stop, Kill, StartAgain and Restart act on
 * the one QProcess Launch made, and rely on the Tls flag Start stores and the ports Launch reads.
 * Admin is a separate short run of the admin subcommand on the same data folder.
 */
#include "TQelServerProcess.h"

#include <QDeadlineTimer>
#include <QFile>

#include "TListeningPorts.h"

namespace {
// The one bound for every wait here: init, settings, admin, the start-up poll and both stops.
constexpr int kStartWaitMs = 20000;

// An unreadable or missing file gives an empty string, which Parse finds no ports in, so the
// start-up loop simply polls again.
QString ReadText(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
}  // namespace

int TQelServerProcess::Admin(const QStringList& words, QString& output) const {
  QProcess admin;
  admin.setProcessChannelMode(QProcess::MergedChannels);
  admin.start(QStringLiteral(QEL_SERVER_BINARY),
              QStringList{"admin", "--data-dir", QString::fromStdString(DataDir().string())} +
                  words);
  const bool ended = admin.waitForFinished(kStartWaitMs);
  output = QString::fromUtf8(admin.readAll());
  // -1 marks a run that did not end within the bound, so a hung admin is told apart from one that
  // exited.
  return ended ? admin.exitCode() : -1;
}

bool TQelServerProcess::Start(QString& error, bool withTls, const QStringList& settings) {
  const QString data = QString::fromStdString(DataDir().string());
  QProcess init;
  QStringList initArguments{"--init", "--data-dir", data};
  if (withTls)
    initArguments << "--tls-self-signed";
  init.start(QStringLiteral(QEL_SERVER_BINARY), initArguments);
  // A time-out and a non-zero exit both end Start here, before any server is launched.
  if (!init.waitForFinished(kStartWaitMs) || init.exitCode() != 0) {
    error = "--init failed: " + QString::fromLocal8Bit(init.readAllStandardError());
    return false;
  }
  if (!settings.isEmpty()) {
    QProcess set;
    set.start(QStringLiteral(QEL_SERVER_BINARY), QStringList{"--data-dir", data} + settings);
    if (!set.waitForFinished(kStartWaitMs) || set.exitCode() != 0) {
      error = "setting " + settings.join(' ') +
              " failed: " + QString::fromLocal8Bit(set.readAllStandardError());
      return false;
    }
  }
  // Kept so that StartAgain and Restart bring the server back with or without TLS as Start did.
  Tls = withTls;
  // Port "0" lets the system pick a free port; Launch then reads the one it got.
  return Launch(error, QStringLiteral("0"), withTls);
}

bool TQelServerProcess::StartAgain(QString& error) {
  // A running server still holds the port, so launching a second one there could not work.
  if (Server && Server->state() != QProcess::NotRunning) {
    error = QStringLiteral("the server still runs");
    return false;
  }
  // Its own port again: nothing else took it, as it was ours until the server stopped.
  const QString port = QString::number(ServerPort);
  if (!Launch(error, port, Tls))
    return false;
  // Launch stores whatever port the server reports, so a different one is caught here.
  if (QString::number(ServerPort) != port) {
    error = QStringLiteral("the server came up on another port");
    return false;
  }
  return true;
}

bool TQelServerProcess::Restart(QString& error) {
  // Cleared first so a failed Launch leaves Port() at 0 rather than the dead server's port.
  ServerPort = 0;
  ServerTlsPort = 0;
  return Launch(error, QStringLiteral("0"), Tls);
}

void TQelServerProcess::Kill() {
  if (!Server || Server->state() == QProcess::NotRunning)
    return;
  Server->kill();
  Server->waitForFinished(kStartWaitMs);
}

bool TQelServerProcess::Launch(QString& error, const QString& port, bool withTls) {
  const QString data = QString::fromStdString(DataDir().string());
  QStringList arguments{"--headless", "--data-dir", data, "--port", port};
  if (withTls) {
    // A fresh start asks for any TLS port; StartAgain reuses the one remembered from before.
    arguments << "--tls-port"
              << (port == QStringLiteral("0") ? QStringLiteral("0")
                                              : QString::number(ServerTlsPort))
              << "--tls-cert" << QString::fromStdString(CertFile().string()) << "--tls-key"
              << QString::fromStdString((DataDir() / "tls-key.pem").string());
  }
  Server = std::make_unique<QProcess>();
  // To files: a pipe nobody reads would stall the server once the connection log fills it.
  // A fresh file each run: the readiness line of an earlier run must not be read.
  const QString out = QString::fromStdString((Folder.Path() / "out.txt").string());
  QFile::remove(out);
  const QString err = QString::fromStdString((Folder.Path() / "err.txt").string());
  Server->setStandardOutputFile(out);
  Server->setStandardErrorFile(err);
  Server->start(QStringLiteral(QEL_SERVER_BINARY), arguments);
  // The server names its ports once it listens on them.
  const QDeadlineTimer deadline(kStartWaitMs);
  while (!deadline.hasExpired()) {
    // Serves both as a 10 ms pause between reads and as the check for a server that exited early.
    const bool ended = Server->waitForFinished(10);
    const TListeningPorts listening = TListeningPorts::Parse(ReadText(out).toStdString());
    // With TLS, readiness needs both ports; the plain port alone would return before TLS listens.
    if (listening.Port != 0 && (!withTls || listening.TlsPort != 0)) {
      ServerPort = listening.Port;
      ServerTlsPort = listening.TlsPort;
      return true;
    }
    // The server ended without naming its ports, so whatever it printed on both streams is the
    // reason.
    if (ended) {
      error = ReadText(out) + ReadText(err);
      return false;
    }
  }
  error = QStringLiteral("the server did not come up: ") + ReadText(err);
  return false;
}

bool TQelServerProcess::Stop() {
  if (!Server || Server->state() == QProcess::NotRunning)
    return true;
  Server->terminate();
  if (Server->waitForFinished(kStartWaitMs))
    return Server->exitStatus() == QProcess::NormalExit && Server->exitCode() == 0;
  // SIGTERM was not heeded within the bound, so the server is killed and Stop reports false.
  Server->kill();
  Server->waitForFinished(kStartWaitMs);
  return false;
}

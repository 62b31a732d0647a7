#include "TQelServerProcess.h"

#include <QDeadlineTimer>
#include <QFile>

#include "LoopbackSocket.h"
#include "TTestClient.h"

namespace {
constexpr int kAttempts = 5;
constexpr int kStartWaitMs = 20000;

QString ReadText(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
}  // namespace

bool TQelServerProcess::Start(QString& error, bool withTls) {
  const QString data = QString::fromStdString(DataDir().string());
  QProcess init;
  QStringList initArguments{"--init", "--data-dir", data};
  if (withTls)
    initArguments << "--tls-self-signed";
  init.start(QStringLiteral(QEL_SERVER_BINARY), initArguments);
  if (!init.waitForFinished(kStartWaitMs) || init.exitCode() != 0) {
    error = "--init failed: " + QString::fromLocal8Bit(init.readAllStandardError());
    return false;
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    ServerPort = UnusedLoopbackPort();
    QStringList arguments{"--headless", "--data-dir", data, "--port", QString::number(ServerPort)};
    if (withTls) {
      do {
        ServerTlsPort = UnusedLoopbackPort();
      } while (ServerTlsPort == ServerPort);
      arguments << "--tls-port" << QString::number(ServerTlsPort) << "--tls-cert"
                << QString::fromStdString(CertFile().string()) << "--tls-key"
                << QString::fromStdString((DataDir() / "tls-key.pem").string());
    }
    Server = std::make_unique<QProcess>();
    // To files: a pipe nobody reads would stall the server once the connection log fills it.
    const QString out = QString::fromStdString((Folder.Path() / "out.txt").string());
    const QString err = QString::fromStdString((Folder.Path() / "err.txt").string());
    Server->setStandardOutputFile(out);
    Server->setStandardErrorFile(err);
    Server->start(QStringLiteral(QEL_SERVER_BINARY), arguments);
    const QDeadlineTimer deadline(kStartWaitMs);
    bool bindFailed = false;
    while (!deadline.hasExpired()) {
      if (Server->waitForFinished(10)) {
        const QString log = ReadText(out);
        bindFailed = log.contains(QStringLiteral("绑定端口"));
        error = log + ReadText(err);
        break;
      }
      TTestClient probe;
      if (probe.Connect(ServerPort) && (!withTls || probe.Connect(ServerTlsPort)))
        return true;
    }
    if (!bindFailed) {
      if (error.isEmpty())
        error = QStringLiteral("the server did not come up");
      return false;
    }
  }
  return false;
}

bool TQelServerProcess::Stop() {
  if (!Server || Server->state() == QProcess::NotRunning)
    return true;
  Server->terminate();
  if (Server->waitForFinished(kStartWaitMs))
    return Server->exitStatus() == QProcess::NormalExit && Server->exitCode() == 0;
  Server->kill();
  Server->waitForFinished(kStartWaitMs);
  return false;
}

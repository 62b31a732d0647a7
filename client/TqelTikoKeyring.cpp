/*
 * Stores, reads and deletes passwords through QtKeychain under one service name when the client is
 * built with it; otherwise each operation fails at once and sets Error to say why. Every job runs
 * synchronously through Run, which spins a local event loop until the job's finished signal
 * arrives or kJobTimeoutMs passes. Each public call overwrites Error, so LastError describes only
 * the latest call.
 */
#include "TqelTikoKeyring.h"

#if defined(QEL_HAVE_KEYCHAIN)
#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QTimer>
#endif

namespace {

#if defined(QEL_HAVE_KEYCHAIN)
const QString kService = QStringLiteral("qelTiko");

// Starts the job and delivers events until it finished or the time is up; the job's error
// string, or a time-out text. Empty on success.
QString Run(QKeychain::Job& job, bool& timedOut) {
  // The job is a stack object in the caller, so the keychain must not delete it when it finishes.
  job.setAutoDelete(false);
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  bool finished = false;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
    finished = true;
    loop.quit();
  });
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  job.start();
  timer.start(TqelTikoKeyring::kJobTimeoutMs);
  // finished can already be true if the job completed inside start(); exec is then skipped,
  // because a quit sent before exec would not end the loop.
  if (!finished)
    loop.exec();
  timedOut = !finished;
  if (timedOut)
    return QStringLiteral("密钥环没有应答");
  // Empty means success, so callers test Error.isEmpty() rather than a separate flag.
  return job.error() == QKeychain::NoError ? QString() : job.errorString();
}
#endif

}  // namespace

// For example, code "u1", host "h" and port 5222 give "u1@h:5222".
QString TqelTikoKeyring::Key(const QString& code, const QString& host, int port) {
  return QStringLiteral("%1@%2:%3").arg(code, host).arg(port);
}

#if defined(QEL_HAVE_KEYCHAIN)

std::optional<QString> TqelTikoKeyring::Read(const QString& key) {
  QKeychain::ReadPasswordJob job(kService);
  job.setKey(key);
  bool timedOut = false;
  Error = Run(job, timedOut);
  if (!Error.isEmpty())
    return std::nullopt;
  return job.textData();
}

bool TqelTikoKeyring::Write(const QString& key, const QString& password) {
  QKeychain::WritePasswordJob job(kService);
  job.setKey(key);
  job.setTextData(password);
  bool timedOut = false;
  Error = Run(job, timedOut);
  return Error.isEmpty();
}

bool TqelTikoKeyring::Remove(const QString& key) {
  QKeychain::DeletePasswordJob job(kService);
  job.setKey(key);
  bool timedOut = false;
  Error = Run(job, timedOut);
  // A missing entry counts as removed, but only when the keyring actually answered; a time-out
  // still fails.
  if (!timedOut && job.error() == QKeychain::EntryNotFound)
    Error.clear();
  return Error.isEmpty();
}

#else

std::optional<QString> TqelTikoKeyring::Read(const QString&) {
  Error = QStringLiteral("本程序构建时没有 QtKeychain");
  return std::nullopt;
}

bool TqelTikoKeyring::Write(const QString&, const QString&) {
  Error = QStringLiteral("本程序构建时没有 QtKeychain");
  return false;
}

bool TqelTikoKeyring::Remove(const QString&) {
  Error = QStringLiteral("本程序构建时没有 QtKeychain");
  return false;
}

#endif

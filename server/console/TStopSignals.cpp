/*
 * Turns the blocked stop signals into an orderly end of the Qt message loop. The constructor opens
 * a non-blocking signalfd on the given set and attaches a notifier that calls Read when it becomes
 * readable. Read drains every queued signal record, so several signals arriving together still
 * cause one exit with status 0.
 */
#include "TStopSignals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <string>

#include "TFailureLog.h"

TStopSignals::TStopSignals(const sigset_t& stopSignals, QObject* parent) : QObject(parent) {
  Fd = ::signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (Fd < 0) {
    TFailureLog::Process().Write(
        TFailureLog::TLevel::Error,
        std::string("qelTikoServer: cannot watch SIGTERM and SIGINT: ") + std::strerror(errno));
    // Without the descriptor no notifier is made, so the blocked signals then go unheard by the
    // loop.
    return;
  }
  Notifier = new QSocketNotifier(Fd, QSocketNotifier::Read, this);
  connect(Notifier, &QSocketNotifier::activated, this, &TStopSignals::Read);
}

TStopSignals::~TStopSignals() {
  if (Fd >= 0)
    ::close(Fd);
}

void TStopSignals::Read() {
  signalfd_siginfo info;
  while (::read(Fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
  // exit, not quit: quit would ask the window to close, and the window only hides.
  QCoreApplication::exit(0);
}

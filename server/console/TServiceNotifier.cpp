/*
 * Talks to a service manager through sd_notify, only in builds with libsystemd and only when
 * NOTIFY_SOCKET is set. Ready sends READY=1 with a first status and starts a thread that sends
 * STATUS every StatusInterval. Stopping ends that thread first and then sends STOPPING=1, so no
 * status follows it. The destructor calls Stopping.
 */
#include "TServiceNotifier.h"

#include <cstdlib>

#ifdef QEL_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

TServiceNotifier::TServiceNotifier(std::function<std::size_t()> usersOnline,
                                   std::chrono::milliseconds statusInterval)
    : UsersOnline(std::move(usersOnline)), StatusInterval(statusInterval) {}

TServiceNotifier::~TServiceNotifier() {
  Stopping();
}

bool TServiceNotifier::Enabled() {
#ifdef QEL_HAVE_SYSTEMD
  const char* socket = std::getenv("NOTIFY_SOCKET");
  // An empty NOTIFY_SOCKET counts as unset.
  return socket != nullptr && *socket != '\0';
#else
  return false;
#endif
}

std::string TServiceNotifier::StatusText(std::size_t usersOnline) {
  return std::to_string(usersOnline) + (usersOnline == 1 ? " user online" : " users online");
}

void TServiceNotifier::Notify(const std::string& state) {
#ifdef QEL_HAVE_SYSTEMD
  // 0: the socket stays in the environment for the later notices.
  sd_notify(0, state.c_str());
#else
  (void)state;
#endif
}

void TServiceNotifier::Ready() {
  // Without a manager no thread starts, so a later Stopping also sends nothing; a second Ready is
  // ignored.
  if (!Enabled() || StatusThread.joinable())
    return;
  Notify("READY=1\nSTATUS=" + StatusText(UsersOnline()));
  StatusThread = std::thread([this] { Run(); });
}

void TServiceNotifier::Stopping() {
  if (!StatusThread.joinable())
    return;
  {
    std::lock_guard<std::mutex> stopLock(StopLock);
    StopRequested = true;
  }
  StopSignal.notify_all();
  StatusThread.join();
  // Sent after the join, so no STATUS from the thread can come after STOPPING=1.
  Notify("STOPPING=1\nSTATUS=stopping");
}

void TServiceNotifier::Run() {
  std::unique_lock<std::mutex> stopLock(StopLock);
  // wait_for returns true only once StopRequested is set; a timeout returns false and sends one
  // status. The lock is dropped while UsersOnline and Notify run.
  while (!StopSignal.wait_for(stopLock, StatusInterval, [this] { return StopRequested; })) {
    stopLock.unlock();
    Notify("STATUS=" + StatusText(UsersOnline()));
    stopLock.lock();
  }
}

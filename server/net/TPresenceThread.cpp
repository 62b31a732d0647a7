#include "TPresenceThread.h"

#include <malloc.h>

#include "TLanes.h"
#include "TMutexLock.h"
#include "TSendBuffer.h"
#include "TSuperTcpHandler.h"

namespace {

// How often the thread looks whether freed memory can go back to the system.
constexpr std::chrono::milliseconds kTrimCheckInterval{250};
// While the engine never goes quiet, freed memory still goes back this often.
constexpr std::chrono::seconds kBusyTrimInterval{10};

}  // namespace

TPresenceThread::~TPresenceThread() {
  RequestStop();
  Join();
}

void TPresenceThread::Start() {
  if (Thread.joinable())
    return;
  {
    TMutexLock lock(PresenceSignalLock);
    Ending.store(false);
  }
  Thread = std::thread([this] { Run(); });
}

void TPresenceThread::RequestStop() {
  {
    TMutexLock lock(PresenceSignalLock);
    Ending.store(true);
  }
  PresenceSignal.notify_all();
}

void TPresenceThread::Join() {
  if (Thread.joinable())
    Thread.join();
}

bool TPresenceThread::WaitMark(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  TMutexLock lock(PresenceSignalLock);
  while (!Marked && !Ending.load()) {
    if (!lock.WaitUntil(PresenceSignal, deadline))
      break;
  }
  const bool marked = Marked;
  Marked = false;
  return marked;
}

void TPresenceThread::SignalMark() {
  {
    TMutexLock lock(PresenceSignalLock);
    Marked = true;
  }
  PresenceSignal.notify_one();
}

void TPresenceThread::Run() {
  // Bursts (a login storm, a flood, large frames) leave freed memory in the heaps of many
  // threads, which glibc keeps for good. Once the engine has gone quiet for a check interval
  // after such work, or every so often while it never does, it goes back to the system.
  std::uint64_t seenActivity = Lanes.ActivitySoFar();
  bool busySinceTrim = false;
  auto nextCheck = std::chrono::steady_clock::now() + kTrimCheckInterval;
  auto lastTrim = std::chrono::steady_clock::now();
  while (!Ending.load()) {
    Handler.NotifyPresence(Access);
    const auto now = std::chrono::steady_clock::now();
    if (now < nextCheck)
      continue;
    nextCheck = now + kTrimCheckInterval;
    const std::uint64_t activity = Lanes.ActivitySoFar();
    const bool quiet = activity == seenActivity;
    seenActivity = activity;
    busySinceTrim = busySinceTrim || !quiet;
    if (busySinceTrim && (quiet || now - lastTrim >= kBusyTrimInterval)) {
      TSendBuffer::DropKeptPieces();
      ::malloc_trim(0);
      lastTrim = now;
      busySinceTrim = !quiet;
    }
  }
}

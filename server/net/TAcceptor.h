#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TListener.h"

// Takes connections off the listeners, on the loop thread, and keeps the loop from spinning
// when accept fails for want of descriptors or memory: a spare descriptor is given up for a
// moment to turn one waiting client away, or the listeners are not watched for a short pause.
// Open and Close on the owner thread; the rest on the loop thread while it runs.
class TAcceptor {
 public:
  // Loop thread: a client accepted on listener, its socket non-blocking; the callee owns it.
  using TTake = std::function<void(int socket, const sockaddr_in& address, TListener& listener)>;

  TAcceptor(std::vector<std::unique_ptr<TListener>> listeners, TTake take);
  ~TAcceptor();
  TAcceptor(const TAcceptor&) = delete;
  TAcceptor& operator=(const TAcceptor&) = delete;

  // Opens every listener on bindAddress and watches it in epollFd. False with why and the port
  // that failed; nothing stays open then.
  bool Open(const std::string& bindAddress, int epollFd, std::string& error,
            std::int32_t& failedPort);
  void Close();

  // In the order they were given: the plain one first.
  const std::vector<std::unique_ptr<TListener>>& Listeners() const { return ListenerList; }
  // The listener whose socket this is, or null.
  TListener* ListenerOf(int fd) const;

  // Accepts what waits on listener, a bounded number at a time.
  void AcceptReady(TListener& listener);
  // Milliseconds until a pause ends, or -1 when accepting is not paused.
  int UntilResume() const;
  // Watches the listeners again once a pause has passed.
  void ResumeWhenDue();

 private:
  void ShedOneConnection(int listenSocket);
  void Pause();
  void WatchListeners(std::uint32_t events);

  const std::vector<std::unique_ptr<TListener>> ListenerList;
  const TTake Take;
  int EpollFd = -1;
  int SpareFd = -1;
  bool Paused = false;
  std::chrono::steady_clock::time_point ResumeAt;
};

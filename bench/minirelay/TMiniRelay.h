#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "TMessageObject.h"
#include "TOutBuffer.h"

// The least a server can do for the load generator's workloads, on one thread and one epoll
// set, with no database: a login is accepted by remembering code -> connection, a chat is
// stamped with the sender's code and forwarded to the addressee's connection, and changes of
// the online set are pushed to the others in sweeps at most kPresenceInterval apart, each
// connection getting the current list once per sweep (skipped while it has output pending).
// Its figures are the practical limit of the machine for those workloads.
// Everything runs on the thread that calls Run.
class TMiniRelay {
 public:
  // Frames outside 58 .. this end the connection.
  static constexpr std::int32_t kMaxFrameLength = TMessageObject::kMaxFrameLength;
  // A connection that lets this much pile up unsent is not reading and is closed.
  static constexpr std::size_t kMaxPendingOut = 256 * 1024 * 1024;
  // A full list to everybody at every login costs N^3 bytes over a ramp of N logins; sweeps
  // bound it by time while delaying a notice by at most this much.
  static constexpr std::chrono::milliseconds kPresenceInterval{100};
  static constexpr int kTrimAfterIdleMs = 200;
  // A sweep writes at most this much per loop round, so that logins and chats are not held
  // up behind gigabytes of lists; the rest of the sweep follows in the next rounds.
  static constexpr std::size_t kSweepBytesPerRound = 16 * 1024 * 1024;

  TMiniRelay() = default;
  ~TMiniRelay();
  TMiniRelay(const TMiniRelay&) = delete;
  TMiniRelay& operator=(const TMiniRelay&) = delete;

  // Listens on 127.0.0.1:port (0: any free port) and on stopFd, which ends Run once it is
  // readable (a signalfd for SIGINT and SIGTERM in the program). False with error on failure.
  bool Listen(std::uint16_t port, int stopFd, std::string& error);
  std::uint16_t Port() const { return Port_; }
  void Run();

  std::uint64_t Relayed() const { return Relayed_; }
  std::uint64_t Dropped() const { return Dropped_; }

 private:
  struct TConnection {
    int Fd = -1;
    std::string In;
    std::size_t InStart = 0;
    TOutBuffer Out;
    bool WantWrite = false;
    // User code of an accepted login; empty before.
    std::string Code;
    bool PresencePending = false;
    // Listed in Dirty_ for the flush at the end of the round.
    bool Dirty = false;
  };

  void AcceptAll();
  void ReadFrom(TConnection& connection);
  // False when the connection must close (bad frame length).
  bool CutFrames(TConnection& connection);
  void Handle(TConnection& connection);
  void HandleLogin(TConnection& connection);
  void HandleChat(TConnection& connection);
  // Serialises Message_ onto the connection's output; it leaves at the end of the round.
  void SendMessage(TConnection& connection);
  void Queue(TConnection& connection, const char* bytes, std::size_t count);
  void FlushDirty();
  // Writes what the socket takes; the rest waits for EPOLLOUT.
  void Flush(TConnection& connection);
  // One round's share of a sweep; false when the sweep has more to send.
  bool SendPresence();
  void Disconnect(TConnection& connection);
  void MarkOthers(const TConnection& except);
  static std::string Key(const std::string& code);

  int ListenFd_ = -1;
  int EpollFd_ = -1;
  int StopFd_ = -1;
  std::uint16_t Port_ = 0;
  // Indexed by descriptor.
  std::vector<std::unique_ptr<TConnection>> Connections_;
  // Upper-cased user code -> descriptor of its connection.
  std::unordered_map<std::string, int> Online_;
  // Descriptors in login order, and their codes each followed by CR LF.
  std::vector<int> OnlineOrder_;
  std::string OnlineText_;
  // Connections owed a presence notice, and when the next sweep may run.
  std::vector<int> PresenceQueue_;
  std::chrono::steady_clock::time_point NextPresence_;
  // A sweep has run since memory was last handed back to the system.
  bool TrimOwed_ = false;
  bool SweepUnfinished_ = false;
  std::vector<int> Dirty_;
  // Descriptors closed during the current round; released after it.
  std::vector<int> Closing_;
  TMessageObject Message_;
  TMessageObject Presence_;
  std::vector<char> ReadBuffer_ = std::vector<char>(64 * 1024);
  std::uint64_t Relayed_ = 0;
  std::uint64_t Dropped_ = 0;
};

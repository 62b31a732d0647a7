#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Bytes waiting for one connection's socket, in the order they are to be sent, plus at most
// one presence notice that has not begun to leave. The notice is a frame shared by every
// connection it goes to; it sits at a position among the bytes, so everything queued before
// it leaves before it:
//
//   Bytes:  | sent | waiting ............ | waiting ........ |
//           0      Start                  PresenceAt          size()
//                                         ^ Presence goes out here, when there is one
//
// A newer notice replaces one that has not begun to leave and goes behind everything queued
// so far; a notice that has partly left is finished first, as bytes of its own.
// Not thread safe: the owning peer's Lock guards it.
class TSendBuffer {
 public:
  using TSharedFrame = std::shared_ptr<const std::vector<std::uint8_t>>;

  enum class TWriteResult {
    Done,     // nothing is left
    Blocked,  // the socket is full; the rest waits for it to drain
    Failed,   // the connection is broken; everything waiting was dropped
  };

  void Append(const std::uint8_t* bytes, std::size_t count);
  // Queues frame as the connection's notice; true when it replaced one not sent yet.
  bool SetPresence(TSharedFrame frame);
  // Writes what the socket takes now, with one system call while it takes everything.
  TWriteResult WriteTo(int socket);
  // Drops everything waiting and gives the memory back.
  void Clear();

  std::size_t Unsent() const { return Bytes.size() - Start + (Presence ? Presence->size() : 0); }
  bool Empty() const { return Start == Bytes.size() && !Presence; }
  bool HasPresence() const { return Presence != nullptr; }
  // Bytes of memory held (for the engine's accounting of what bursts leave behind).
  std::size_t Capacity() const { return Bytes.capacity(); }

 private:
  // Takes count sent bytes off the front.
  void Consume(std::size_t count);

  std::vector<std::uint8_t> Bytes;
  std::size_t Start = 0;
  TSharedFrame Presence;
  std::size_t PresenceAt = 0;  // meaningful while Presence is set; Start <= PresenceAt
};

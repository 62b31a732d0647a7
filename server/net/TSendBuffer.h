#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "TSharedFrame.h"

// Bytes waiting for one connection's socket, in the order they are to be sent, in pieces:
//
//   | sent | waiting ...... | waiting | presence notice (shared) | waiting ...... |
//   ^ Start of the first piece                                     pieces of at most kPieceSize
//
// Frames are written into pieces of at most kPieceSize bytes, so a backlog of megabytes grows
// without copying what is already queued and gives its memory back piece by piece as it
// leaves. A connection's first piece is a small one: most batches leave a connection a frame
// or a few. Pieces that have left are kept by the thread that freed them for the next frames
// it queues (a few per thread; see DropKeptPieces), instead of a malloc and free per batch. A
// presence notice is not copied: its piece refers to the one frame every connection owed it shares.
// At most one notice waits that has not begun to leave: a newer one replaces it and goes behind
// everything queued so far (a notice that has begun is finished first). Not thread safe: the owning
// peer's Lock guards it.
class TSendBuffer {
 public:
  using TSharedFrame = ::TSharedFrame;

  static constexpr std::size_t kPieceSize = 64 * 1024;
  // Bytes of a piece Extend may leave unused (under 2 %).
  static constexpr std::size_t kInPlaceWaste = 1024;

  enum class TWriteResult {
    Done,     // nothing is left
    Blocked,  // the socket is full; the rest waits for it to drain
    Failed,   // the connection is broken; everything waiting was dropped
  };

  TSendBuffer() = default;
  ~TSendBuffer() { Clear(); }
  TSendBuffer(const TSendBuffer&) = delete;
  TSendBuffer& operator=(const TSendBuffer&) = delete;

  void Append(const std::uint8_t* bytes, std::size_t count);
  // Queues count bytes (at most kPieceSize) in one run and returns where they go; the caller
  // fills all of them before anything else touches the buffer. Lets a frame be serialised in
  // its place in the output instead of being built elsewhere and copied.
  std::uint8_t* Extend(std::size_t count);
  // Whether Extend can take count bytes without leaving more than a little of the last piece
  // unused: a run does not span pieces, so a large frame that does not fit the room left
  // would waste it (up to a quarter of every piece, for frames of 16 KiB); Append has no such
  // loss.
  bool ExtendsWell(std::size_t count) const {
    return count <= kInPlaceWaste ||
           (count <= kPieceSize && Pieces.size() != Head && Pieces.back().Room() >= count);
  }
  // Queues frame as the connection's notice; true when it replaced one not sent yet.
  bool SetPresence(TSharedFrame frame);
  // Writes what the socket takes now, with one system call while it takes everything.
  TWriteResult WriteTo(int socket);
  // Drops everything waiting and gives the memory back.
  void Clear();
  // The first bytes waiting, for a writer that takes them one run at a time (TLS); not empty
  // unless Empty(). Consume then takes off what it took.
  std::pair<const std::uint8_t*, std::size_t> Front() const {
    const TPiece& piece = Pieces[Head];
    return {piece.Data() + piece.Start, piece.Size() - piece.Start};
  }
  // Takes count sent bytes off the front.
  void Consume(std::size_t count);

  std::size_t Unsent() const { return UnsentBytes; }
  bool Empty() const { return UnsentBytes == 0; }
  // Whether a notice waits that has not begun to leave.
  bool HasPresence() const { return PresenceWaiting; }

  // Any thread. Frees the calling thread's kept pieces now and every other thread's the next
  // time it takes or frees one: for the engine's trim once it has gone quiet.
  static void DropKeptPieces();

 private:
  struct TPiece {
    std::unique_ptr<std::uint8_t[]> Owned;
    std::uint32_t Capacity = 0;  // of Owned
    std::uint32_t Used = 0;      // bytes of Owned filled
    TSharedFrame Shared;         // set for a presence notice
    std::size_t Start = 0;
    const std::uint8_t* Data() const { return Shared ? Shared->data() : Owned.get(); }
    std::size_t Size() const { return Shared ? Shared->size() : Used; }
    std::size_t Room() const { return Capacity - Used; }
  };

  // A new last piece, small when it is the only one waiting and wanted fits.
  void AddPiece(std::size_t wanted);
  // Gives a piece's memory back (to the thread's kept pieces when there is room).
  static void Release(TPiece& piece);

  // Pieces[Head..] wait; those before Head are sent and dropped in one go now and then. A
  // vector, not a deque: an empty vector holds no memory, which every idle connection saves.
  std::vector<TPiece> Pieces;
  std::size_t UnsentBytes = 0;
  std::uint32_t Head = 0;
  // The last piece is a notice that has not begun to leave, or one is somewhere among the
  // pieces (then PresenceWaiting tells, and it is found by its Shared frame).
  bool PresenceWaiting = false;
};

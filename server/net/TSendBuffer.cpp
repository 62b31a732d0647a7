#include "TSendBuffer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "TServerMetrics.h"

namespace {

// The whole process's queued output, for the operator's scraper: one relaxed add per change.
void CountQueued(std::int64_t delta) {
  if (delta != 0)
    TServerMetrics::Process().AddSendQueueBytes(delta);
}

// Pieces handed to one sendmsg: more than a busy client's backlog usually holds.
constexpr std::size_t kPiecesPerWrite = 64;
constexpr std::size_t kFirstPieces = 4;
constexpr std::size_t kSmallPieceSize = 2048;

// Pieces kept per thread. A message thread's batch takes a piece for each connection it sends
// to and gives it back when the batch is written; this many cover a busy batch, and hold at
// most 16 x 2 KiB + 64 KiB per thread while the engine is quiet.
constexpr std::size_t kKeptSmall = 16;
constexpr std::size_t kKeptLarge = 1;

// Bumped by DropKeptPieces; a thread that sees it changed frees what it keeps.
std::atomic<std::uint32_t> KeptGeneration{0};

// A thread's kept pieces. Plain data, so it can still be reached while the thread's other
// objects are being destroyed (a connection's buffer may go then); TKeptPiecesRelease frees
// the pieces when the thread ends, and from then on nothing more is kept.
struct TKeptPieces {
  std::uint8_t* Small[kKeptSmall];
  std::uint8_t* Large[kKeptLarge];
  std::size_t SmallCount;
  std::size_t LargeCount;
  std::uint32_t Generation;
  bool Ended;
};
constinit thread_local TKeptPieces Kept{};

void FreeKept() {
  for (std::size_t i = 0; i < Kept.SmallCount; ++i)
    delete[] Kept.Small[i];
  for (std::size_t i = 0; i < Kept.LargeCount; ++i)
    delete[] Kept.Large[i];
  Kept.SmallCount = 0;
  Kept.LargeCount = 0;
}

struct TKeptPiecesRelease {
  ~TKeptPiecesRelease() {
    FreeKept();
    Kept.Ended = true;
  }
};
thread_local TKeptPiecesRelease KeptRelease;

// Frees the thread's kept pieces when a drop was asked for since it last looked.
void FollowDrops() {
  const std::uint32_t generation = KeptGeneration.load(std::memory_order_relaxed);
  if (generation != Kept.Generation) {
    FreeKept();
    Kept.Generation = generation;
  }
}

std::unique_ptr<std::uint8_t[]> TakePiece(std::size_t capacity) {
  FollowDrops();
  if (capacity == kSmallPieceSize && Kept.SmallCount != 0)
    return std::unique_ptr<std::uint8_t[]>(Kept.Small[--Kept.SmallCount]);
  if (capacity == TSendBuffer::kPieceSize && Kept.LargeCount != 0)
    return std::unique_ptr<std::uint8_t[]>(Kept.Large[--Kept.LargeCount]);
  return std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
}

}  // namespace

void TSendBuffer::DropKeptPieces() {
  KeptGeneration.fetch_add(1, std::memory_order_relaxed);
  FollowDrops();
}

void TSendBuffer::Release(TPiece& piece) {
  if (!piece.Owned)
    return;
  if (!Kept.Ended) {
    (void)&KeptRelease;  // registers the release at the thread's end before anything is kept
    FollowDrops();
    if (piece.Capacity == kSmallPieceSize && Kept.SmallCount < kKeptSmall) {
      Kept.Small[Kept.SmallCount++] = piece.Owned.release();
      return;
    }
    if (piece.Capacity == kPieceSize && Kept.LargeCount < kKeptLarge) {
      Kept.Large[Kept.LargeCount++] = piece.Owned.release();
      return;
    }
  }
  piece.Owned.reset();
}

void TSendBuffer::AddPiece(std::size_t wanted) {
  if (Pieces.empty())
    Pieces.reserve(kFirstPieces);
  const std::size_t capacity =
      Pieces.size() == Head && wanted <= kSmallPieceSize ? kSmallPieceSize : kPieceSize;
  Pieces.push_back(TPiece{TakePiece(capacity), static_cast<std::uint32_t>(capacity), 0, {}, 0});
}

void TSendBuffer::Append(const std::uint8_t* bytes, std::size_t count) {
  UnsentBytes += count;
  CountQueued(static_cast<std::int64_t>(count));
  while (count > 0) {
    if (Pieces.size() == Head || Pieces.back().Room() == 0)
      AddPiece(count);
    TPiece& piece = Pieces.back();
    const std::size_t taken = std::min(count, piece.Room());
    std::memcpy(piece.Owned.get() + piece.Used, bytes, taken);
    piece.Used += static_cast<std::uint32_t>(taken);
    bytes += taken;
    count -= taken;
  }
}

std::uint8_t* TSendBuffer::Extend(std::size_t count) {
  assert(count <= kPieceSize);
  if (Pieces.size() == Head || Pieces.back().Room() < count)
    AddPiece(count);
  TPiece& piece = Pieces.back();
  std::uint8_t* place = piece.Owned.get() + piece.Used;
  piece.Used += static_cast<std::uint32_t>(count);
  UnsentBytes += count;
  CountQueued(static_cast<std::int64_t>(count));
  return place;
}

bool TSendBuffer::SetPresence(TSharedFrame frame) {
  const bool replaced = PresenceWaiting;
  if (replaced) {
    const auto waiting =
        std::find_if(Pieces.rbegin(), Pieces.rend() - static_cast<std::ptrdiff_t>(Head),
                     [](const TPiece& piece) { return piece.Shared && piece.Start == 0; });
    UnsentBytes -= waiting->Size();
    CountQueued(-static_cast<std::int64_t>(waiting->Size()));
    Pieces.erase(std::next(waiting).base());
  }
  UnsentBytes += frame->size();
  CountQueued(static_cast<std::int64_t>(frame->size()));
  Pieces.push_back(TPiece{{}, 0, 0, std::move(frame), 0});
  PresenceWaiting = true;
  return replaced;
}
TSendBuffer::TWriteResult TSendBuffer::WriteTo(int socket) {
  while (!Empty()) {
    iovec parts[kPiecesPerWrite];
    std::size_t count = 0;
    std::size_t wanted = 0;
    for (std::size_t i = Head; i < Pieces.size() && count < kPiecesPerWrite; ++i) {
      const TPiece& piece = Pieces[i];
      parts[count++] = {const_cast<std::uint8_t*>(piece.Data()) + piece.Start,
                        piece.Size() - piece.Start};
      wanted += piece.Size() - piece.Start;
    }
    msghdr header{};
    header.msg_iov = parts;
    header.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(socket, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return TWriteResult::Blocked;
      Clear();
      return TWriteResult::Failed;
    }
    Consume(static_cast<std::size_t>(sent));
    if (static_cast<std::size_t>(sent) < wanted)
      return TWriteResult::Blocked;  // the socket took what it had room for
  }
  return TWriteResult::Done;
}

void TSendBuffer::Consume(std::size_t count) {
  UnsentBytes -= count;
  CountQueued(-static_cast<std::int64_t>(count));
  while (count > 0) {
    TPiece& front = Pieces[Head];
    if (front.Shared && front.Start == 0)
      PresenceWaiting = false;  // it has begun to leave: finished, not replaced
    const std::size_t left = front.Size() - front.Start;
    if (count < left) {
      front.Start += count;
      break;
    }
    count -= left;
    Release(front);  // its memory goes now, not when the vector is next compacted
    front = TPiece();
    ++Head;
  }
  if (Head == Pieces.size()) {
    Clear();
  } else if (Head * 2 >= Pieces.size()) {
    Pieces.erase(Pieces.begin(), Pieces.begin() + static_cast<std::ptrdiff_t>(Head));
    Head = 0;
  }
}

void TSendBuffer::Clear() {
  for (std::size_t i = Head; i < Pieces.size(); ++i)
    Release(Pieces[i]);
  std::vector<TPiece>().swap(Pieces);
  Head = 0;
  CountQueued(-static_cast<std::int64_t>(UnsentBytes));
  UnsentBytes = 0;
  PresenceWaiting = false;
}

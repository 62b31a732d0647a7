#include "TSendBuffer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace {

// Pieces handed to one sendmsg: more than a busy client's backlog usually holds.
constexpr std::size_t kPiecesPerWrite = 64;
constexpr std::size_t kFirstPieces = 4;
constexpr std::size_t kFirstPieceRoom = 2048;

}  // namespace

void TSendBuffer::Append(const std::uint8_t* bytes, std::size_t count) {
  UnsentBytes += count;
  while (count > 0) {
    if (Pieces.size() == Head || Pieces.back().Shared || Pieces.back().Owned.size() >= kPieceSize) {
      if (Pieces.empty())
        Pieces.reserve(kFirstPieces);
      Pieces.emplace_back();
      // Room for a few frames at once: a piece grown a frame at a time would be reallocated
      // several times before it is written.
      Pieces.back().Owned.reserve(std::min(kPieceSize, std::max(count, kFirstPieceRoom)));
    }
    std::vector<std::uint8_t>& piece = Pieces.back().Owned;
    const std::size_t taken = std::min(count, kPieceSize - piece.size());
    piece.insert(piece.end(), bytes, bytes + taken);
    bytes += taken;
    count -= taken;
  }
}

bool TSendBuffer::SetPresence(TSharedFrame frame) {
  const bool replaced = PresenceWaiting;
  if (replaced) {
    const auto waiting =
        std::find_if(Pieces.rbegin(), Pieces.rend() - static_cast<std::ptrdiff_t>(Head),
                     [](const TPiece& piece) { return piece.Shared && piece.Start == 0; });
    UnsentBytes -= waiting->Size();
    Pieces.erase(std::next(waiting).base());
  }
  UnsentBytes += frame->size();
  Pieces.push_back(TPiece{{}, std::move(frame), 0});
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
    front = TPiece();  // its memory goes now, not when the vector is next compacted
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
  std::vector<TPiece>().swap(Pieces);
  Head = 0;
  UnsentBytes = 0;
  PresenceWaiting = false;
}

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "TSendBuffer.h"
#include "TTransport.h"
#include "TWebConnection.h"

// The transport of a web client's connection: HTTP, then WebSocket frames carrying JSON,
// over plain bytes or a TLS session (the inner transport). What it reads it hands the peer as
// wire frames; what the peer's output holds it sends as JSON text messages. A request for a
// static file is answered and the connection's sending half ended, here, without the peer
// ever seeing a frame.
//
// Not thread safe: the owning peer's Lock serialises every call (the loop thread reads,
// message threads and the loop thread write). Established may be read anywhere.
class TWebSession final : public TTransport {
 public:
  // settings outlive the session. inner: the transport under the web layer (null: plain).
  TWebSession(const TWebConnection::TSettings& settings, std::unique_ptr<TTransport> inner);

  // Wire frames made of what the client sent, 0 at the client's end, or -1 with errno:
  // EAGAIN when the socket has no more for now, EINTR when what was read made no frame yet
  // but more may wait (the caller reads again), or the inner transport's error.
  ssize_t Read(int socket, std::uint8_t* buffer, std::size_t size) override;
  // Sends what waits for the client, then turns output's wire frames into JSON messages and
  // sends them, a bounded amount ahead of the socket. Blocked before the upgrade.
  TSendBuffer::TWriteResult Write(int socket, TSendBuffer& output) override;

  bool Stateful() const override { return true; }
  bool ShortReadDrains() const override { return false; }
  // The WebSocket upgrade has been answered.
  bool Established() const override { return Upgraded.load(); }
  bool AwaitsHandshake() const override { return Inner.AwaitsHandshake(); }
  THandshake Handshake() override { return Inner.Handshake(); }
  std::size_t HeldBytes() const override {
    return ToClient.Unsent() + Inner.HeldBytes() + Connection.HeldWireBytes();
  }
  void DropHeld() override;
  bool HasWritesAfterRead() const override {
    return !ToClient.Empty() || WriteWantsRead || Inner.HasWritesAfterRead();
  }
  bool WritesAfterRead() const override { return WriteWantsRead || Inner.WritesAfterRead(); }
  bool ShutDownWhenWriteFails() const override { return Inner.ShutDownWhenWriteFails(); }
  TServerMetrics::TTransport Kind() const override { return TServerMetrics::TTransport::Ws; }

 private:
  // Copies what waits for the peer into buffer.
  ssize_t Hand(std::uint8_t* buffer, std::size_t size);

  const std::unique_ptr<TTransport> OwnInner;
  TTransport& Inner;
  TWebConnection Connection;
  // Wire frames made from the client's messages, not yet taken by the peer.
  std::string ToEngine;
  std::size_t ToEngineTaken = 0;
  // Bytes for the client: HTTP answers, WebSocket frames.
  TSendBuffer ToClient;
  bool WriteWantsRead = false;
  bool SendingEnded = false;
  std::atomic<bool> Upgraded{false};
};

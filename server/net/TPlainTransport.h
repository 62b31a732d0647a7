#pragma once

#include "TTransport.h"

// Bytes as they are, straight to and from the socket. Holds no state, so one instance
// (Shared) serves every plain connection and they cost no memory for it. Thread safe.
class TPlainTransport final : public TTransport {
 public:
  static TPlainTransport& Shared();

  ssize_t Read(int socket, std::uint8_t* buffer, std::size_t size) override;
  TSendBuffer::TWriteResult Write(int socket, TSendBuffer& output) override;
  bool Stateful() const override { return false; }
  bool ShortReadDrains() const override { return true; }
  bool Established() const override { return true; }
  bool AwaitsHandshake() const override { return false; }
  THandshake Handshake() override { return THandshake::Done; }
  std::size_t HeldBytes() const override { return 0; }
  void DropHeld() override {}
  bool HasWritesAfterRead() const override { return false; }
  bool WritesAfterRead() const override { return false; }
  bool ShutDownWhenWriteFails() const override { return false; }
  TServerMetrics::TTransport Kind() const override { return TServerMetrics::TTransport::Tcp; }
};

#pragma once

#include "TListener.h"

// Connections that speak the frames as they are.
class TTcpListener final : public TListener {
 public:
  using TListener::TListener;

  const char* Label() const override { return ""; }
  std::unique_ptr<TTransport> MakeTransport(int socket) const override;
  std::chrono::milliseconds HandshakeTimeout() const override { return {}; }
};

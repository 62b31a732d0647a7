#pragma once

#include "TListener.h"

class TTlsContext;

// Connections that speak the same frames inside TLS, with the server's certificate and key.
class TTlsListener final : public TListener {
 public:
  TTlsListener(std::int32_t port, std::shared_ptr<const TTlsContext> context,
               std::chrono::milliseconds handshakeTimeout);

  const char* Label() const override { return "tls"; }
  std::unique_ptr<TTransport> MakeTransport(int socket) const override;
  std::chrono::milliseconds HandshakeTimeout() const override { return Timeout; }

 private:
  const std::shared_ptr<const TTlsContext> Context;
  const std::chrono::milliseconds Timeout;
};

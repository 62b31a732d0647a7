#pragma once

#include "TListener.h"
#include "TWebConnection.h"

class TTlsContext;

// Web clients: the page's files over HTTP and the WebSocket endpoint /ws, in plain bytes or,
// with tls set, inside TLS with the server's certificate.
class TWebListener final : public TListener {
 public:
  TWebListener(std::int32_t port, TWebConnection::TSettings settings,
               std::shared_ptr<const TTlsContext> tls, std::chrono::milliseconds handshakeTimeout);

  const char* Label() const override { return Tls ? "web, tls" : "web"; }
  std::unique_ptr<TTransport> MakeTransport(int socket) const override;
  // Until the WebSocket upgrade is answered (and the TLS handshake before it).
  std::chrono::milliseconds HandshakeTimeout() const override { return Timeout; }

 private:
  const TWebConnection::TSettings Settings;
  const std::shared_ptr<const TTlsContext> Tls;
  const std::chrono::milliseconds Timeout;
};

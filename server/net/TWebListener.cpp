/*
 * Makes one TWebSession per accepted socket from the listener's settings, wrapping a TTlsSession
 * on that socket when a TLS context is set.
 */
#include "TWebListener.h"

#include "TTlsContext.h"
#include "TTlsSession.h"
#include "TWebSession.h"

TWebListener::TWebListener(std::int32_t port, TWebConnection::TSettings settings,
                           std::shared_ptr<const TTlsContext> tls,
                           std::chrono::milliseconds handshakeTimeout)
    : TListener(port),
      Settings(std::move(settings)),
      Tls(std::move(tls)),
      Timeout(handshakeTimeout) {}

std::unique_ptr<TTransport> TWebListener::MakeTransport(int socket) const {
  std::unique_ptr<TTransport> inner;
  // With no context, inner stays null and TWebSession falls back to the shared plain transport.
  if (Tls)
    inner = std::make_unique<TTlsSession>(*Tls, socket);
  return std::make_unique<TWebSession>(Settings, std::move(inner));
}

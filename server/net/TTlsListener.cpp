/*
 * Gives each accepted socket its own TTlsSession, all built on the one shared TTlsContext, and
 * reports the configured handshake timeout.
 */
#include "TTlsListener.h"

#include "TTlsContext.h"
#include "TTlsSession.h"

TTlsListener::TTlsListener(std::int32_t port, std::shared_ptr<const TTlsContext> context,
                           std::chrono::milliseconds handshakeTimeout)
    : TListener(port), Context(std::move(context)), Timeout(handshakeTimeout) {}

std::unique_ptr<TTransport> TTlsListener::MakeTransport(int socket) const {
  return std::make_unique<TTlsSession>(*Context, socket);
}

/*
 * Reads with a flagless recv, writes through the send buffer's own WriteTo, and shares one static
 * instance built on first use.
 */
#include "TPlainTransport.h"

#include <sys/socket.h>

TPlainTransport& TPlainTransport::Shared() {
  static TPlainTransport plain;
  return plain;
}

ssize_t TPlainTransport::Read(int socket, std::uint8_t* buffer, std::size_t size) {
  return ::recv(socket, buffer, size, 0);
}

TSendBuffer::TWriteResult TPlainTransport::Write(int socket, TSendBuffer& output) {
  return output.WriteTo(socket);
}

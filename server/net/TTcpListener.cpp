/*
 * Makes no transport object for accepted sockets: MakeTransport returns null.
 */
#include "TTcpListener.h"

#include "TTransport.h"

std::unique_ptr<TTransport> TTcpListener::MakeTransport(int) const {
  return nullptr;
}

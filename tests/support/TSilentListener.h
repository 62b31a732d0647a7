#pragma once

#include <unistd.h>

#include "LoopbackSocket.h"

// A socket listening on a free port of 127.0.0.1 for as long as this lives: it holds the port,
// as another program would, and completes the handshake of up to backlog connections without
// ever answering them.
class TSilentListener {
 public:
  explicit TSilentListener(int backlog = 4) : Fd(ListenLoopback(0, backlog)), Port(LocalPort(Fd)) {}
  ~TSilentListener() {
    if (Fd >= 0)
      ::close(Fd);
  }
  TSilentListener(const TSilentListener&) = delete;
  TSilentListener& operator=(const TSilentListener&) = delete;

  const int Fd;
  const int Port;  // 0 when no socket could listen
};

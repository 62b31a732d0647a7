#pragma once

#include "TClosedPort.h"

// A port on 127.0.0.1 kept, for as long as this lives, for a program that cannot listen on
// port 0 and say which port it got (redis-server: its port 0 turns TCP off). The socket is
// bound with SO_REUSEADDR and never listens: the system hands the port to no other socket
// that asks for any port, nor to an outgoing connection as its source port, while a program
// that sets SO_REUSEADDR itself (Redis does) may listen there, and again after a restart.
class TReservedPort : public TClosedPort {
 public:
  TReservedPort() : TClosedPort(true) {}
};

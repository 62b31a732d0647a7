#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class TTransport;

// One listening socket and the kind of connection it takes. The engine opens every listener
// it was given, accepts from each on its loop thread, and asks the listener that accepted a
// connection for the connection's transport; a new kind of connection is one subclass and one
// line where the engine's listeners are made (TSuperTcpServer::MakeListeners).
//
// Open and Close on the owner thread; Socket, MakeTransport and HandshakeTimeout on the loop
// thread while it runs; BoundPort anywhere.
class TListener {
 public:
  explicit TListener(std::int32_t port) : Port(port) {}
  virtual ~TListener();
  TListener(const TListener&) = delete;
  TListener& operator=(const TListener&) = delete;

  // Binds bindAddress:Port and listens. False with why ("绑定套接字失败" or "监听套接字失败")
  // when it cannot.
  bool Open(const std::string& bindAddress, std::string& error);
  void Close();

  int Socket() const { return ListenSocket; }
  // The port actually bound (Port, or the one the system chose for 0); 0 when closed.
  std::uint16_t BoundPort() const { return Bound.load(); }
  // What the readiness line and the failure log call this kind of listener ("" for plain).
  virtual const char* Label() const = 0;
  // The transport of a connection accepted here; null for plain bytes. Throws
  // std::bad_alloc when it cannot be made.
  virtual std::unique_ptr<TTransport> MakeTransport(int socket) const = 0;
  // How long a connection accepted here may take until its transport is established; zero
  // when it is at once.
  virtual std::chrono::milliseconds HandshakeTimeout() const = 0;

  const std::int32_t Port;

 private:
  int ListenSocket = -1;
  std::atomic<std::uint16_t> Bound{0};
};

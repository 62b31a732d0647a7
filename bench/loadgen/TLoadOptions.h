#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Command line of qel_loadgen. Every figure the generator reports depends only on these.
class TLoadOptions {
 public:
  enum class TWorkload { Idle, Relay, Storm, Slow, Flood };
  enum class TProtocol { Qel, Irc, Xmpp, Ws };

  // Fills the options from argv; on a bad or unknown option returns false and sets Error.
  bool Parse(int argc, char** argv);
  static std::string Usage();

  TWorkload Workload = TWorkload::Idle;
  TProtocol Protocol = TProtocol::Qel;
  // Always a 127.0.0.0/8 address: the generator refuses to load anything but loopback.
  std::string Host = "127.0.0.1";
  std::uint16_t Port = 0;
  // Several servers of one cluster (--port P1,P2,...): client i connects to Ports[i % count].
  // Always holds Port first.
  std::vector<std::uint16_t> Ports;
  // Relay: every chat goes to a client on another server of Ports than its sender's.
  bool CrossNode = false;
  // XMPP: the server's domain; user code c logs in as c@Domain.
  std::string Domain = "localhost";
  // Server process whose RSS, descriptors and CPU time are read from /proc; 0 = none.
  int ServerPid = 0;

  // Connections / users; in the flood workload, the paced clients that measure latency.
  std::uint32_t Clients = 100;
  // Chat messages each client sends per relay run.
  std::uint32_t Messages = 50;
  // Slow readers: clients that log in and never read again, fed FeedRate bytes per second
  // (over all of them, each sending chats of FeedBytes to itself) until the server closes
  // them. FeedBytes 0: the most the protocol carries in one chat (an IRC line is short).
  std::uint32_t SlowClients = 10;
  std::uint32_t FeedRate = 16 << 20;
  std::uint32_t FeedBytes = 0;
  // After the relay run that fed them, the longest the slow clients are fed further.
  double FeedSeconds = 20;
  // Flood: clients that send FloodMessages each as fast as the server takes them, to one
  // another, while the paced clients measure latency.
  std::uint32_t Flooders = 10;
  std::uint32_t FloodMessages = 20000;
  // Offered rate of the paced relay run, messages per second over all clients.
  std::uint32_t Rate = 5000;
  // Connections that are connecting or waiting for their login reply at any time.
  std::uint32_t InFlight = 8;
  // Loopback source addresses 127.0.0.1 .. 127.0.0.K, to get past one address's port range.
  std::uint32_t SourceAddresses = 1;
  // User codes are CodeBase + client index; the password is the code itself.
  std::uint32_t CodeBase = 100000;
  // Register every user first with mtRegister (our server; the relay and IRC need none).
  bool Register = false;
  // With Register: only the first this many users (0: all); the others must exist already.
  std::uint32_t RegisterCount = 0;
  // Every connection speaks TLS (our server's TLS port).
  bool Tls = false;
  std::uint64_t Seed = 1;
  // Upper bound of every phase; a phase that has not finished by then reports what it has.
  double PhaseTimeoutSeconds = 120;
  // A relay run that gets no delivery for this long after its last send ends early.
  double StallSeconds = 5;

  std::string Error;
};

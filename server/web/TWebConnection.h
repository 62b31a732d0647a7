#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "THttpRequestHead.h"
#include "TWebSocketFramer.h"

// One web client's connection, on bytes only: the one door of server/web, driven by the
// engine's web transport. First an HTTP request: a static file (200, the file, then the end),
// an unknown path (404), or GET /ws with a WebSocket upgrade (101); then WebSocket frames,
// each text message one JSON object that becomes one wire frame for the engine, and each wire
// frame from the engine one JSON text message for the client.
//
//   client bytes --FromClient--> wire frames (toEngine) + bytes to send (toClient)
//   engine wire  --FromEngine--> bytes to send (toClient)
//
// Once Finished, everything left to send is the last: the caller sends it, then ends its half
// of the connection, and drops whatever else comes. Not thread safe: the transport's owner
// serialises every call.
class TWebConnection {
 public:
  struct TSettings {
    // Origin values a WebSocket upgrade may carry; empty: only the page's own origin (the
    // Origin's host and port are the Host field's). An upgrade without Origin (a program, not
    // a browser) is let in either way.
    std::vector<std::string> AllowedOrigins;
    // Whether the port is reached through TLS (the scheme a same origin has).
    bool Tls = false;
    std::size_t MaxHeadBytes = 8 * 1024;
    // The largest FrameLength a message may make (the engine's frame cap).
    std::size_t MaxFrameLength = 1 << 20;
    // The largest JSON message before and after a login was accepted on this connection: as
    // the engine's own cap on a frame before login, a client that has not logged in holds
    // little memory.
    std::size_t MaxMessageBeforeLogin = 64 * 1024;
    std::size_t MaxMessage = 3 << 20;
  };

  enum class TPhase { Request, Open, Finished };

  // settings outlive the connection.
  explicit TWebConnection(const TSettings& settings);

  // Bytes the client sent: wire frames for the engine are appended to toEngine, bytes to send
  // (answers, pongs, errors, the close) to toClient. unsent: bytes the caller still has to
  // send; past a bound, pongs and error answers are not made (a client that sends and never
  // reads cannot grow the output with them).
  void FromClient(std::string_view bytes, std::size_t unsent, std::string& toEngine,
                  std::string& toClient);
  // Bytes the engine sends (wire frames, possibly cut anywhere): the frames made whole become
  // text messages appended to toClient. Dropped unless Open.
  void FromEngine(std::string_view bytes, std::string& toClient);

  TPhase Phase() const { return State; }
  bool Open() const { return State == TPhase::Open; }
  bool Finished() const { return State == TPhase::Finished; }
  // Bytes held of frames and messages still arriving from the client.
  std::size_t HeldClientBytes() const { return Head.size() + Framer.HeldBytes(); }
  // Bytes held of a wire frame from the engine not whole yet.
  std::size_t HeldWireBytes() const { return Wire.size(); }
  // Drops HeldWireBytes (the connection is being closed).
  void DropHeld() { std::string().swap(Wire); }

  // The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
  static std::string AcceptKey(std::string_view key);

 private:
  void TakeRequest(std::size_t unsent, std::string& toEngine, std::string& toClient);
  void Answer(int status, std::string_view reason, std::string_view type, std::string_view body,
              std::string& toClient);
  bool OriginAllowed(const THttpRequestHead& request) const;
  void TakeFrames(std::size_t unsent, std::string& toEngine, std::string& toClient);
  void Close(std::uint16_t code, std::string& toClient);

  const TSettings& Settings;
  TPhase State = TPhase::Request;
  std::string Head;  // the request as far as it came
  TWebSocketFramer Framer;
  std::string Wire;  // a wire frame from the engine not whole yet
  bool LoggedIn = false;
};

// qel_loadgen: drives a server with many loopback connections and prints its figures.

#include <cstdio>
#include <memory>

#include "TIrcProtocol.h"
#include "TLoadGenerator.h"
#include "TLoadOptions.h"
#include "TQelProtocol.h"
#include "TWsProtocol.h"
#include "TXmppProtocol.h"

// Exits with status 2 and prints the parser's error when the options do not parse. Otherwise it
// picks the protocol the options name (XMPP also gets the domain), falling back to TQelProtocol
// for any other value. It then hands the options and the protocol to the generator, and Run's
// result becomes the exit status.
int main(int argc, char** argv) {
  TLoadOptions options;
  if (!options.Parse(argc, argv)) {
    std::fprintf(stderr, "%s\n", options.Error.c_str());
    return 2;
  }
  std::unique_ptr<TLoadProtocol> protocol;
  if (options.Protocol == TLoadOptions::TProtocol::Irc) {
    protocol = std::make_unique<TIrcProtocol>();
  } else if (options.Protocol == TLoadOptions::TProtocol::Ws) {
    protocol = std::make_unique<TWsProtocol>();
  } else if (options.Protocol == TLoadOptions::TProtocol::Xmpp) {
    protocol = std::make_unique<TXmppProtocol>(options.Domain);
  } else {
    protocol = std::make_unique<TQelProtocol>();
  }
  TLoadGenerator generator(std::move(options), std::move(protocol));
  return generator.Run();
}

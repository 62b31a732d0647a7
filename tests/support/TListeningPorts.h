#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

// Where a qelTikoServer child listens, read from its standard output: once its listeners are
// bound it prints "listening on ADDRESS:PORT" for each, " (tls)" after the TLS one, " (web)"
// (or " (web, tls)") after the web one. A test
// starts the server on port 0 and waits for these lines instead of picking a port itself.
struct TListeningPorts {
  std::string Address;  // of the plain listener
  std::uint16_t Port = 0;
  std::uint16_t TlsPort = 0;
  std::uint16_t WebPort = 0;

  // Only whole lines count: the server may be writing one just now.
  static TListeningPorts Parse(std::string_view output) {
    static constexpr std::string_view kPrefix = "listening on ";
    static constexpr std::string_view kTls = " (tls)";
    static constexpr std::string_view kWeb = " (web)";
    static constexpr std::string_view kWebTls = " (web, tls)";
    TListeningPorts found;
    for (std::size_t end; (end = output.find('\n')) != std::string_view::npos;
         output.remove_prefix(end + 1)) {
      std::string_view line = output.substr(0, end);
      if (!line.starts_with(kPrefix))
        continue;
      line.remove_prefix(kPrefix.size());
      const bool tls = line.ends_with(kTls);
      if (tls)
        line.remove_suffix(kTls.size());
      const bool web = line.ends_with(kWeb) || line.ends_with(kWebTls);
      if (web)
        line.remove_suffix(line.ends_with(kWeb) ? kWeb.size() : kWebTls.size());
      const std::size_t colon = line.rfind(':');
      std::uint16_t port = 0;
      if (colon == std::string_view::npos ||
          std::from_chars(line.data() + colon + 1, line.data() + line.size(), port).ec !=
              std::errc()) {
        continue;
      }
      if (web) {
        found.WebPort = port;
      } else if (tls) {
        found.TlsPort = port;
      } else {
        found.Port = port;
        found.Address = std::string(line.substr(0, colon));
      }
    }
    return found;
  }
};

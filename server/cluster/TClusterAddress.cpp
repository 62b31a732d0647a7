/*
 * Turns the --cluster URL into host, port and database, checks a node name, and prints an address
 * back as a URL. Parse removes the scheme, takes an optional database after the first slash, then
 * the port after the last colon, and keeps the rest as host. Every failure throws
 * std::invalid_argument naming the flag.
 */
#include "TClusterAddress.h"

#include <charconv>
#include <stdexcept>

namespace {

constexpr std::string_view kScheme = "redis://";
constexpr std::size_t kMaxNodeName = 64;

// Only the whole text may be the number: "6379x" stops parsing at 'x', so end falls short and it
// throws, as do empty text, overflow and values outside [low, high].
long Number(std::string_view text, long low, long high, const char* what) {
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    throw std::invalid_argument(std::string(what) + " must be a number from " +
                                std::to_string(low) + " to " + std::to_string(high) + ", not \"" +
                                std::string(text) + "\"");
  }
  return value;
}

}  // namespace

TClusterAddress TClusterAddress::Parse(std::string_view url) {
  if (!url.starts_with(kScheme))
    throw std::invalid_argument("--cluster needs redis://HOST:PORT[/DB], not \"" +
                                std::string(url) + "\"");
  std::string_view rest = url.substr(kScheme.size());
  TClusterAddress address;
  if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    address.Database = static_cast<int>(Number(rest.substr(slash + 1), 0, 1 << 20, "the database"));
    rest = rest.substr(0, slash);
  }
  // The last colon splits, so "::1:6379" gives host "::1" and port 6379.
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos)
    throw std::invalid_argument("--cluster needs a port: redis://HOST:PORT[/DB]");
  address.Port = static_cast<std::uint16_t>(Number(rest.substr(colon + 1), 1, 65535, "the port"));
  address.Host = std::string(rest.substr(0, colon));
  if (address.Host.empty())
    throw std::invalid_argument("--cluster needs a host: redis://HOST:PORT[/DB]");
  return address;
}

void TClusterAddress::CheckNodeName(std::string_view name) {
  bool usable = !name.empty() && name.size() <= kMaxNodeName;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    usable = usable && plain;
  }
  if (!usable) {
    throw std::invalid_argument("--node needs 1 to 64 letters, digits, '-', '_' or '.', not \"" +
                                std::string(name) + "\"");
  }
}

// The database is always written, so an address parsed without "/DB" prints "/0".
std::string TClusterAddress::Text() const {
  return "redis://" + Host + ":" + std::to_string(Port) + "/" + std::to_string(Database);
}

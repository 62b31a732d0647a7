#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A self-signed certificate and its key, for a server's first run and for tests: an ECDSA
// P-256 key and a certificate valid for the given host names and addresses, which clients
// trust by naming the certificate itself as their CA file.
class TTlsSelfSigned {
 public:
  // Writes certFile (PEM, 0644) and keyFile (PEM, 0600, never readable by others at any
  // moment). names: DNS names or IPv4 addresses for the subjectAltName; the first is the
  // common name. Throws std::runtime_error when a file exists already or cannot be written.
  static void Write(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
                    const std::vector<std::string>& names, int validDays = 3650);
};

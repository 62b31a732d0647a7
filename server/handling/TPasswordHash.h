#pragma once

#include <optional>
#include <string>
#include <string_view>

// Passwords stored as Argon2id hash strings ("$argon2id$v=19$m=...,t=...,p=...$salt$hash", each
// with its own random salt), next to accounts that still hold the password as typed.
//
// Hashing and verifying cost a few milliseconds of CPU and kMemoryLimit of memory each: callers
// run them outside every lock, so other requests never wait for them. Thread safe.
class TPasswordHash {
 public:
  // Per hash; with kOpsLimit, a few milliseconds on one core. Stored in the hash string, so a
  // later change of either applies to new hashes and old ones still verify.
  static constexpr std::size_t kMemoryLimit = 4u << 20;
  static constexpr unsigned long long kOpsLimit = 2;

  // A new hash string of password, or nothing when the memory for it cannot be had.
  static std::optional<std::string> Hash(std::string_view password);
  // Whether typed is the password stored: verified against the hash when stored is an Argon2id
  // hash string, otherwise compared byte for byte (letter case counts, nothing trimmed).
  static bool Verify(std::string_view stored, std::string_view typed);
  static bool IsHash(std::string_view stored);
};

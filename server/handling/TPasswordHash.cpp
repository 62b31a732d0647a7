#include "TPasswordHash.h"

#include <sodium.h>

#include <stdexcept>

namespace {

constexpr std::string_view kPrefix = "$argon2id$";

void InitOnce() {
  // Thread safe and idempotent; it picks the fastest implementations for this CPU.
  static const int ready = sodium_init();
  if (ready < 0)
    throw std::runtime_error("the hashing library cannot start");
}

}  // namespace

bool TPasswordHash::IsHash(std::string_view stored) {
  return stored.starts_with(kPrefix);
}

std::optional<std::string> TPasswordHash::Hash(std::string_view password) {
  InitOnce();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kOpsLimit, kMemoryLimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::nullopt;
  }
  return std::string(out);
}

bool TPasswordHash::Verify(std::string_view stored, std::string_view typed) {
  if (!IsHash(stored))
    return stored == typed;
  InitOnce();
  // The hash string is read up to its NUL; one with a NUL inside is damaged and fails.
  const std::string hash(stored);
  return crypto_pwhash_str_verify(hash.c_str(), typed.data(), typed.size()) == 0;
}

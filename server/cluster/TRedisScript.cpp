/*
 * Hashes the script text once, at construction, with OpenSSL's SHA-1 through EVP_Digest, and keeps
 * the digest as lowercase hex, two characters per byte; it throws when hashing fails.
 */
#include "TRedisScript.h"

#include <openssl/evp.h>

#include <stdexcept>

TRedisScript::TRedisScript(std::string_view text) : Body(text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(Body.data(), Body.size(), digest, &length, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("cluster: no SHA-1 for a Redis script");
  static constexpr char kHex[] = "0123456789abcdef";
  Sha.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    Sha.push_back(kHex[digest[i] >> 4]);
    Sha.push_back(kHex[digest[i] & 0x0f]);
  }
}

/*
 * Checks TPasswordHash: Verify runs a hashed check when the stored value is a hash and otherwise
 * compares stored and typed text exactly, and Hash works from several threads at once, each result
 * passing IsHash and matching only its own password.
 */
#include "TPasswordHash.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

TEST(TPasswordHashTest, VerifiesHashesAndComparesEverythingElseByteForByte) {
  // value() throws if hashing failed, so a failure stops the test here instead of feeding a bad
  // hash to the cases.
  const std::string hash = TPasswordHash::Hash("s3cret").value();
  std::string withNul = hash;
  // Offset 20 lies inside the hash text, so the stored value differs from what Hash produced by
  // one byte in its middle.
  withNul.insert(20, 1, '\0');
  const struct {
    const char* Name;
    std::string Stored;
    std::string Typed;
    bool Accepted;
  } cases[] = {
      {"hash, right password", hash, "s3cret", true},
      {"hash, other case", hash, "S3cret", false},
      {"hash, empty password", hash, "", false},
      {"hash typed as the password", hash, hash, false},
      {"hash with a NUL inside", withNul, "s3cret", false},
      {"damaged hash", "$argon2id$v=19$m=4096", "s3cret", false},
      {"plain, equal", "s3cret", "s3cret", true},
      {"plain, trailing space", "s3cret", "s3cret ", false},
      {"plain, both empty", "", "", true},
      {"other scheme's prefix is plain text", "$argon2i$x", "$argon2i$x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(TPasswordHash::Verify(c.Stored, c.Typed), c.Accepted);
  }
}

TEST(TPasswordHashTest, HashesFromManyThreadsAtOnceAllVerify) {
  // The message threads hash in parallel.
  std::vector<std::string> hashes(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    // value_or("") turns a failed hash into an empty string, which the IsHash check below then
    // rejects.
    threads.emplace_back(
        [&hashes, i] { hashes[i] = TPasswordHash::Hash("pw" + std::to_string(i)).value_or(""); });
  }
  for (std::thread& t : threads)
    t.join();
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_TRUE(TPasswordHash::IsHash(hashes[i])) << hashes[i];
    EXPECT_TRUE(TPasswordHash::Verify(hashes[i], "pw" + std::to_string(i)));
    // The next index's password, so each hash must match only the text it was made from.
    EXPECT_FALSE(TPasswordHash::Verify(hashes[i], "pw" + std::to_string(i + 1)));
  }
}

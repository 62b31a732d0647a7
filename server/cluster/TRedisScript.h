#pragma once

#include <string>
#include <string_view>

// A Lua script that Redis runs by its digest (EVALSHA): the text crosses the network once per
// connection (SCRIPT LOAD) instead of with every call. Immutable once made: any thread.
class TRedisScript {
 public:
  explicit TRedisScript(std::string_view text);

  std::string_view Text() const { return Body; }
  // The lowercase hex SHA-1 of the text: the name Redis keeps a loaded script under.
  const std::string& Digest() const { return Sha; }

 private:
  std::string Body;
  std::string Sha;
};

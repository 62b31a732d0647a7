#pragma once

#include <cstdio>
#include <filesystem>
#include <istream>
#include <string>
#include <vector>

// "qelTikoServer admin COMMAND ...": the operator's side of TAdminServer. Texts are typed and
// shown in the terminal's UTF-8 and travel in GBK, as on the wire.
class TAdminClient {
 public:
  static constexpr int kDone = 0;
  static constexpr int kRefused = 1;
  static constexpr int kNoServer = 2;

  static const char* const kUsage;

  // words: the command and its arguments. "passwd CODE" reads the new password from input (one
  // line; without echo when input is a terminal). Prints the server's answer on out, or on err
  // when it refuses. Returns kDone, kRefused (also a command the server does not know, a text
  // GBK cannot write, a peer of another user) or kNoServer (nothing listens on dataDir's
  // socket).
  static int Run(const std::filesystem::path& dataDir, const std::vector<std::string>& words,
                 std::istream& input, std::FILE* out, std::FILE* err);
};

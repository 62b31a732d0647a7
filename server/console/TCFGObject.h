#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TCFGError.h"
#include "TEngineOptions.h"
#include "TLoginLimiter.h"

// The server's persistent settings in "imserver.cfg" in the data directory. The file is one
// zlib stream (level 9, default window and memory); its payload is
//
//   offset  size  content
//   0       4     N, signed little-endian: bytes of text that follow
//   4       N     Port in decimal, then ConnString, RegisterSQL, UpdateSQL, LoginSQL,
//                 UserQuerySQL, GroupQuerySQL, each preceded by one byte 0x01; then, only
//                 when passwords are hashed, 0x01 "PasswordHash=argon2id"; then, only when
//                 it is not 20, 0x01 "MaxCodeLength=" and the longest user code in bytes;
//                 then each per-address limit that is not its default, 0x01 "Key=" and the
//                 number (TAddressLimits)
//
// Readers that know seven values ignore the eighth, so a file with it still loads there (and
// passwords are then stored as sent again); readers that know eight ignore a MaxCodeLength
// after it.
//
// Texts are GBK bytes, stored and loaded unchanged. The file is held open and exclusively
// locked from construction to destruction, so no other process can open it meanwhile.
// GUI thread only; no lock.
class TCFGObject {
 public:
  static constexpr char kFileName[] = "imserver.cfg";
  // The port used when the first value is not a decimal integer.
  static constexpr std::int32_t kFallbackPort = 900;
  // The eighth value when passwords given at registration are stored as Argon2id hashes.
  static constexpr char kPasswordHashLine[] = "PasswordHash=argon2id";
  // The start of the value that sets MaxCodeLength.
  static constexpr char kMaxCodeLengthKey[] = "MaxCodeLength=";
  // The longest user code in bytes when the file does not say, and the most it may say.
  static constexpr std::uint32_t kDefaultMaxCodeLength = 20;
  static constexpr std::uint32_t kLargestMaxCodeLength = 4096;

  // What one address may hold and do (0: no limit); each is saved after MaxCodeLength as
  // its key, "=" and the number, only when it is not its default.
  struct TAddressLimits {
    std::uint32_t MaxNotLoggedInPerAddress = TEngineOptions::kDefaultMaxNotLoggedInPerAddress;
    std::uint32_t MaxLoggedInPerAddress = TEngineOptions::kDefaultMaxLoggedInPerAddress;
    std::uint32_t RegistrationsPerMinute = TLoginLimiter::kDefaultRegistrationsPerMinute;
    friend bool operator==(const TAddressLimits&, const TAddressLimits&) = default;
  };
  // The keys of TAddressLimits' members, in the order they are saved, and the most each may say.
  static constexpr char kMaxNotLoggedInKey[] = "MaxNotLoggedInPerAddress=";
  static constexpr char kMaxLoggedInKey[] = "MaxLoggedInPerAddress=";
  static constexpr char kRegistrationsKey[] = "RegistrationsPerMinute=";
  static constexpr std::uint32_t kLargestAddressLimit = 1000000;

  // Opens dataDir/imserver.cfg for reading and writing (never creates it), locks it and runs
  // LoadCFG. Throws TCFGError when the file is missing, cannot be opened, is locked by
  // another process, does not decode or holds too few values.
  explicit TCFGObject(const std::filesystem::path& dataDir);
  ~TCFGObject();
  TCFGObject(const TCFGObject&) = delete;
  TCFGObject& operator=(const TCFGObject&) = delete;

  // Reads every value from the file. Throws TCFGError and changes no field when the file
  // does not decode or holds fewer than five values. CR LF pairs inside values are dropped
  // (a multi-line text comes back as one line); UserQuerySQL and GroupQuerySQL are optional.
  // The values after the seventh are settings: kPasswordHashLine sets HashPasswords, and
  // kMaxCodeLengthKey with a decimal 1 to kLargestMaxCodeLength sets MaxCodeLength (absent or
  // out of range: kDefaultMaxCodeLength), and a key of kLimitKeys with a decimal 0 to
  // kLargestAddressLimit sets its AddressLimits member (absent or out of range: its default).
  // The first value that is none of these and whatever follows it are ignored.
  void LoadCFG();
  // Rewrites the file in place with the current values and cuts it at the end of the new
  // stream. The space is reserved before the first byte is overwritten, so a full disk makes
  // the save fail (TCFGError) with the old file intact.
  void SaveCFG();

  // Writes a new configuration file for a first run. Refuses (TCFGError) when the file
  // exists already; removes what it wrote when it fails half-way.
  static void CreateFile(const std::filesystem::path& dataDir, std::int32_t port,
                         std::string_view connString, std::string_view registerSQL,
                         std::string_view updateSQL, std::string_view loginSQL,
                         std::string_view userQuerySQL, std::string_view groupQuerySQL,
                         bool hashPasswords = false);

  // Decimal integer conversion of the port value: an optional '+' or '-' and one or more
  // digits, nothing else (no spaces, no hexadecimal), within 32 bits. Anything else,
  // including the empty text and overflow, gives kFallbackPort.
  static std::int32_t PortFromText(std::string_view text);

  const std::filesystem::path& FilePath() const { return Path; }

  std::int32_t Port = 0;
  std::string ConnString;
  std::string RegisterSQL;
  std::string UpdateSQL;
  std::string LoginSQL;
  std::string UserQuerySQL;
  std::string GroupQuerySQL;
  bool HashPasswords = false;
  // Codes longer than this many bytes are refused at registration and login.
  std::uint32_t MaxCodeLength = kDefaultMaxCodeLength;
  TAddressLimits AddressLimits;

 private:
  // The zlib stream of the file holding these values, in file order.
  static std::vector<unsigned char> Encode(std::int32_t port,
                                           const std::array<std::string_view, 6>& texts,
                                           bool hashPasswords, std::uint32_t maxCodeLength,
                                           const TAddressLimits& limits,
                                           const std::filesystem::path& path);
  // The TAddressLimits member each key sets, in the order they are saved.
  struct TLimitKey {
    const char* Key;
    std::uint32_t TAddressLimits::*Member;
  };
  static constexpr std::array<TLimitKey, 3> kLimitKeys = {{
      {kMaxNotLoggedInKey, &TAddressLimits::MaxNotLoggedInPerAddress},
      {kMaxLoggedInKey, &TAddressLimits::MaxLoggedInPerAddress},
      {kRegistrationsKey, &TAddressLimits::RegistrationsPerMinute},
  }};
  // The decimal after key at the start of line when it is all digits and from least to most.
  static std::optional<std::uint32_t> CountAfter(std::string_view line, std::string_view key,
                                                 std::uint32_t least, std::uint32_t most);
  // Puts stream at the start of fd and cuts the file after it.
  static void WriteStream(int fd, const std::vector<unsigned char>& stream,
                          const std::filesystem::path& path);

  std::filesystem::path Path;
  int CFGStream = -1;  // read-write descriptor holding the exclusive lock
};

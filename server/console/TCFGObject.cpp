/*
 * Reads and writes imserver.cfg. The constructor opens the file read-write, takes an exclusive
 * lock held until destruction and loads it with LoadCFG. LoadCFG reads every byte, inflates the
 * zlib stream, checks the 4-byte length and splits the text into values. SaveCFG and CreateFile
 * both go through Encode and WriteStream. Encode rebuilds the text with 0x01 separators, puts its
 * length in front and compresses it. WriteStream reserves space, overwrites the file from offset
 * 0, truncates it and syncs. Failures throw TCFGError, whose kind tells a missing file, a lock, an
 * I/O error and damage apart.
 */
#include "TCFGObject.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <charconv>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "AsciiText.h"
#include "FileLock.h"

// Encode and LoadCFG memcpy the int32 length between memory and the payload, which matches the
// file's little-endian layout only on a little-endian host.
static_assert(std::endian::native == std::endian::little,
              "the payload length is little-endian and copied as such");

namespace {

// Separates the values in the file; on loading, each one becomes '\r' before the text is split
// into lines.
constexpr char kValueSeparator = '\x01';
constexpr std::size_t kLengthSize = 4;
constexpr std::size_t kRequiredLines = 5;
// A configuration is a few kilobytes; a stream inflating past this is damage, not settings.
constexpr std::size_t kMaxPayload = 16u << 20;

[[noreturn]] void Fail(const std::filesystem::path& path, const std::string& reason,
                       TCFGError::TKind kind = TCFGError::TKind::Damaged) {
  throw TCFGError(kind, path.string() + ": " + reason);
}

// ENOENT maps to Missing, so a caller can offer to create the file; every other errno is Io.
[[noreturn]] void FailErrno(const std::filesystem::path& path, const char* what, int error) {
  Fail(path, std::string(what) + ": " + std::strerror(error),
       error == ENOENT ? TCFGError::TKind::Missing : TCFGError::TKind::Io);
}

// When absolute fails, the joined path is used as it is, so messages still name the file.
std::filesystem::path FullPath(const std::filesystem::path& dataDir) {
  std::error_code error;
  auto path = std::filesystem::absolute(dataDir / TCFGObject::kFileName, error);
  return error ? dataDir / TCFGObject::kFileName : path.lexically_normal();
}

std::string ReadWholeFile(int fd, const std::filesystem::path& path) {
  std::string bytes;
  char chunk[8192];
  for (off_t offset = 0;;) {
    // pread at an explicit offset reads from the start whatever the descriptor's current position
    // is, for example after a save.
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      FailErrno(path, "cannot read", errno);
    }
    if (n == 0)
      return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
}

std::string Inflate(const std::string& stream, const std::filesystem::path& path) {
  // inflate given no input would report Z_BUF_ERROR, which would read as a stream cut short.
  if (stream.empty())
    Fail(path, "the file is empty, not a zlib stream");
  z_stream z{};
  if (inflateInit(&z) != Z_OK)
    Fail(path, "cannot start the zlib decompressor", TCFGError::TKind::Io);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  int rc;
  do {
    const std::size_t done = out.size();
    // The cap is checked before each 16 KiB growth, so output stops below kMaxPayload plus one
    // chunk.
    if (done >= kMaxPayload) {
      inflateEnd(&z);
      Fail(path, "damaged zlib stream: it inflates to more than 16 MiB");
    }
    out.resize(done + 16384);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + done);
    z.avail_out = 16384;
    rc = inflate(&z, Z_NO_FLUSH);
    // Shrinks out to what inflate actually wrote, so done is the true length on the next pass.
    out.resize(done + 16384 - z.avail_out);
  } while (rc == Z_OK);
  const std::string message = z.msg ? z.msg : "";
  inflateEnd(&z);
  if (rc == Z_STREAM_END)
    return out;
  // Output room was always given, so Z_BUF_ERROR here means inflate ran out of input before the
  // stream's end marker.
  if (rc == Z_BUF_ERROR)
    Fail(path, "damaged zlib stream: it ends before its end marker");
  Fail(path, "not a zlib stream or damaged: " + (message.empty() ? zError(rc) : message));
}

int OpenLocked(const std::filesystem::path& path, int flags, const char* what) {
  // Mode 0600 applies only when flags include O_CREAT and the file is created.
  const int fd = OpenRetryingSignals(path, flags | O_CLOEXEC, 0600);
  if (fd < 0)
    FailErrno(path, what, errno);
  if (const int error = LockExclusiveNow(fd); error != 0) {
    ::close(fd);
    // A lock held elsewhere comes back as EWOULDBLOCK and becomes Locked; any other error is Io.
    if (error == EWOULDBLOCK)
      Fail(path, "locked by another process (is a server running?)", TCFGError::TKind::Locked);
    FailErrno(path, "cannot lock", error);
  }
  return fd;
}

}  // namespace

TCFGObject::TCFGObject(const std::filesystem::path& dataDir) : Path(FullPath(dataDir)) {
  CFGStream = OpenLocked(Path, O_RDWR, "cannot open");
  // The descriptor must be closed here, because the destructor does not run when the constructor
  // throws.
  try {
    LoadCFG();
  } catch (...) {
    ::close(CFGStream);
    throw;
  }
}

TCFGObject::~TCFGObject() {
  ::close(CFGStream);
}

std::int32_t TCFGObject::PortFromText(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size())
    return kFallbackPort;
  // Accumulated as a negative number, whose range is one larger, so INT32_MIN fits.
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9')
      return kFallbackPort;
    // Example: "-2147483648" accumulates to -2147483648 and is kept. "2147483648" accumulates to
    // the same value and is then negated to 2147483648, above the maximum, which gives
    // kFallbackPort.
    value = value * 10 - (text[i] - '0');
    if (value < std::numeric_limits<std::int32_t>::min())
      return kFallbackPort;
  }
  if (!negative) {
    value = -value;
    if (value > std::numeric_limits<std::int32_t>::max())
      return kFallbackPort;
  }
  return static_cast<std::int32_t>(value);
}

void TCFGObject::LoadCFG() {
  const std::string payload = Inflate(ReadWholeFile(CFGStream, Path), Path);
  std::int32_t length = 0;
  // An empty payload leaves length 0 and so an empty text.
  if (!payload.empty()) {
    if (payload.size() < kLengthSize)
      Fail(Path, "payload shorter than its 4-byte length");
    std::memcpy(&length, payload.data(), kLengthSize);
    if (length < 0)
      Fail(Path, "negative text length " + std::to_string(length));
    // Measured against the bytes after the prefix: a 10-byte payload allows N up to 6, and bytes
    // beyond N are ignored.
    if (static_cast<std::size_t>(length) > payload.size() - kLengthSize) {
      Fail(Path, "text length " + std::to_string(length) + " is larger than the " +
                     std::to_string(payload.size() - kLengthSize) + " bytes that follow");
    }
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(length));
  // Example: the text "a\r\nb\x01c" becomes "ab\rc": the CR LF pair is dropped and the separator
  // becomes CR.
  for (std::size_t i = kLengthSize; i < kLengthSize + static_cast<std::size_t>(length); ++i) {
    const char c = payload[i];
    // Line breaks the operator typed inside a SQL text would split it on loading; dropping
    // the pairs joins the lines instead.
    if (c == '\r' && i + 1 < kLengthSize + static_cast<std::size_t>(length) &&
        payload[i + 1] == '\n') {
      ++i;
      continue;
    }
    text += c == kValueSeparator ? '\r' : c;
  }
  std::vector<std::string> lines = SplitLines(text);
  if (lines.size() < kRequiredLines) {
    Fail(Path, "too few values: " + std::to_string(lines.size()) + " found, at least " +
                   std::to_string(kRequiredLines) + " needed");
  }
  // A bad port value does not fail the load; it becomes kFallbackPort.
  Port = PortFromText(lines[0]);
  ConnString = std::move(lines[1]);
  RegisterSQL = std::move(lines[2]);
  UpdateSQL = std::move(lines[3]);
  LoginSQL = std::move(lines[4]);
  if (lines.size() > 5)
    UserQuerySQL = std::move(lines[5]);
  if (lines.size() > 6)
    GroupQuerySQL = std::move(lines[6]);
  // Settings are reset before the optional values are read, so reloading a file that no longer
  // names them returns them to their defaults.
  HashPasswords = false;
  MaxCodeLength = kDefaultMaxCodeLength;
  AddressLimits = {};
  // Settings start at the eighth value, in any order; a key given twice keeps its later value.
  for (std::size_t i = 7; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line == kPasswordHashLine) {
      HashPasswords = true;
    } else if (line.starts_with(kMaxCodeLengthKey)) {
      MaxCodeLength = CountAfter(line, kMaxCodeLengthKey, 1, kLargestMaxCodeLength)
                          .value_or(kDefaultMaxCodeLength);
    } else if (const auto key = std::find_if(
                   kLimitKeys.begin(), kLimitKeys.end(),
                   [&](const TLimitKey& limit) { return line.starts_with(limit.Key); });
               key != kLimitKeys.end()) {
      // Example: "RegistrationsPerMinute=5" sets the member to 5, while "RegistrationsPerMinute=x"
      // sets it back to its default.
      AddressLimits.*key->Member = CountAfter(line, key->Key, 0, kLargestAddressLimit)
                                       .value_or(TAddressLimits{}.*key->Member);
    } else {
      // The first unknown value ends the scan, so any setting after it is not read.
      break;
    }
  }
}

std::optional<std::uint32_t> TCFGObject::CountAfter(std::string_view line, std::string_view key,
                                                    std::uint32_t least, std::uint32_t most) {
  // Callers pass only a line that starts with key, so substr never starts past the end.
  const std::string_view digits = line.substr(key.size());
  std::uint32_t count = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // from_chars rejects a sign, spaces and values beyond 32 bits; requiring end to reach the last
  // byte also rejects trailing text such as "20x".
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      count < least || count > most) {
    return std::nullopt;
  }
  return count;
}

void TCFGObject::SaveCFG() {
  // Saves through the descriptor that holds the lock, so the file stays locked between load and
  // save.
  WriteStream(
      CFGStream,
      Encode(Port, {ConnString, RegisterSQL, UpdateSQL, LoginSQL, UserQuerySQL, GroupQuerySQL},
             HashPasswords, MaxCodeLength, AddressLimits, Path),
      Path);
}

void TCFGObject::CreateFile(const std::filesystem::path& dataDir, std::int32_t port,
                            std::string_view connString, std::string_view registerSQL,
                            std::string_view updateSQL, std::string_view loginSQL,
                            std::string_view userQuerySQL, std::string_view groupQuerySQL,
                            bool hashPasswords) {
  const std::filesystem::path path = FullPath(dataDir);
  // The stream is encoded before the file is created, so an encoding failure leaves nothing on
  // disk.
  const auto stream =
      Encode(port, {connString, registerSQL, updateSQL, loginSQL, userQuerySQL, groupQuerySQL},
             hashPasswords, kDefaultMaxCodeLength, TAddressLimits{}, path);
  // O_EXCL makes creation fail when the file already exists, so an existing configuration is never
  // overwritten.
  const int fd = OpenLocked(path, O_RDWR | O_CREAT | O_EXCL, "cannot create");
  try {
    WriteStream(fd, stream, path);
  } catch (...) {
    // The file is ours alone, so a half-written one is removed rather than left to fail the
    // next start with a damaged stream.
    ::unlink(path.c_str());
    ::close(fd);
    throw;
  }
  ::close(fd);
}

std::vector<unsigned char> TCFGObject::Encode(std::int32_t port,
                                              const std::array<std::string_view, 6>& texts,
                                              bool hashPasswords, std::uint32_t maxCodeLength,
                                              const TAddressLimits& limits,
                                              const std::filesystem::path& path) {
  // Example: port 900 with six empty texts, no hashing and all defaults gives "900" followed by
  // six 0x01 bytes, so N is 9.
  std::string text = std::to_string(port);
  for (std::string_view value : texts) {
    text += kValueSeparator;
    text += value;
  }
  if (hashPasswords) {
    text += kValueSeparator;
    text += kPasswordHashLine;
  }
  // Only settings that differ from their defaults are written; an absent one returns to its
  // default through LoadCFG's reset.
  if (maxCodeLength != kDefaultMaxCodeLength) {
    text += kValueSeparator;
    text += kMaxCodeLengthKey;
    text += std::to_string(maxCodeLength);
  }
  for (const TLimitKey& key : kLimitKeys) {
    if (limits.*key.Member == TAddressLimits{}.*key.Member)
      continue;
    text += kValueSeparator;
    text += key.Key;
    text += std::to_string(limits.*key.Member);
  }
  // N must fit the signed 32-bit prefix.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    Fail(path, "values too long to save", TCFGError::TKind::Io);
  }
  const auto length = static_cast<std::int32_t>(text.size());
  std::string payload(kLengthSize, '\0');
  std::memcpy(payload.data(), &length, kLengthSize);
  payload += text;

  // compress2 is deflate at the given level with zlib's default window and memory.
  uLongf size = compressBound(static_cast<uLong>(payload.size()));
  // compressBound gives the most room compress2 can need; size then shrinks to what compress2
  // used.
  std::vector<unsigned char> stream(size);
  const int rc = compress2(stream.data(), &size, reinterpret_cast<const Bytef*>(payload.data()),
                           static_cast<uLong>(payload.size()), Z_BEST_COMPRESSION);
  if (rc != Z_OK)
    Fail(path, std::string("cannot compress: ") + zError(rc), TCFGError::TKind::Io);
  stream.resize(size);
  return stream;
}

void TCFGObject::WriteStream(int fd, const std::vector<unsigned char>& stream,
                             const std::filesystem::path& path) {
  const auto size = static_cast<off_t>(stream.size());
  // Reserving first means a full disk or a size limit is met before the old content is
  // touched; the writes below then only fill space the file already has.
  const int reserve = ::posix_fallocate(fd, 0, size);
  // posix_fallocate returns its error number instead of setting errno.
  if (reserve != 0)
    FailErrno(path, "cannot save", reserve);
  std::size_t done = 0;
  while (done < stream.size()) {
    const ssize_t n =
        ::pwrite(fd, stream.data() + done, stream.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      FailErrno(path, "cannot save", errno);
    }
    // A write of zero bytes would loop forever, so it fails instead.
    if (n == 0)
      Fail(path, "cannot save: the write made no progress", TCFGError::TKind::Io);
    done += static_cast<std::size_t>(n);
  }
  // Drops the tail of a longer old stream; the reserved space already covers size.
  if (::ftruncate(fd, size) != 0)
    FailErrno(path, "cannot cut the file after saving", errno);
  // The new content is on disk before the save reports success.
  if (::fdatasync(fd) != 0)
    FailErrno(path, "cannot save", errno);
}

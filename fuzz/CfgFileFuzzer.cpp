// TCFGObject::LoadCFG over any "imserver.cfg". The first input byte picks what the rest is: 0,
// the file's bytes as they stand (the zlib layer's own checks); anything else, the payload,
// which this target deflates into the file, so inputs reach the value parser instead of
// dying in the zlib checks. A load either throws TCFGError or gives values that hold no line
// break (values are split at them).

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "FuzzSeeds.h"
#include "TCFGError.h"
#include "TCFGObject.h"

namespace {

// One configuration file for the whole run, opened once by the object under test; each input
// is written into it through a descriptor of our own.
class TCfgFile {
 public:
  TCfgFile() {
    char pattern[] = "/tmp/qel-fuzz-cfg.XXXXXX";
    Folder = ::mkdtemp(pattern);
    TCFGObject::CreateFile(Folder, 9000, "sqlite3://db=a.db", "", "", "", "", "");
    Cfg = std::make_unique<TCFGObject>(Folder);
    Fd = ::open((Folder / TCFGObject::kFileName).c_str(), O_WRONLY | O_CLOEXEC);
  }
  ~TCfgFile() {
    Cfg.reset();
    ::close(Fd);
    std::error_code ignored;
    std::filesystem::remove_all(Folder, ignored);
  }

  void Write(const std::uint8_t* data, std::size_t size) {
    FUZZ_CHECK(::ftruncate(Fd, 0) == 0);
    FUZZ_CHECK(size == 0 || ::pwrite(Fd, data, size, 0) == static_cast<ssize_t>(size));
  }
  TCFGObject& Object() { return *Cfg; }

 private:
  std::filesystem::path Folder;
  std::unique_ptr<TCFGObject> Cfg;
  int Fd = -1;
};

std::string Deflate(const std::string& payload) {
  uLongf size = compressBound(static_cast<uLong>(payload.size()));
  std::string stream(size, '\0');
  FUZZ_CHECK(compress2(reinterpret_cast<Bytef*>(stream.data()), &size,
                       reinterpret_cast<const Bytef*>(payload.data()),
                       static_cast<uLong>(payload.size()), 1) == Z_OK);
  stream.resize(size);
  return stream;
}

bool HasLineBreak(const std::string& value) {
  return value.find_first_of("\r\n") != std::string::npos;
}

// A payload: the signed little-endian length, then the text.
std::string Payload(const std::string& text, std::int32_t length) {
  std::string payload(4, '\0');
  std::memcpy(payload.data(), &length, 4);
  return payload + text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TCfgFile file;
  if (size == 0)
    return 0;
  if (data[0] == 0) {
    file.Write(data + 1, size - 1);
  } else {
    const std::string stream = Deflate(AsSeed(data + 1, size - 1));
    file.Write(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size());
  }
  TCFGObject& cfg = file.Object();
  try {
    cfg.LoadCFG();
  } catch (const TCFGError&) {
    return 0;
  }
  for (const std::string* value : {&cfg.ConnString, &cfg.RegisterSQL, &cfg.UpdateSQL, &cfg.LoginSQL,
                                   &cfg.UserQuerySQL, &cfg.GroupQuerySQL}) {
    FUZZ_CHECK(!HasLineBreak(*value));
  }
  return 0;
}

std::vector<std::string> FuzzSeeds() {
  const std::string seven =
      "9000\x01sqlite3://db=a.db\x01INSERT :UserCode\x01UPDATE\x01SELECT :UserCode\x01"
      "SELECT 1\x01SELECT 2";
  const std::string texts[] = {
      seven,
      "9000\x01postgresql://host=h\x01R\x01U\x01L",  // five values: the minimum
      "9000\x01"
      "db\x01R\x01U",  // too few
      "-12\x01"
      "db\x01R\r\nwith a break\x01U\x01L\x01Q\x01G",  // CR LF inside a value
      "+99999999999\x01\x01\x01\x01\x01\x01",         // empty values, port overflow
  };
  std::vector<std::string> seeds;
  for (const std::string& text : texts)
    seeds.push_back('\x01' + Payload(text, static_cast<std::int32_t>(text.size())));
  seeds.push_back('\x01' + Payload(seven, -1));
  seeds.push_back('\x01' + Payload(seven, 1 << 20));
  seeds.push_back('\x01' + std::string("\x07\x00", 2));
  // The file as it stands: a whole stream, one cut short, and no stream at all.
  const std::string stream = Deflate(Payload(seven, static_cast<std::int32_t>(seven.size())));
  seeds.push_back('\0' + stream);
  seeds.push_back('\0' + stream.substr(0, stream.size() / 2));
  seeds.push_back(std::string(1, '\0') + "not a zlib stream");
  return seeds;
}

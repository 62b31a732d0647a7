#include "TGbkConverter.h"

#include <iconv.h>

#include <cerrno>

namespace {

// One conversion direction, opened on first use by each thread and kept for its life.
class TIconv {
 public:
  TIconv(const char* to, const char* from) : Handle(::iconv_open(to, from)) {}
  ~TIconv() {
    if (Usable())
      ::iconv_close(Handle);
  }
  TIconv(const TIconv&) = delete;
  TIconv& operator=(const TIconv&) = delete;
  bool Usable() const { return Handle != reinterpret_cast<iconv_t>(-1); }
  iconv_t Get() {
    ::iconv(Handle, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    return Handle;
  }

 private:
  iconv_t Handle;
};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string TGbkConverter::ToUtf8(std::string_view gbk) {
  thread_local TIconv converter("UTF-8", "GBK");
  std::string out;
  if (!converter.Usable()) {
    // No GBK module in this C library: ASCII passes, the rest cannot be read.
    for (const char c : gbk) {
      if (static_cast<unsigned char>(c) < 0x80)
        out.push_back(c);
      else
        out += kReplacement;
    }
    return out;
  }
  iconv_t handle = converter.Get();
  out.resize(gbk.size() * 3 + 8);
  char* in = const_cast<char*>(gbk.data());
  std::size_t inLeft = gbk.size();
  char* to = out.data();
  std::size_t toLeft = out.size();
  while (inLeft != 0) {
    const std::size_t result = ::iconv(handle, &in, &inLeft, &to, &toLeft);
    if (result != static_cast<std::size_t>(-1))
      break;
    if (errno == E2BIG) {
      // Three bytes out per byte in is always enough; grow anyway rather than lose text.
      const std::size_t used = static_cast<std::size_t>(to - out.data());
      out.resize(out.size() * 2);
      to = out.data() + used;
      toLeft = out.size() - used;
      continue;
    }
    // EILSEQ or EINVAL (a lead byte at the end): one byte becomes one replacement.
    if (toLeft < kReplacement.size()) {
      const std::size_t used = static_cast<std::size_t>(to - out.data());
      out.resize(out.size() + 64);
      to = out.data() + used;
      toLeft = out.size() - used;
    }
    for (const char c : kReplacement)
      *to++ = c;
    toLeft -= kReplacement.size();
    ++in;
    --inLeft;
    handle = converter.Get();
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
  return out;
}

bool TGbkConverter::FromUtf8(std::string_view text, std::string& out) {
  thread_local TIconv converter("GBK", "UTF-8");
  if (!converter.Usable())
    return false;
  iconv_t handle = converter.Get();
  std::string made(text.size() + 8, '\0');  // GBK never takes more bytes than UTF-8
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char* to = made.data();
  std::size_t toLeft = made.size();
  if (inLeft != 0 && ::iconv(handle, &in, &inLeft, &to, &toLeft) == static_cast<std::size_t>(-1))
    return false;
  if (inLeft != 0)
    return false;
  // The shift state back to initial: GBK has none, but a converter may still flush bytes.
  if (::iconv(handle, nullptr, nullptr, &to, &toLeft) == static_cast<std::size_t>(-1))
    return false;
  made.resize(static_cast<std::size_t>(to - made.data()));
  out = std::move(made);
  return true;
}

std::size_t TGbkConverter::WholeCharacters(std::string_view gbk, std::size_t limit) {
  std::size_t at = 0;
  while (at < gbk.size()) {
    const auto byte = static_cast<unsigned char>(gbk[at]);
    const std::size_t width = byte >= 0x81 && byte <= 0xFE && at + 1 < gbk.size() ? 2 : 1;
    if (at + width > limit)
      break;
    at += width;
  }
  return at;
}

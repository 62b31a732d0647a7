#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The files the web port serves, compiled into the program at build time (the page under the
// repository's web/ folder, the emoticons under /emoticons/, the face pictures under /face/):
// a request can name only what this table holds, and nothing is ever read from the disk.
// Thread safe (constant).
class TStaticFiles {
 public:
  struct TFile {
    std::string_view Path;  // as requested: "/index.html", "/emoticons/smile.gif"
    const std::uint8_t* Bytes;
    std::size_t Size;
  };

  // The file at path ("/" is "/index.html"), or null.
  static const TFile* Find(std::string_view path);
  // The Content-Type of a file by its name's ending; application/octet-stream for others.
  static std::string_view ContentTypeOf(std::string_view path);

 private:
  // Made by EmbedWebFiles.cmake.
  static const TFile kFiles[];
  static const std::size_t kCount;
};

/*
 * Finds the web files compiled into the program by their requested path, and picks a Content-Type
 * by the ending of a file name. Find compares the path byte for byte with each entry, so letter
 * case matters and the path is not normalized. ContentTypeOf checks the endings in table order.
 */
#include "TStaticFiles.h"

#include <array>
#include <utility>

namespace {

// Only text is folded to lower case, so every ending passed in must be lower case already.
// Example: "A.JS" matches ".js".
bool EndsWith(std::string_view text, std::string_view ending) {
  if (text.size() < ending.size())
    return false;
  const std::string_view tail = text.substr(text.size() - ending.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != ending[i])
      return false;
  }
  return true;
}

}  // namespace

const TStaticFiles::TFile* TStaticFiles::Find(std::string_view path) {
  if (path == "/")
    path = "/index.html";
  for (std::size_t i = 0; i < kCount; ++i) {
    // A linear scan over kCount entries; the first equal path wins.
    if (kFiles[i].Path == path)
      return &kFiles[i];
  }
  return nullptr;
}

std::string_view TStaticFiles::ContentTypeOf(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".bmp", "image/bmp"},
      {".ico", "image/x-icon"},
      {".wav", "audio/wav"},
      {".webmanifest", "application/manifest+json"},
  }};
  // The first ending that matches wins. Example: "app.min.js" gets the ".js" type.
  for (const auto& [ending, type] : kTypes) {
    if (EndsWith(path, ending))
      return type;
  }
  return "application/octet-stream";
}

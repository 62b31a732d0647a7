#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Whole-file access for tests that check or plant exact file contents.
using TFileBytes = std::vector<unsigned char>;

inline TFileBytes ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return TFileBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's contents (creating it when missing).
inline void WriteFileBytes(const std::filesystem::path& path, const TFileBytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

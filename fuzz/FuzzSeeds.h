#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The seed corpus of a fuzz target, made by code: a few inputs that reach its main paths, so a
// run starts from there instead of from nothing. Each target defines it; FuzzSeeds.cpp writes
// them out when the build asks (QEL_FUZZ_WRITE_SEEDS=folder).
std::vector<std::string> FuzzSeeds();

// The bytes of a frame or a file, as a seed.
inline std::string AsSeed(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Stops the run at a broken property, saying which: libFuzzer keeps the input that did it.
#define FUZZ_CHECK(condition)                                                                 \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "broken property at %s:%d: %s\n", __FILE__, __LINE__, #condition); \
      __builtin_trap();                                                                       \
    }                                                                                         \
  } while (false)

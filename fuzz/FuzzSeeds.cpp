#include "FuzzSeeds.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

// Runs before the first input. Asked by the build, it writes the target's seeds and ends the
// process instead of fuzzing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* folder = std::getenv("QEL_FUZZ_WRITE_SEEDS");
  if (folder == nullptr)
    return 0;
  std::filesystem::create_directories(folder);
  const std::vector<std::string> seeds = FuzzSeeds();
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const std::filesystem::path path =
        std::filesystem::path(folder) / ("seed-" + std::to_string(i));
    std::ofstream out(path, std::ios::binary);
    out.write(seeds[i].data(), static_cast<std::streamsize>(seeds[i].size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      std::exit(1);
    }
  }
  std::exit(0);
}

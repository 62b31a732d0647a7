#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "TFailureLog.h"

// A failure log for one test: it keeps the lines instead of writing them, and its clock stands
// still until Advance, so which reports make a line never depends on how fast the test runs.
class TLogLines {
 public:
  explicit TLogLines(TFailureLog::TStyle style = TFailureLog::TStyle::Stamped)
      : Log(
            [this](std::string_view line) {
              std::lock_guard<std::mutex> lock(Mutex);
              Lines.emplace_back(line);
            },
            [this] {
              std::lock_guard<std::mutex> lock(Mutex);
              return Now;
            },
            style) {}

  void Advance(std::chrono::milliseconds by) {
    std::lock_guard<std::mutex> lock(Mutex);
    Now += by;
  }
  // How many lines hold text.
  std::size_t Count(std::string_view text) const {
    std::lock_guard<std::mutex> lock(Mutex);
    std::size_t count = 0;
    for (const std::string& line : Lines)
      count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }
  std::vector<std::string> Copy() const {
    std::lock_guard<std::mutex> lock(Mutex);
    return Lines;
  }
  std::string All() const {
    std::lock_guard<std::mutex> lock(Mutex);
    std::string all;
    for (const std::string& line : Lines)
      all += line;
    return all;
  }

 private:
  mutable std::mutex Mutex;
  std::vector<std::string> Lines;
  TFailureLog::TClock::time_point Now{};

 public:
  TFailureLog Log;  // after what its sink and clock use, so it is made after them and goes first
};

#pragma once

#include <cstdint>
#include <vector>

// Latency samples of one relay run, in nanoseconds.
class TLatencyStats {
 public:
  void Reserve(std::size_t count) { Samples_.reserve(count); }
  void Add(std::int64_t nanoseconds) {
    Samples_.push_back(nanoseconds);
    Sorted_ = false;
  }
  std::size_t Count() const { return Samples_.size(); }
  // Nearest-rank percentile (0 < p <= 100); 0 when there are no samples. Sorts once.
  std::int64_t Percentile(double p);
  std::int64_t Max();

 private:
  std::vector<std::int64_t> Samples_;
  bool Sorted_ = false;
};

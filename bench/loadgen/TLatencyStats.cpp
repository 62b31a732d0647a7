/*
 * Nearest-rank percentile over samples that are sorted only when needed: p=50 of 4 samples gives
 * rank ceil(2)=2, which is index 1. Max is p=100, the largest sample.
 */
#include "TLatencyStats.h"

#include <algorithm>
#include <cmath>

std::int64_t TLatencyStats::Percentile(double p) {
  if (Samples_.empty())
    return 0;
  if (!Sorted_) {
    std::sort(Samples_.begin(), Samples_.end());
    Sorted_ = true;
  }
  const double rank = std::ceil(p / 100.0 * static_cast<double>(Samples_.size()));
  const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return Samples_[std::min(index, Samples_.size() - 1)];
}

std::int64_t TLatencyStats::Max() {
  return Percentile(100);
}

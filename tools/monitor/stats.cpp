#include "tools/monitor/stats.h"

#include <cmath>

namespace qxmon {
namespace {
constexpr double kBase = 1.02;      // bin width
constexpr double kFloorMs = 0.001;  // bin 0 holds everything up to 1 us
constexpr size_t kBins = 1400;      // up to about 10^9 us

size_t binOf(double ms) {
  if (ms <= kFloorMs) return 0;
  const double b = std::log(ms / kFloorMs) / std::log(kBase);
  return b >= kBins - 1 ? kBins - 1 : static_cast<size_t>(b);
}
}  // namespace

ReplyTimes::ReplyTimes() : bins_(kBins, 0) {}

void ReplyTimes::add(double ms) {
  if (ms < 0) ms = 0;
  if (count_ == 0 || ms < best_) best_ = ms;
  if (count_ == 0 || ms > worst_) worst_ = ms;
  ++bins_[binOf(ms)];
  ++count_;
}

double ReplyTimes::median() const {
  if (count_ == 0) return 0;
  const size_t want = (count_ + 1) / 2;
  size_t seen = 0;
  for (size_t i = 0; i < kBins; ++i) {
    seen += bins_[i];
    if (seen >= want) {
      // The bin's geometric middle, within what was actually seen.
      double m = kFloorMs * std::pow(kBase, static_cast<double>(i) + 0.5);
      if (m < best_) m = best_;
      if (m > worst_) m = worst_;
      return m;
    }
  }
  return worst_;
}

}  // namespace qxmon

// Reply times kept in a fixed table of logarithmic bins (2% wide), so that
// the median and the worst stay available over a run of any length in
// constant memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxmon {

class ReplyTimes {
 public:
  ReplyTimes();
  void add(double ms);
  size_t count() const { return count_; }
  // Within 1% of the true median; 0 with no samples.
  double median() const;
  double worst() const { return worst_; }

 private:
  std::vector<uint32_t> bins_;
  size_t count_ = 0;
  double best_ = 0, worst_ = 0;
};

}  // namespace qxmon

// The figures of the report's table: the median of each receiver's rounds, and the paired ratio.
#ifndef VORNMD_CORE_BENCH_STATS_H
#define VORNMD_CORE_BENCH_STATS_H

#include <vector>

namespace vornmd::bench
{

// The middle value, or the mean of the two middle values of an even count; 0 when empty.
[[nodiscard]] double Median(std::vector<double> values);
// The median of the ratios of rounds run back to back, library[i] / bare[i]: what drifts slowly
// cancels in each pair. Pairs whose bare figure is 0 are left out; not a number when none is
// left.
[[nodiscard]] double PairedRatio(const std::vector<double>& library, const std::vector<double>& bare);

}  // namespace vornmd::bench

#endif

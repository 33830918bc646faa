// What vornmd stat prints: one table line per receiver, every counter of one receiver, and one
// JSON object per receiver with keys that stay (docs/tools.md lists them).
#ifndef VORNMD_CORE_STAT_STAT_TEXT_H
#define VORNMD_CORE_STAT_STAT_TEXT_H

#include <cstdint>
#include <string>

#include "core/stat/Scan.h"

namespace vornmd::stat
{

// "socket", "batch 32", "xdp native x4 zero-copy", "socket (xdp refused)", "none"
[[nodiscard]] std::string PathText(const VornStatsReceiver& receiver);
// The path as one word: none, socket, batch, xdp, socket_xdp_refused
[[nodiscard]] const char* PathName(uint32_t path) noexcept;
// "239.6.7.8:31001@127.0.0.1"
[[nodiscard]] std::string FeedText(const VornStatsReceiver& receiver);
// "merge", "arbitrate", "none" (no lines: a failed start), "unknown"
[[nodiscard]] const char* LinesModeName(uint32_t mode) noexcept;
// "12s", "5m07s", "1h02m", "3d04h"; "-" below 0
[[nodiscard]] std::string DurationText(int64_t ns);

// The smallest value that at least the fraction q of the histogram's values do not exceed, to its
// bucket's width (the bucket's highest value, at most the maximum); 0 for an empty histogram.
[[nodiscard]] uint64_t QuantileNs(const SHistogram& histogram, double q) noexcept;

[[nodiscard]] std::string TableHeader();
[[nodiscard]] std::string TableLine(const SReceiverView& view, int64_t realtimeNs);
// Every fact and counter of one receiver, a line each; then its feed lines, a table row each.
[[nodiscard]] std::string ReceiverText(const SReceiverView& view, int64_t realtimeNs);
// One JSON object on one line, no newline.
[[nodiscard]] std::string ReceiverJson(const SReceiverView& view, int64_t realtimeNs);

}  // namespace vornmd::stat

#endif

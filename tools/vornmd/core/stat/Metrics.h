// The blocks of one scan as Prometheus metric families: names and labels by Prometheus's
// conventions (a receiver's series are told apart by stats, group, port, interface and path; the
// pid and the layout are in vornmd_receiver_info), counters in base units, the callback's
// duration as a Prometheus histogram. Nothing carries a timestamp: the textfile collector refuses them.
#ifndef VORNMD_CORE_STAT_METRICS_H
#define VORNMD_CORE_STAT_METRICS_H

#include <prometheus/metric_family.h>

#include <string>
#include <vector>

#include "core/stat/Scan.h"

namespace vornmd::stat
{

// The upper bounds (le) of the Prometheus histogram, in nanoseconds: 2^k - 1 for k = 4 .. 33, each
// the last value of a block bucket, so that every cumulative count is exact; then +Inf.
[[nodiscard]] const std::vector<uint64_t>& HistogramBoundsNs();

// A block counter's metric name and the factor that takes its value to the metric's unit:
// "records" counter -> vornmd_records_total, "callback_max_ns" gauge -> vornmd_callback_max_seconds
// (1e-9), "last_datagram_ns" timestamp -> vornmd_last_datagram_timestamp_seconds (1e-9). Characters
// outside [a-z0-9_] become '_'.
[[nodiscard]] std::string MetricName(const SCounter& counter, double& factor);

// Every family, sorted by name. Two blocks with the same labels (a dead block beside the live one
// that replaced it) give one receiver's series: the live one, else the one started last; the others
// count in vornmd_stat_blocks_hidden.
[[nodiscard]] std::vector<prometheus::MetricFamily> BuildMetrics(const SScan& scan);

// The text exposition format of the families.
[[nodiscard]] std::string MetricsText(const std::vector<prometheus::MetricFamily>& families);

}  // namespace vornmd::stat

#endif

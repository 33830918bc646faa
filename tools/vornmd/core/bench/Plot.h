// `vornmd bench --plot`: one self-contained SVG file with two panels, the latency by percentile of
// each receiver (x: 0, 90, 99, 99.9, 99.99 %, each a tenth of the distance to 100 % left over) and
// the delivered throughput of each round.
#ifndef VORNMD_CORE_BENCH_PLOT_H
#define VORNMD_CORE_BENCH_PLOT_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/bench/Histogram.h"
#include "core/bench/Options.h"

namespace vornmd::bench
{

// One receiver that ran; its kind gives its colour and its mark.
struct SPlotSeries
{
    EBenchReceiver kind = EBenchReceiver::Library;
    const char* name = "";
    const CLatencyHistogram* latency = nullptr;  // in ns; nullptr or empty when nothing was delivered
    std::vector<double> throughput;              // delivered per second, one figure per round
    // --rx-timestamp, where the receiver had the kernel's times: the latency split there, in ns
    const CLatencyHistogram* toKernel = nullptr;
    const CLatencyHistogram* fromKernel = nullptr;
};

struct SBenchPlot
{
    std::string run;                  // what was measured, for the title
    std::vector<SPlotSeries> series;  // in the order of the legend
    double ratio = 0.0;               // library/bare of the median throughputs; not a number when not both ran
    double pairedRatio = 0.0;
};

[[nodiscard]] std::string BenchPlotSvg(const SBenchPlot& plot);
// 0, or -1 with errno.
[[nodiscard]] int32_t WriteBenchPlot(const std::string& path, const SBenchPlot& plot);

}  // namespace vornmd::bench

#endif

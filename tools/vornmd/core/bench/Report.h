// What vornmd bench prints: the run's first line, a line per round, the table of medians and
// ratios, and the latency distributions.
#ifndef VORNMD_CORE_BENCH_REPORT_H
#define VORNMD_CORE_BENCH_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/bench/Histogram.h"
#include "core/bench/Options.h"
#include "core/bench/Round.h"

namespace vornmd::bench
{

// The rounds of one receiver.
struct SReceiverRounds
{
    EBenchReceiver kind;
    std::vector<SRoundResult> rounds;
};

void PrintBanner(const SBenchOptions& options);
void PrintRound(int32_t round, EBenchReceiver kind, const SRoundResult& result);
// One column of medians per receiver that ran, in the order given; beside them, for each other
// receiver against the bare one, the ratio of the medians and the paired ratio (Stats.h).
void PrintTable(const std::vector<SReceiverRounds>& receivers);

// The split parts' names: in their --hgrm files' names and, with the arrow, the table and the plot.
constexpr const char* kToKernelPart = "send-kernel";
constexpr const char* kFromKernelPart = "kernel-callback";

// FILE as given for one receiver; with several, FILE with .<receiver> before its extension.
std::string HgrmPathFor(const std::string& path, EBenchReceiver kind, bool tagged);
// A split part's file beside a receiver's: FILE with .<part> before its extension.
std::string HgrmPartPath(const std::string& path, const char* part);
// 0 when a file can be written at path: it is a file open to writing, or its directory takes a new
// one; -1 after a line that names the option, the path and the reason.
[[nodiscard]] int32_t CheckWritable(const char* option, const std::string& path);
// Writes the distribution in microseconds and says where. 0, or -1 after a message.
int32_t WriteHgrm(const std::string& path, const CLatencyHistogram& histogram);

}  // namespace vornmd::bench

#endif

// One round of vornmd bench: pinned stamped senders against one pinned receiver of a kind
// (Receivers.h).
#ifndef VORNMD_CORE_BENCH_ROUND_H
#define VORNMD_CORE_BENCH_ROUND_H

#include <cstdint>
#include <string>

#include "core/bench/Histogram.h"
#include "core/bench/Options.h"

namespace vornmd::bench
{

// A distribution's figures in ns, as the table shows them.
struct SQuantiles
{
    uint64_t p50 = 0;
    uint64_t p90 = 0;
    uint64_t p99 = 0;
    uint64_t p999 = 0;
    uint64_t max = 0;
    double mean = 0.0;
};

SQuantiles QuantilesOf(const CLatencyHistogram& histogram) noexcept;

struct SRoundResult
{
    bool ok = false;
    bool interrupted = false;
    std::string error;
    uint64_t sent = 0;
    uint64_t delivered = 0;
    int64_t kernelDrops = -1;   // on the receiving socket; -1: the system does not show them
    int64_t backlogDrops = -1;  // in the host's input backlogs during the round; -1: not shown
    uint64_t gaps = 0;
    uint64_t outOfOrder = 0;
    double throughput = 0.0;  // delivered per second, from the first to the last arrival
    uint64_t p50 = 0;
    uint64_t p90 = 0;
    uint64_t p99 = 0;
    uint64_t p999 = 0;
    uint64_t max = 0;
    int64_t drainCpuNs = -1;  // --drain only
    double mean = 0.0;
    // --rx-timestamp, where the receiver had the kernel's time of a datagram: the latency split there
    bool split = false;
    SQuantiles toKernel;    // send to kernel receive
    SQuantiles fromKernel;  // kernel receive to callback
};

// --rx-timestamp: where a round's split parts go, reset at its start. Both or neither.
struct SSplitHistograms
{
    CLatencyHistogram* toKernel = nullptr;
    CLatencyHistogram* fromKernel = nullptr;
};

// `histogram` is reset and filled with this round's one-way latencies in nanoseconds.
// `configPath` is the library's configuration, for the receivers that start the library.
SRoundResult RunBenchRound(EBenchReceiver receiver, const SBenchOptions& options, const std::string& configPath,
                           CLatencyHistogram& histogram, SSplitHistograms split = {});

}  // namespace vornmd::bench

#endif

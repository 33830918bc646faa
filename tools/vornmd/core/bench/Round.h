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
};

// `histogram` is reset and filled with this round's one-way latencies in nanoseconds.
// `configPath` is the library's configuration, for the receivers that start the library.
SRoundResult RunBenchRound(EBenchReceiver receiver, const SBenchOptions& options, const std::string& configPath,
                           CLatencyHistogram& histogram);

}  // namespace vornmd::bench

#endif

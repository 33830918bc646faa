// One round of `vornmd bench`: a pinned stamped sender against one pinned receiver, either the
// library through its public API or the bare recv loop on the same kind of socket.
#ifndef VORNMD_BENCH_ROUND_H
#define VORNMD_BENCH_ROUND_H

#include <atomic>
#include <cstdint>
#include <string>

#include "BenchHistogram.h"

namespace vornmd::bench
{

enum class EBenchReceiver
{
    Library,
    Bare,
    Both,
};

struct SBenchOptions
{
    uint64_t rate = 100000;  // datagrams per second; 0 means --rate max
    uint64_t count = 200000;
    double durationSeconds = 10.0;
    int32_t size = 184;
    int32_t senders = 1;
    int32_t sendCpu = -2;  // the first sender's; the others take the next ones. -2: chosen; -1: not pinned
    int32_t recvCpu = -2;
    EBenchReceiver receiver = EBenchReceiver::Both;
    int32_t rounds = 5;
    std::string hgrm;
    std::string plot;
    std::string group = "239.255.42.99";
    uint16_t port = 42099;
    std::string iface = "127.0.0.1";
    bool unshareNet = true;
};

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
};

// Set from a signal handler: every round in progress stops as soon as it looks.
std::atomic<bool>& BenchStopFlag() noexcept;

// `histogram` is reset and filled with this round's one-way latencies in nanoseconds.
// `configPath` is the library's configuration (used when `receiver` is Library).
SRoundResult RunBenchRound(EBenchReceiver receiver, const SBenchOptions& options, const std::string& configPath,
                           CLatencyHistogram& histogram);

}  // namespace vornmd::bench

#endif

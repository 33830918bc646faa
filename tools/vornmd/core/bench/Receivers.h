// The receivers that vornmd bench can measure, one row each: a kind, its name on the command line
// and in the report, and the function that runs it for one round.
#ifndef VORNMD_CORE_BENCH_RECEIVERS_H
#define VORNMD_CORE_BENCH_RECEIVERS_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/bench/Feed.h"
#include "core/bench/Options.h"

namespace vornmd::bench
{

// What the receiver thread shares with the thread that starts the senders.
struct SReceiverSide
{
    std::atomic<int32_t> ready{0};  // 1 listening, -1 could not start
    std::atomic<bool> senderDone{false};
    std::atomic<uint64_t> expected{0};
    std::string error;
    int32_t loopResult = 0;
    int64_t kernelDrops = -1;
    int64_t drainCpuNs = -1;  // --drain: the thread's CPU time for emptying the queue
};

// Sets up, stores 1 in side.ready (or -1 with side.error), receives through RunReceiveLoop until
// its bounds end the round, and stores the loop's result and the socket's drops.
using ReceiveFunction = void (*)(const SBenchOptions& options, const std::string& configPath, CRoundTally& tally,
                                 SReceiverSide& side);

struct SReceiverKind
{
    EBenchReceiver kind;
    const char* name;
    ReceiveFunction receive;
};

// Every receiver, in the order of the report's columns and of the warm-up.
const std::vector<SReceiverKind>& ReceiverKinds();
const SReceiverKind& ReceiverKindOf(EBenchReceiver kind) noexcept;
const char* ReceiverName(EBenchReceiver kind) noexcept;

}  // namespace vornmd::bench

#endif

// Whether the process that made a block still runs it: its pid alive with the start time the block
// recorded (a pid handed to another process shows another), and a heartbeat fresh enough.
#ifndef VORNMD_CORE_STAT_LIVENESS_H
#define VORNMD_CORE_STAT_LIVENESS_H

#include <cstdint>
#include <string>

#include "core/stat/BlockReader.h"

namespace vornmd::stat
{

// A heartbeat older than this: the receiving thread has stopped stepping.
constexpr int64_t kStalledAfterNs = 1000000000;

enum class EReceiverState
{
    Live,     // its heartbeat is at most kStalledAfterNs old: its thread steps
    Stalled,  // its process runs, the heartbeat is older than kStalledAfterNs (or it never beat)
    Dead,     // no process with its pid and start time, and no fresh heartbeat
};

[[nodiscard]] const char* ReceiverStateName(EReceiverState state) noexcept;

struct SProcess
{
    bool exists = false;
    bool startKnown = false;  // false when the pid exists but /proc does not show it (hidepid)
    uint64_t startTicks = 0;  // field 22 of /proc/<pid>/stat
    std::string name;         // field 2, without its parentheses
};

// The fields of a /proc/<pid>/stat line; false when it is not one. The name may hold spaces and
// parentheses: the fields after it start after the last ')'.
[[nodiscard]] bool ParseProcStat(const std::string& line, SProcess& process);

// /proc/<pid>/stat of a pid; exists is false when there is none (kill(pid, 0) decides when /proc
// cannot be read).
[[nodiscard]] SProcess ReadProcess(int64_t pid);

// The block's state, given what /proc says of its pid and the monotonic clock now. A fresh heartbeat
// is never dead, whatever /proc says: only a running thread writes it, and a reader in another pid
// namespace (or with /proc under hidepid) may not see the writer's pid. A block is dead only once
// its heartbeat has been quiet for kStalledAfterNs.
[[nodiscard]] EReceiverState JudgeReceiver(const SBlock& block, const SProcess& process, int64_t nowNs) noexcept;

// How old the heartbeat is at nowNs; -1 when it never beat.
[[nodiscard]] int64_t HeartbeatAgeNs(const SBlock& block, int64_t nowNs) noexcept;

}  // namespace vornmd::stat

#endif

// One look at every block of a directory: each read, judged live, stalled or dead, with its
// socket's kernel drops; the files that could not be read, with the reason.
#ifndef VORNMD_CORE_STAT_SCAN_H
#define VORNMD_CORE_STAT_SCAN_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/stat/BlockReader.h"
#include "core/stat/Liveness.h"

namespace vornmd::stat
{

struct SReceiverView
{
    SBlock block;
    EReceiverState state = EReceiverState::Dead;
    std::string processName;      // "" when dead
    int64_t heartbeatAgeNs = -1;  // -1: it never beat
    bool dropsKnown = false;      // the socket is in its process's /proc/<pid>/net/udp
    uint64_t kernelDrops = 0;
    double recordsPerSecond = -1;  // -1: no earlier look to measure against (CRates)
};

struct SProblem
{
    std::string file;
    std::string reason;
    int32_t code = 0;  // kBlockRefused, kBlockNotReady or kBlockUnreadable
};

struct SScan
{
    int64_t monotonicNs = 0;  // when the look was taken
    int64_t realtimeNs = 0;
    std::vector<SReceiverView> receivers;
    std::vector<SProblem> problems;
};

// "" selects every block; digits a pid; anything else a stats name.
[[nodiscard]] bool Selects(const std::string& select, const SBlock& block);

[[nodiscard]] SScan ScanBlocks(const std::string& dir, const std::string& select);

// Records per second between two looks at the same block (same file, same start time).
class CRates
{
public:
    // Sets recordsPerSecond of every receiver seen in an earlier look, and remembers this one.
    void Apply(SScan& scan);

private:
    struct SSeen
    {
        int64_t startTimeNs;
        uint64_t records;
        int64_t atNs;
    };
    std::map<std::string, SSeen> m_seen;
};

}  // namespace vornmd::stat

#endif

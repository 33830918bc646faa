// The checks of the counters block's keys: what the library will do with them, and whether this
// host's /dev/shm takes a block. Only the keys the file holds, as the library logs only those.
#ifndef VORNMD_CORE_CHECK_STATS_CHECKS_H
#define VORNMD_CORE_CHECK_STATS_CHECKS_H

#include <string>
#include <vector>

#include "core/check/Check.h"
#include "src/options/Lx8StatsOptions.h"

namespace vornmd
{

// The three keys as the file holds them (present also when empty).
struct SStatsRawValues
{
    SRawValue name;
    SRawValue timing;
    SRawValue slowNs;
};

// `shmDir` is where the block would go (VORN_STATS_DIR; a test gives another).
void AppendStatsChecks(const Vorn_Lx8::Lx8StatsOptions& options, const SStatsRawValues& raw, const std::string& shmDir,
                       std::vector<SCheck>& checks);

}  // namespace vornmd

#endif

// The checks of the keys that watch the receiver: the counters block's (what the library will do
// with them, and whether this host's /dev/shm takes a block) and rx_timestamp. Only the keys the
// file holds, as the library logs only those.
#ifndef VORNMD_CORE_CHECK_STATS_CHECKS_H
#define VORNMD_CORE_CHECK_STATS_CHECKS_H

#include <string>
#include <vector>

#include "core/check/Check.h"
#include "src/options/Lx8RxTimestampOptions.h"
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

// rx_timestamp, where the file holds it: what the library will take the receive times from.
SCheck CheckRxTimestamp(const Vorn_Lx8::Lx8RxTimestampOptions& options);

}  // namespace vornmd

#endif

// The names of every optional key that the readers of this folder take from section "config", in
// one list: the documentation's table of them and vornmd check are tested against it. A key added
// to a reader is added here.
#ifndef VORN_LX8_OPTIONAL_KEYS_H
#define VORN_LX8_OPTIONAL_KEYS_H

#include "include/StructType.h"
#include "src/options/Lx8StatsOptions.h"
#include "src/options/Lx8XdpOptions.h"

namespace Vorn_Lx8
{

// In the order the library logs them.
inline constexpr const char* kLx8OptionalKeys[] = {
    kRcvbufRule.name, kBusyPollUsRule.name, kRecvBatchRule.name, kXdpKey, kStatsKey, kStatsTimingKey, kStatsSlowNsKey,
};

}  // namespace Vorn_Lx8

#endif

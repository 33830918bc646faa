// The names of every optional key that the readers of this folder take from section "config", in
// one list: the documentation's table of them and vornmd check are tested against it. A key added
// to a reader is added here.
#ifndef VORN_LX8_OPTIONAL_KEYS_H
#define VORN_LX8_OPTIONAL_KEYS_H

#include "include/StructType.h"
#include "src/options/LineOptions.h"
#include "src/options/Lx8RxTimestampOptions.h"
#include "src/options/Lx8StatsOptions.h"
#include "src/options/Lx8XdpOptions.h"

namespace Vorn_Lx8
{

// In the order the library logs them.
inline constexpr const char* kLx8OptionalKeys[] = {
    kRcvbufRule.name, kBusyPollUsRule.name, kRecvBatchRule.name, kXdpKey,         kStatsKey,       kStatsTimingKey,
    kStatsSlowNsKey,  kRxTimestampKey,      kSourceAddrKey,      kLx8LineKeys[0], kLx8LineKeys[1], kLx8LineKeys[2],
    kLx8LineKeys[3],  kLx8LineKeys[4],      kLx8LineKeys[5],     kLx8LineKeys[6],
};
static_assert(sizeof kLx8LineKeys / sizeof kLx8LineKeys[0] == 7, "every line key is listed above");

}  // namespace Vorn_Lx8

#endif

// What the receiver knows of the datagram whose record the callback is handed: when it arrived, by
// which clock, how long it was and which feed line it came on. An addition to the API; the API's
// own header and the callback stay as they are.
#ifndef VORN_NET_SHFE_MD_RX_INFO_H
#define VORN_NET_SHFE_MD_RX_INFO_H

#include <cstdint>

#include "VornNetShfeMdApi.h"

// Who took the receive time. The values are fixed: they are stored in recordings.
enum class EVornRxTimeSource : int32_t
{
    None = 0,          // no time: rx_timestamp is off, or the call came from outside a callback
    Hardware = 1,      // the network card's clock, as the card stamped the frame
    Software = 2,      // the kernel's CLOCK_REALTIME when its network stack took the frame
    ProgramClock = 3,  // the kernel's clock when the AF_XDP program ran, brought to CLOCK_REALTIME
};

struct SVornRxInfo
{
    int64_t timeNs = 0;  // nanoseconds since the epoch; 0 with source None
    EVornRxTimeSource source = EVornRxTimeSource::None;
    int32_t length = 0;  // bytes of UDP payload received (more than 184, or fewer); 0 outside a callback
    int32_t line = 0;    // the feed line, from 1; 0 outside a callback
};

// The datagram of the callback that runs on the calling thread, from inside OnShfeMarketData. On any
// other thread, before the first start, between callbacks and after the receiver is destroyed: every
// field zero (source None). Takes no lock and makes no system call.
VORN_MD_API SVornRxInfo VornCurrentRxInfo() noexcept;

// "hardware", "software", "program-clock", "none"; "none" for a value outside the enumeration.
VORN_MD_API const char* VornRxTimeSourceName(EVornRxTimeSource source) noexcept;

#endif

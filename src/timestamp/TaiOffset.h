// How far CLOCK_TAI runs ahead of CLOCK_REALTIME: the AF_XDP program stamps with the kernel's TAI
// clock, and the callback is given CLOCK_REALTIME, as on the socket path.
#ifndef VORN_TAI_OFFSET_H
#define VORN_TAI_OFFSET_H

#include <time.h>

#include <cstdint>

namespace Vorn_Lx8
{

inline int64_t ClockNs(clockid_t clock) noexcept
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The TAI reading against the middle of two REALTIME readings around it: the leap seconds, to a
// few nanoseconds (0 on a host whose clock daemon never set the TAI offset).
inline int64_t TaiAheadOfRealtimeNs() noexcept
{
    const int64_t before = ClockNs(CLOCK_REALTIME);
    const int64_t tai = ClockNs(CLOCK_TAI);
    const int64_t after = ClockNs(CLOCK_REALTIME);
    return tai - (before + (after - before) / 2);
}

}  // namespace Vorn_Lx8

#endif

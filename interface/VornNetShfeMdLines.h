// What the feed lines find, told to the caller: gaps, resets, stale lines and lines back. Beside the
// API of VornNetShfeMdApi.h, which it leaves as it is. Without a status callback registered these go
// to the log only.
#ifndef VORN_NET_SHFE_MD_LINES_H
#define VORN_NET_SHFE_MD_LINES_H

#include <cstdint>

#include "VornNetShfeMdApi.h"

// Implemented by the caller. Called on the receiving thread, from inside VornRecv, between two
// records; each call should return quickly. Lines are numbered from 1 ([config]'s own keys are line 1).
// Every function has an empty default, so that a caller overrides only what it wants.
class CVornNetShfeMdLineSpi
{
public:
    // `count` numbers from `first` on (in the configured width: four bytes wrap at 2^32) were still
    // missing gap_timeout_us after a later one arrived. `everyLine`: missing on every line, a loss of
    // the feed; else missing on `line` alone, which the other lines may have brought.
    virtual void OnLineGap(uint64_t first, uint64_t count, int32_t line, bool everyLine)
    {
        static_cast<void>(first);
        static_cast<void>(count);
        static_cast<void>(line);
        static_cast<void>(everyLine);
    }
    // The numbers jumped back from `from` to `to` by the window (4096) or more; line 0 is every line
    // together. Counting starts again from `to`.
    virtual void OnLineReset(int32_t line, uint64_t from, uint64_t to)
    {
        static_cast<void>(line);
        static_cast<void>(from);
        static_cast<void>(to);
    }
    // `line` (its section's name in `section`) delivered nothing for `quietMs` while another did.
    virtual void OnLineStale(int32_t line, const char* section, int64_t quietMs)
    {
        static_cast<void>(line);
        static_cast<void>(section);
        static_cast<void>(quietMs);
    }
    // A stale line delivers again.
    virtual void OnLineBack(int32_t line, const char* section)
    {
        static_cast<void>(line);
        static_cast<void>(section);
    }
    virtual ~CVornNetShfeMdLineSpi() = default;
};

// Registers `pLineSpi` (null: none) with the receiver `refApi`, for its next VornStart and on. Call it
// before VornStart, on the thread that receives; the object must outlive the receiver's use of it. 0.
VORN_MD_API int32_t VornRegisterLineSpi(CVornNetShfeMdApi& refApi, CVornNetShfeMdLineSpi* pLineSpi);

#endif

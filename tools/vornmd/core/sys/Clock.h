// The monotonic clock of every run, and the clocks a pacer waits on: sleeping, spinning, or in
// the tests a fake one.
#ifndef VORNMD_CORE_SYS_CLOCK_H
#define VORNMD_CORE_SYS_CLOCK_H

#include <cstdint>

namespace vornmd
{

constexpr int64_t kNsPerSecond = 1000000000;

// CLOCK_MONOTONIC in nanoseconds: signed, so that differences of two readings need no care.
[[nodiscard]] int64_t MonotonicNs() noexcept;
// CLOCK_REALTIME in nanoseconds since the epoch.
[[nodiscard]] int64_t RealtimeNs() noexcept;
// The calling thread's CPU time (CLOCK_THREAD_CPUTIME_ID).
[[nodiscard]] int64_t ThreadCpuNs() noexcept;
[[nodiscard]] double SecondsBetween(int64_t fromNs, int64_t toNs) noexcept;

class CClock
{
public:
    virtual ~CClock() = default;

    [[nodiscard]] virtual int64_t NowNs() noexcept = 0;
    // Returns once the clock reads deadlineNs or later, or earlier when a stop is requested, with
    // the clock's reading then.
    virtual int64_t WaitUntilNs(int64_t deadlineNs) noexcept = 0;
};

// Sleeps to an absolute deadline, so that an interrupted or late wake-up does not shift the rest
// of a schedule; a stop request (StopSignal.h) ends the sleep. For send and replay.
class CSleepingClock final : public CClock
{
public:
    [[nodiscard]] int64_t NowNs() noexcept override;
    int64_t WaitUntilNs(int64_t deadlineNs) noexcept override;
};

// Busy-waits: a sleep would add the scheduler's wake-up delay to every datagram. For bench.
class CSpinningClock final : public CClock
{
public:
    [[nodiscard]] int64_t NowNs() noexcept override;
    int64_t WaitUntilNs(int64_t deadlineNs) noexcept override;
};

}  // namespace vornmd

#endif

/*
 * Reads kernel clocks as one signed count of nanoseconds and waits for a point on the monotonic
 * one. Both clock classes measure with MonotonicNs, so a deadline has to be computed from that
 * time line, not from RealtimeNs.
 */
#include "core/sys/Clock.h"

#include <cerrno>
#include <ctime>

#include "core/sys/StopSignal.h"

namespace vornmd
{

int64_t MonotonicNs() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

int64_t RealtimeNs() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

int64_t ThreadCpuNs() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

double SecondsBetween(int64_t fromNs, int64_t toNs) noexcept
{
    return static_cast<double>(toNs - fromNs) / static_cast<double>(kNsPerSecond);
}

int64_t CSleepingClock::NowNs() noexcept
{
    return MonotonicNs();
}

int64_t CSleepingClock::WaitUntilNs(int64_t deadlineNs) noexcept
{
    timespec deadline{};
    // Whole seconds and the remainder: a deadline of 2500000000 becomes 2 s and 500000000 ns.
    deadline.tv_sec = static_cast<time_t>(deadlineNs / kNsPerSecond);
    deadline.tv_nsec = static_cast<long>(deadlineNs % kNsPerSecond);
    int result = 0;
    do
    {
        // clock_nanosleep returns its error instead of setting errno. As the deadline is absolute,
        // a repeat after a signal needs no remaining time.
        result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
    } while (result == EINTR && !StopRequested());
    return MonotonicNs();
}

int64_t CSpinningClock::NowNs() noexcept
{
    return MonotonicNs();
}

int64_t CSpinningClock::WaitUntilNs(int64_t deadlineNs) noexcept
{
    // A deadline already past costs one reading and no loop.
    int64_t now = MonotonicNs();
    while (now < deadlineNs)
    {
        now = MonotonicNs();
    }
    return now;
}

}  // namespace vornmd

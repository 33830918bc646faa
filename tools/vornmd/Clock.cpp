/*
 * Keeps time as 64-bit nanoseconds of the monotonic clock and sleeps to absolute deadlines. The
 * signal handler just sets a flag, which ends an interrupted sleep and is polled through
 * StopRequested.
 */
#include "Clock.h"

#include <cerrno>
#include <csignal>
#include <ctime>

namespace vornmd
{
namespace
{

// A handler may portably write this type; nothing here sets it back to 0.
volatile std::sig_atomic_t g_stop = 0;

void _OnStopSignal(int) noexcept
{
    g_stop = 1;
}

}  // namespace

int64_t MonotonicNs() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

void SleepUntilNs(int64_t deadlineNs) noexcept
{
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(deadlineNs / kNsPerSecond);
    deadline.tv_nsec = static_cast<long>(deadlineNs % kNsPerSecond);
    // absolute, so that an interrupted or late wake-up does not shift the rest of the schedule
    int result = 0;
    do
    {
        // The error is the return value, not errno. A deadline already past returns at once.
        result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
    } while (result == EINTR && g_stop == 0);
}

double SecondsBetween(int64_t fromNs, int64_t toNs) noexcept
{
    return static_cast<double>(toNs - fromNs) / static_cast<double>(kNsPerSecond);
}

void InstallStopSignals() noexcept
{
    struct sigaction action = {};
    action.sa_handler = _OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() noexcept
{
    return g_stop != 0;
}

}  // namespace vornmd

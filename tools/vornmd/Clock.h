// The monotonic clock the senders pace against, and a stop request from SIGINT or SIGTERM.
#ifndef VORNMD_CLOCK_H
#define VORNMD_CLOCK_H

#include <cstdint>

namespace vornmd
{

constexpr int64_t kNsPerSecond = 1000000000;

[[nodiscard]] int64_t MonotonicNs() noexcept;
// Sleeps until the monotonic clock reads deadlineNs, or until a stop is requested.
void SleepUntilNs(int64_t deadlineNs) noexcept;
[[nodiscard]] double SecondsBetween(int64_t fromNs, int64_t toNs) noexcept;

// SIGINT and SIGTERM then ask the running loop to stop instead of ending the process; the
// handlers are installed without SA_RESTART so that a sleep ends at once.
void InstallStopSignals() noexcept;
[[nodiscard]] bool StopRequested() noexcept;

}  // namespace vornmd

#endif

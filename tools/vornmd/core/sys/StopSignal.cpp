#include "core/sys/StopSignal.h"

#include <atomic>
#include <csignal>

namespace vornmd
{
namespace
{

// Set from a signal handler and read by every thread of a run.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler may store only a lock-free atomic");

void OnStopSignal(int /*signal*/) noexcept
{
    g_stop.store(true, std::memory_order_relaxed);
}

}  // namespace

void InstallStopSignals() noexcept
{
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() noexcept
{
    return g_stop.load(std::memory_order_relaxed);
}

void RequestStop() noexcept
{
    g_stop.store(true, std::memory_order_relaxed);
}

}  // namespace vornmd

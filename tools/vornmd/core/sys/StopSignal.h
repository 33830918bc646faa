// The one stop request of a run: SIGINT and SIGTERM ask the running loops to stop instead of
// ending the process, and the loops look at StopRequested.
#ifndef VORNMD_CORE_SYS_STOP_SIGNAL_H
#define VORNMD_CORE_SYS_STOP_SIGNAL_H

namespace vornmd
{

// Installs the handlers without SA_RESTART, so that a sleep or a blocking call ends at once. The
// library's start installs its own: call this again after each VornStart that should be stopped here.
void InstallStopSignals() noexcept;
[[nodiscard]] bool StopRequested() noexcept;
// What a signal does, for a loop that learns of a stop in another way.
void RequestStop() noexcept;

}  // namespace vornmd

#endif

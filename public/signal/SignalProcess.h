// SIGINT and SIGTERM become a process-wide exit flag; SIGPIPE is ignored.
#ifndef VORN_SIGNAL_PROCESS_H
#define VORN_SIGNAL_PROCESS_H

#include <signal.h>

#include <atomic>
#include <cstdint>

class CSignalProcess
{
protected:
    // Set by SignalHandler only, never cleared. Defined in the receiver's source file.
    static std::atomic<bool> m_isExit;
    static_assert(std::atomic<bool>::is_always_lock_free, "the exit flag is stored from a signal handler");

    // 0 when all three dispositions are installed, -1 at the first refusal (logged).
    static int32_t InitSignal();

    // Async-signal-safe: sets the flag and queues the report; logs nothing itself.
    static void SignalHandler(int sigNo, siginfo_t* siginfo, void* context);

    // Writes the queued signal reports through the logger, oldest first. Not for a handler.
    static void WriteSignalReports();
};

#endif

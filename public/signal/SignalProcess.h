// SIGINT and SIGTERM become a process-wide exit flag; SIGPIPE is ignored.
#ifndef VORN_SIGNAL_PROCESS_H
#define VORN_SIGNAL_PROCESS_H

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "public/log/CommonLog.h"

class CSignalProcess
{
protected:
    // Set by SignalHandler only, never cleared. Defined in the receiver's source file.
    static std::atomic<bool> m_isExit;
    static_assert(std::atomic<bool>::is_always_lock_free, "the exit flag is stored from a signal handler");

    // Signal reports held between the handler and WriteSignalReports; later ones are dropped and counted.
    static constexpr std::size_t kSignalReportRoom = 64;

    // 0 when all three dispositions are installed, -1 at the first refusal (logged).
    static int32_t InitSignal()
    {
        using Vorn_Lx8::LOG_ERROR;
        _RegisterExitReports();
        if (_Install(SIGINT, &SignalHandler) != 0)
        {
            Vorn_Lx8::CCommonLog::GetInstance().WriteLog(LOG_ERROR, "[%s] [%d] Failed to install SIGINT handle!",
                                                         __func__, __LINE__);
            return -1;
        }
        if (_Install(SIGTERM, &SignalHandler) != 0)
        {
            Vorn_Lx8::CCommonLog::GetInstance().WriteLog(LOG_ERROR, "[%s] [%d] Failed to install SIGTERM handle!",
                                                         __func__, __LINE__);
            return -1;
        }
        if (_Install(SIGPIPE, nullptr) != 0)
        {
            Vorn_Lx8::CCommonLog::GetInstance().WriteLog(LOG_ERROR, "[%s] [%d] Failed to install SIGPIPE handle!",
                                                         __func__, __LINE__);
            return -1;
        }
        return 0;
    }

    // Async-signal-safe: queues the report and sets the flag; no lock, no allocation, no stdio.
    static void SignalHandler(int sigNo, siginfo_t* siginfo, void* context)
    {
        (void)siginfo;
        (void)context;
        _QueueReport(__LINE__, static_cast<int32_t>(::getpid()), sigNo);
        m_isExit.store(true, std::memory_order_seq_cst);
    }

    // Writes the queued signal reports through the logger, oldest first, then the count of those dropped
    // since the last time. Not for a handler.
    static void WriteSignalReports()
    {
        CReport report;
        while (_TakeReport(report))
        {
            Vorn_Lx8::CCommonLog::GetInstance().WriteLog(Vorn_Lx8::LOG_ERROR, "[%s] [%d] [%d]received signal %d",
                                                         "SignalHandler", report.line, report.pid, report.sigNo);
        }
        const std::size_t dropped = m_reports.dropped.exchange(0, std::memory_order_relaxed);
        if (dropped != 0)
        {
            Vorn_Lx8::CCommonLog::GetInstance().WriteLog(Vorn_Lx8::LOG_ERROR,
                                                         "[%s] [%d] %zu signal reports dropped, the queue was full",
                                                         __func__, __LINE__, dropped);
        }
    }

private:
    struct CReport
    {
        int32_t line;
        int32_t pid;
        int32_t sigNo;
    };

    // One ring cell. Its sequence, counted from the cell's first index so that all zero means free
    // for the first lap, says whose turn it is: the claimed index's lap when free for a producer,
    // lap + 1 once filled, lap + room once taken again. The payload is atomic too, so that the
    // handler touches nothing but lock-free atomics.
    struct CReportSlot
    {
        std::atomic<std::size_t> sequence;
        std::atomic<int32_t> line;
        std::atomic<int32_t> pid;
        std::atomic<int32_t> sigNo;
    };
    static_assert(std::atomic<std::size_t>::is_always_lock_free, "the report ring is used from a signal handler");
    static_assert(std::atomic<int32_t>::is_always_lock_free, "the report ring is used from a signal handler");
    static_assert((kSignalReportRoom & (kSignalReportRoom - 1)) == 0, "the room must be a power of two");

    // Static storage is zeroed before any code runs, and all zero is the empty ring: it is ready
    // even for a handler installed by another unit's static constructor.
    struct CReportRing
    {
        CReportSlot slots[kSignalReportRoom];
        std::atomic<std::size_t> head;     // next index to take
        std::atomic<std::size_t> tail;     // next index to fill
        std::atomic<std::size_t> dropped;  // reports that found the ring full
    };
    static inline CReportRing m_reports;

    static constexpr std::size_t _Lap(std::size_t pos) noexcept { return pos & ~(kSignalReportRoom - 1); }
    static CReportSlot& _Slot(std::size_t pos) noexcept { return m_reports.slots[pos & (kSignalReportRoom - 1)]; }

    // Several handlers may run at once on different threads, or nest on one thread (the mask is
    // empty). A producer never waits for another: a cell still held by a slower party means full,
    // and the report is dropped.
    static void _QueueReport(int32_t line, int32_t pid, int32_t sigNo) noexcept
    {
        std::size_t pos = m_reports.tail.load(std::memory_order_relaxed);
        for (;;)
        {
            CReportSlot& slot = _Slot(pos);
            const std::size_t seq = slot.sequence.load(std::memory_order_acquire);
            const auto diff = static_cast<std::ptrdiff_t>(seq - _Lap(pos));
            if (diff == 0)
            {
                if (m_reports.tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
                {
                    slot.line.store(line, std::memory_order_relaxed);
                    slot.pid.store(pid, std::memory_order_relaxed);
                    slot.sigNo.store(sigNo, std::memory_order_relaxed);
                    slot.sequence.store(_Lap(pos) + 1, std::memory_order_release);
                    return;
                }
            }
            else if (diff < 0)
            {
                m_reports.dropped.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            else
            {
                pos = m_reports.tail.load(std::memory_order_relaxed);
            }
        }
    }

    // Safe for several callers at once: each report is taken by exactly one of them.
    static bool _TakeReport(CReport& report) noexcept
    {
        std::size_t pos = m_reports.head.load(std::memory_order_relaxed);
        for (;;)
        {
            CReportSlot& slot = _Slot(pos);
            const std::size_t seq = slot.sequence.load(std::memory_order_acquire);
            const auto diff = static_cast<std::ptrdiff_t>(seq - (_Lap(pos) + 1));
            if (diff == 0)
            {
                if (m_reports.head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
                {
                    report.line = slot.line.load(std::memory_order_relaxed);
                    report.pid = slot.pid.load(std::memory_order_relaxed);
                    report.sigNo = slot.sigNo.load(std::memory_order_relaxed);
                    slot.sequence.store(_Lap(pos) + kSignalReportRoom, std::memory_order_release);
                    return true;
                }
            }
            else if (diff < 0)
            {
                return false;
            }
            else
            {
                pos = m_reports.head.load(std::memory_order_relaxed);
            }
        }
    }

    // A null handler means ignore. The record is cleared each time: empty mask, SA_SIGINFO alone,
    // so interrupted system calls are not restarted.
    static int _Install(int sigNo, void (*handler)(int, siginfo_t*, void*)) noexcept
    {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO;
        if (handler != nullptr)
        {
            action.sa_sigaction = handler;
        }
        else
        {
            action.sa_handler = SIG_IGN;
        }
        return ::sigaction(sigNo, &action, nullptr);
    }

    // Reports still queued when the process exits reach the log then. The logger is made first, so
    // that the exit handler finds it ready; it is never destroyed.
    static void _RegisterExitReports()
    {
        static const bool registered = []
        {
            Vorn_Lx8::CCommonLog::GetInstance();
            return std::atexit(&WriteSignalReports) == 0;
        }();
        (void)registered;
    }
};

#endif

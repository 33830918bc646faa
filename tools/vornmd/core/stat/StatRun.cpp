/*
 * Runs the modes of the stat command on top of ScanBlocks. The display mode takes its scans
 * through CLooks, which adds rates and reports problems, and hands them to the text functions; the
 * cleaning and textfile modes scan directly, and the server leaves scanning to its collector. The
 * modes that keep running share one pattern: stop signals are installed first, a monotonic
 * deadline is set, and each wait ends at that deadline or on a signal.
 */
#include "core/stat/StatRun.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>
#include <set>

#include "core/stat/Clean.h"
#include "core/stat/Exporter.h"
#include "core/stat/Metrics.h"
#include "core/stat/Scan.h"
#include "core/stat/StatText.h"
#include "core/sys/Clock.h"
#include "core/sys/StopSignal.h"

namespace vornmd::stat
{
namespace
{

constexpr const char* kClearScreen = "\033[H\033[2J";
// Stands for no deadline. Half the range is some 146 years in nanoseconds, and leaves room to add
// to it without overflow.
constexpr int64_t kForeverNs = INT64_MAX / 2;

// Says once per file and reason what could not be read, so that --watch does not repeat it every second.
class CProblemReport
{
public:
    void Report(const SScan& scan)
    {
        for (const SProblem& problem : scan.problems)
        {
            // insert tells whether the pair is new, so a file whose reason changes is reported
            // again. The newline keeps the file and the reason apart in the key.
            if (m_said.insert(problem.file + "\n" + problem.reason).second)
            {
                std::fprintf(stderr, "vornmd stat: %s: %s\n", problem.file.c_str(), problem.reason.c_str());
            }
        }
    }

private:
    std::set<std::string> m_said;
};

// One object has to serve all looks of a run, since the rates and the problems already reported
// live in it. It holds the options by reference, so they must outlive it.
class CLooks
{
public:
    explicit CLooks(const SStatOptions& options) : m_options(options) {}

    SScan Next()
    {
        SScan scan = ScanBlocks(m_options.dir, m_options.select);
        m_rates.Apply(scan);
        m_problems.Report(scan);
        return scan;
    }

private:
    const SStatOptions& m_options;
    CRates m_rates;
    CProblemReport m_problems;
};

std::string ClockText(int64_t realtimeNs)
{
    const time_t seconds = static_cast<time_t>(realtimeNs / kNsPerSecond);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &utc);
    return text;
}

int64_t Deadline(double seconds) noexcept
{
    // Zero or a negative duration means no end. 2.5 becomes now plus 2500000000 ns.
    return seconds > 0 ? MonotonicNs() + static_cast<int64_t>(seconds * static_cast<double>(kNsPerSecond)) : kForeverNs;
}

// Waits until next, or the deadline if that comes first; false once the run is over (the deadline
// passed, or SIGINT or SIGTERM came).
bool WaitForNext(CClock& clock, int64_t next, int64_t deadline) noexcept
{
    // Asked before the wait, so that a signal that came while a look was being printed ends the
    // run without another second's sleep.
    if (StopRequested())
    {
        return false;
    }
    // Sleeps to the earlier of the two times. When that is the deadline, the time reached is no
    // longer below it and the run ends; the stop flag is asked again for a signal that came during
    // the wait.
    return clock.WaitUntilNs(next < deadline ? next : deadline) < deadline && !StopRequested();
}

// A look as the one-shot and the terminal show it.
void PrintLook(const SStatOptions& options, const SScan& scan)
{
    if (options.json)
    {
        for (const SReceiverView& view : scan.receivers)
        {
            std::printf("%s\n", ReceiverJson(view, scan.realtimeNs).c_str());
        }
        return;
    }
    if (!options.select.empty())
    {
        for (size_t i = 0; i < scan.receivers.size(); ++i)
        {
            // ReceiverText ends its own last line, so the extra newline leaves one blank line
            // between receivers.
            std::printf("%s%s", i == 0 ? "" : "\n", ReceiverText(scan.receivers[i], scan.realtimeNs).c_str());
        }
        return;
    }
    std::printf("%s\n", TableHeader().c_str());
    for (const SReceiverView& view : scan.receivers)
    {
        std::printf("%s\n", TableLine(view, scan.realtimeNs).c_str());
    }
}

}  // namespace

int32_t ShowReceivers(const SStatOptions& options, std::string& error)
{
    CLooks looks(options);
    CSleepingClock clock;
    SScan scan = looks.Next();
    if (!options.watch)
    {
        // a rate needs a second look
        if (!scan.receivers.empty())
        {
            // Counted from the end of the first look, so the rate covers about one second. With no
            // receivers there is nothing to measure and the wait is skipped.
            clock.WaitUntilNs(scan.monotonicNs + kNsPerSecond);
            scan = looks.Next();
        }
        // Only a selection that finds nothing is an error; without one, an empty directory prints
        // just the table header, or nothing as JSON.
        if (!options.select.empty() && scan.receivers.empty())
        {
            error = "no receiver's block for '" + options.select + "' in " + options.dir;
            return -1;
        }
        PrintLook(options, scan);
        return 0;
    }

    InstallStopSignals();
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    const int64_t deadline = Deadline(options.durationSeconds);
    // Output to a file or pipe gets one header, and each later line starts with its time instead.
    if (!terminal && !options.json)
    {
        std::printf("%-8s %s\n", "TIME", TableHeader().c_str());
    }
    // The schedule advances from the start by whole seconds, so the time spent scanning and
    // printing does not add up. The first round shows the look already taken, which has no rates
    // yet.
    for (int64_t next = MonotonicNs() + kNsPerSecond;; next += kNsPerSecond)
    {
        if (terminal)
        {
            std::printf("%s", kClearScreen);
            PrintLook(options, scan);
            std::printf("\n%zu receiver(s) in %s at %s UTC; Ctrl-C ends\n", scan.receivers.size(), options.dir.c_str(),
                        ClockText(scan.realtimeNs).c_str());
        }
        else if (options.json)
        {
            PrintLook(options, scan);
        }
        else
        {
            for (const SReceiverView& view : scan.receivers)
            {
                std::printf("%-8s %s\n", ClockText(scan.realtimeNs).c_str(), TableLine(view, scan.realtimeNs).c_str());
            }
        }
        // Output to a pipe or file is buffered in blocks; without the flush a reader would not get
        // each second's lines as they are made.
        std::fflush(stdout);
        if (!WaitForNext(clock, next, deadline))
        {
            return 0;
        }
        scan = looks.Next();
    }
}

int32_t CleanReceivers(const SStatOptions& options, std::string& error)
{
    // The selection limits the scan, and the removal is given that scan, not the directory.
    const SScan scan = ScanBlocks(options.dir, options.select);
    CProblemReport().Report(scan);
    const SCleaned cleaned = RemoveDeadBlocks(scan);
    for (const SReceiverView& view : cleaned.removed)
    {
        std::printf("removed %s (pid %" PRId64 " is gone)\n", view.block.file.c_str(), view.block.pid);
    }
    for (const SProblem& problem : cleaned.failed)
    {
        std::fprintf(stderr, "vornmd stat: cannot remove %s: %s\n", problem.file.c_str(), problem.reason.c_str());
    }
    // One failure does not undo the others: the blocks listed above are removed even when the
    // result is -1.
    if (!cleaned.failed.empty())
    {
        error = std::to_string(cleaned.failed.size()) + " dead block(s) could not be removed";
        return -1;
    }
    return 0;
}

int32_t ServeMetrics(const SStatOptions& options, std::string& error)
{
    std::string address;
    if (!ParseListenAddress(options.serve, address, error))
    {
        return -1;
    }
    CMetricsServer server;
    if (server.Start(address, std::make_shared<CBlockCollector>(options.dir, options.select), error) != 0)
    {
        return -1;
    }
    InstallStopSignals();
    // The port is asked of the started server, while the host is the address text up to its last
    // colon.
    std::fprintf(stderr, "vornmd stat: serving http://%s:%d/metrics\n", address.substr(0, address.rfind(':')).c_str(),
                 server.Port());
    const int64_t deadline = Deadline(options.durationSeconds);
    CSleepingClock clock;
    // This thread only waits, and the empty body lets it sleep again if a wait ends before the
    // deadline without a stop request.
    while (!StopRequested() && clock.WaitUntilNs(deadline) < deadline)
    {
    }
    return 0;
}

int32_t WriteMetricsFile(const SStatOptions& options, std::string& error)
{
    // Installed before the first write, so a signal during a write is noticed in WaitForNext
    // afterwards.
    InstallStopSignals();
    const int64_t deadline = Deadline(options.durationSeconds);
    CSleepingClock clock;
    CProblemReport problems;
    for (int64_t next = MonotonicNs() + kNsPerSecond;; next += kNsPerSecond)
    {
        const SScan scan = ScanBlocks(options.dir, options.select);
        problems.Report(scan);
        // Written before the first wait, so even a run that is stopped at once leaves one file. A
        // failed write ends the run, also with --watch.
        if (WriteTextfile(options.textfile, MetricsText(BuildMetrics(scan)), error) != 0)
        {
            return -1;
        }
        if (!options.watch || !WaitForNext(clock, next, deadline))
        {
            return 0;
        }
    }
}

}  // namespace vornmd::stat

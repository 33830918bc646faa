// Hundreds of SIGINT and SIGTERM while several threads log as fast as they can: nothing deadlocks, every
// line stays whole on both outputs, and each delivered signal leaves one report while the queue has room.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "HardeningSupport.h"
#include "TestSupport.h"
#include "public/log/CommonLog.h"
#include "public/signal/SignalProcess.h"

namespace
{

using vorn_hardening::CountContaining;
using vorn_hardening::DescribeStatus;
using vorn_hardening::FirstBrokenLine;

class CSignalProbe : public CSignalProcess
{
public:
    using CSignalProcess::InitSignal;
    using CSignalProcess::WriteSignalReports;

    static bool IsExit() { return m_isExit.load(); }
};

constexpr int kSignals = 400;  // half SIGINT, half SIGTERM
// The room docs/logging.md promises, not the code's constant, so that another room in the code fails here.
constexpr size_t kDocumentedRoom = 64;
constexpr int kLoggers = 4;
constexpr int kLinesPerLogger = 3000;
constexpr int kChildSeconds = 60;  // the deadlock bound: a child still running then is killed

// ThreadSanitizer takes each signal itself and runs the handler later, at a point it chooses; two of a
// kind that meet there merge, so a kill is no longer one run of the handler and only bounds hold.
#if defined(__SANITIZE_THREAD__)
constexpr bool kEachKillRunsTheHandler = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kEachKillRunsTheHandler = false;
#else
constexpr bool kEachKillRunsTheHandler = true;
#endif
#else
constexpr bool kEachKillRunsTheHandler = true;
#endif

void BlockStopSignals(int how)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(how, &set, nullptr);
}

bool IsPending(int sigNo)
{
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, sigNo) == 1;
}

// A signal already pending merges with the next one of its kind, so each is sent only once the last
// has been taken by a thread: every kill is then one run of the handler.
int SendDelivered(int count)
{
    int delivered = 0;
    for (int i = 0; i < count; ++i)
    {
        const int sigNo = i % 2 == 0 ? SIGINT : SIGTERM;
        if (kill(getpid(), sigNo) != 0)
        {
            return -1;
        }
        // a bound in time, not in spins: under ThreadSanitizer and a loaded host a taking thread may
        // wait long for its core
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (IsPending(sigNo))
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                return -1;
            }
            std::this_thread::yield();
        }
        ++delivered;
    }
    return delivered;
}

// The reports dropped for want of room, as the drop lines count them.
size_t CountDropped(const std::string& text)
{
    static const std::regex re(" ([0-9]+) signal reports dropped, the queue was full");
    size_t dropped = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
    {
        dropped += std::stoul((*it)[1]);
    }
    return dropped;
}

struct StormResult
{
    int exitCode;
};

// In the child: loggers with the signals open, the sender and the main thread with them blocked, so that
// every handler runs on a logging thread, inside or outside the logger. drainWhileLogging adds a thread
// that writes the queued reports during the storm, as a receive loop would.
int RunStorm(bool drainWhileLogging)
{
    BlockStopSignals(SIG_BLOCK);
    if (CSignalProbe::InitSignal() != 0)
    {
        return 10;
    }
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < kLoggers; ++t)
    {
        loggers.emplace_back(
            [&, t]
            {
                BlockStopSignals(SIG_UNBLOCK);
                ready.fetch_add(1);
                while (!go.load())
                {
                    std::this_thread::yield();
                }
                for (int i = 0; i < kLinesPerLogger; ++i)
                {
                    Vorn_Lx8::CCommonLog::GetInstance().WriteLog(Vorn_Lx8::LOG_INFO, "[%s] [%d] storm line %d of %d",
                                                                 "logger", t, i, kLinesPerLogger);
                }
                // Stay ready for late signals until the sender is done.
                while (!stop.load())
                {
                    std::this_thread::yield();
                }
            });
    }
    std::thread drainer;
    if (drainWhileLogging)
    {
        drainer = std::thread(
            [&]
            {
                while (!stop.load())
                {
                    CSignalProbe::WriteSignalReports();
                    std::this_thread::yield();
                }
            });
    }
    while (ready.load() != kLoggers)
    {
        std::this_thread::yield();
    }
    go.store(true);
    const int delivered = SendDelivered(kSignals);
    stop.store(true);
    for (std::thread& t : loggers)
    {
        t.join();  // a handler runs to its end before its thread goes on, so all have finished here
    }
    if (drainer.joinable())
    {
        drainer.join();
    }
    CSignalProbe::WriteSignalReports();
    std::fflush(stdout);
    if (delivered != kSignals)
    {
        return 11;
    }
    return CSignalProbe::IsExit() ? 0 : 12;
}

class SignalStorm : public ::testing::TestWithParam<bool>
{
protected:
    vorn_test::TempDir m_dir;
};

TEST_P(SignalStorm, NoDeadlockWholeLinesOneReportPerSignalUpToTheRoom)
{
    const bool drain = GetParam();
    vorn_test::StdoutCapture capture;
    const int status = vorn_test::RunInChild([drain] { return RunStorm(drain); }, kChildSeconds);
    const std::string out = capture.Stop();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the storm child " << DescribeStatus(status)
        << " (10: InitSignal failed, 11: a signal was not taken, 12: no exit flag, SIGALRM: deadlock)";

    const std::vector<std::string> files = vorn_test::ListDir(m_dir.Path(), "vorn_lx8_");
    ASSERT_EQ(files.size(), 1U) << "one log file for the process";
    const std::string file = vorn_test::ReadFile(m_dir.File(files[0]));

    EXPECT_EQ(FirstBrokenLine(out), "") << "a line on stdout was cut or mixed with another";
    EXPECT_EQ(FirstBrokenLine(file), "") << "a line in the log file was cut or mixed with another";
    EXPECT_TRUE(out == file) << "stdout and the log file differ (" << out.size() << " and " << file.size() << " bytes)";

    EXPECT_EQ(CountContaining(file, "storm line "), static_cast<size_t>(kLoggers * kLinesPerLogger))
        << "a logged line was lost";
    const size_t reports = CountContaining(file, "received signal ");
    const size_t ints = CountContaining(file, "received signal 2\x1b");
    const size_t terms = CountContaining(file, "received signal 15\x1b");
    EXPECT_EQ(ints + terms, reports) << "a report with another signal number";
    const size_t room = kDocumentedRoom;
    EXPECT_GT(ints, 0U) << "no SIGINT among the reports";
    EXPECT_GT(terms, 0U) << "no SIGTERM among the reports";
    const size_t dropped = CountDropped(file);
    if (!kEachKillRunsTheHandler)
    {
        EXPECT_LE(reports, drain ? static_cast<size_t>(kSignals) : room) << "more reports than handler runs";
        EXPECT_LE(reports + dropped, static_cast<size_t>(kSignals)) << "more reports and drops than handler runs";
        return;
    }
    // Every run of the handler is either reported or counted as dropped.
    EXPECT_EQ(reports + dropped, static_cast<size_t>(kSignals)) << reports << " reported, " << dropped << " dropped";
    if (drain)
    {
        // The drainer empties the queue while the signals come, so more than a room's worth get through,
        // and never more reports than signals.
        EXPECT_GE(reports, room) << "fewer reports than the queue holds";
        EXPECT_LE(reports, static_cast<size_t>(kSignals)) << "a signal reported twice";
    }
    else
    {
        // Nothing drains until the end: exactly the first room's worth, the rest dropped and counted.
        EXPECT_EQ(reports, room) << "the undrained queue should hold exactly its room";
        EXPECT_EQ(CountContaining(file, "signal reports dropped"), 1U) << "one line for the drops, at the drain";
    }
}

// In the child: standard output is a small pipe that a slow reader empties, so the loggers' writes block
// on a full pipe, and signals aimed at the loggers interrupt those writes (the handlers have no
// SA_RESTART). What the reader got is left in stdout.txt of the working directory.
int RunStormIntoASlowPipe(bool drainWhileLogging)
{
    constexpr int kLines = 1000;
    BlockStopSignals(SIG_BLOCK);  // the reader and this thread; the loggers open them again
    if (CSignalProbe::InitSignal() != 0)
    {
        return 10;
    }
    int fds[2];
    if (pipe(fds) != 0 || fcntl(fds[1], F_SETPIPE_SZ, 4096) < 0)
    {
        return 13;
    }
    const int savedStdout = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    std::string received;
    std::thread reader(
        [&received, in = fds[0]]
        {
            char chunk[512];
            for (ssize_t n = read(in, chunk, sizeof chunk); n > 0; n = read(in, chunk, sizeof chunk))
            {
                received.append(chunk, static_cast<size_t>(n));
                usleep(50);
            }
        });
    std::atomic<int> running{kLoggers};
    std::vector<std::thread> loggers;
    for (int t = 0; t < kLoggers; ++t)
    {
        loggers.emplace_back(
            [&running, t]
            {
                BlockStopSignals(SIG_UNBLOCK);
                for (int i = 0; i < kLines; ++i)
                {
                    Vorn_Lx8::CCommonLog::GetInstance().WriteLog(Vorn_Lx8::LOG_INFO, "[%s] [%d] storm line %d of %d",
                                                                 "logger", t, i, kLines);
                }
                running.fetch_sub(1);
            });
    }
    // bounded in count; the loggers end long before
    for (int i = 0; i < 200000 && running.load() > 0; ++i)
    {
        pthread_kill(loggers[static_cast<size_t>(i % kLoggers)].native_handle(), i % 2 == 0 ? SIGINT : SIGTERM);
        if (drainWhileLogging && i % 64 == 0)
        {
            CSignalProbe::WriteSignalReports();
        }
        usleep(20);
    }
    for (std::thread& t : loggers)
    {
        t.join();
    }
    CSignalProbe::WriteSignalReports();
    dup2(savedStdout, STDOUT_FILENO);  // the pipe's last writer goes: the reader sees its end
    close(savedStdout);
    reader.join();
    vorn_test::WriteFile("stdout.txt", received);
    return running.load() == 0 ? 0 : 14;
}

TEST_P(SignalStorm, InterruptedWritesToAFullPipeLoseNoLine)
{
    const bool drain = GetParam();
    const int status = vorn_test::RunInChild([drain] { return RunStormIntoASlowPipe(drain); }, kChildSeconds);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the storm child " << DescribeStatus(status) << " (10: InitSignal failed, 13: no pipe, SIGALRM: hung)";

    const std::vector<std::string> files = vorn_test::ListDir(m_dir.Path(), "vorn_lx8_");
    ASSERT_EQ(files.size(), 1U) << "one log file for the process";
    const std::string file = vorn_test::ReadFile(m_dir.File(files[0]));
    const std::string out = vorn_test::ReadFile(m_dir.File("stdout.txt"));
    EXPECT_EQ(FirstBrokenLine(out), "") << "a line on the pipe was cut or lost in part";
    EXPECT_EQ(FirstBrokenLine(file), "") << "a line in the log file was cut";
    EXPECT_EQ(CountContaining(out, "storm line "), static_cast<size_t>(kLoggers * 1000)) << "lines lost on the pipe";
    EXPECT_TRUE(out == file) << "the pipe and the log file differ (" << out.size() << " and " << file.size()
                             << " bytes)";
    EXPECT_GT(CountContaining(file, "received signal "), 0U) << "no signal reached a logger";
}

INSTANTIATE_TEST_SUITE_P(Drain, SignalStorm, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return info.param ? "DrainedDuringTheStorm" : "DrainedAtTheEnd"; });

}  // namespace

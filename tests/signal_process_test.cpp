// Signal handling: the installed dispositions, the exit flag, the reports queued by the handler and
// written later through the logger, and a handler that lands inside the logger.
#include "public/signal/SignalProcess.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace
{

// Republishes the inherited static functions so that the tests can call them directly. The state
// behind them belongs to the process and not to a test, so each test that raises signals here also
// writes the reports out, or the next one would count them too.
class CSignalProbe : public CSignalProcess
{
public:
    using CSignalProcess::InitSignal;
    using CSignalProcess::SignalHandler;
    using CSignalProcess::WriteSignalReports;

    static bool IsExit() { return m_isExit.load(); }
};

// The room docs/logging.md promises, taken from there and not from the code, so that a different room
// in the code fails here.
constexpr size_t kDocumentedRoom = 64;

// One parsed report. The handler's source line comes first in the text, then the pid, then the
// signal number, and the capture groups below follow that order.
struct Report
{
    int line;
    int pid;
    int sigNo;
};

// The signal reports in the output, in order, each checked for the error colour and tag.
std::vector<Report> Reports(const std::string& output)
{
    // Must cover the whole line, colour codes and the blank after the reset code included. A
    // report with another colour or tag is skipped, so it shows up as a wrong count in the caller.
    static const std::regex re(
        "^\x1b\\[31;1m \\[E\\] .*\\[SignalHandler\\] \\[([0-9]+)\\] \\[([0-9]+)\\]received signal ([0-9]+)\x1b\\[0m $");
    std::vector<Report> reports;
    std::istringstream in(output);
    std::string text;
    std::smatch m;
    while (std::getline(in, text))
    {
        if (std::regex_match(text, m, re))
        {
            // The matches point into text, so they are converted before the next getline
            // overwrites it.
            reports.push_back(Report{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])});
        }
    }
    return reports;
}

// The counts of the "reports dropped" lines in the output, in order.
std::vector<size_t> DroppedCounts(const std::string& output)
{
    // Tied to the exact wording of the message. If that changes, the result is empty, which reads
    // as "nothing dropped"; the test that expects a count of 36 is the one that would notice.
    static const std::regex re("^\x1b\\[31;1m \\[E\\] .*\\[WriteSignalReports\\] \\[[0-9]+\\] ([0-9]+) signal reports "
                               "dropped, the queue was full\x1b\\[0m $");
    std::vector<size_t> counts;
    std::istringstream in(output);
    std::string text;
    std::smatch m;
    while (std::getline(in, text))
    {
        if (std::regex_match(text, m, re))
        {
            counts.push_back(std::stoul(m[1]));
        }
    }
    return counts;
}

// Counts matches anywhere in the output, not whole lines. The pattern is a regular expression, so
// literal brackets in it need escaping.
size_t CountMatches(const std::string& output, const std::string& pattern)
{
    const std::regex re(pattern);
    return static_cast<size_t>(
        std::distance(std::sregex_iterator(output.begin(), output.end(), re), std::sregex_iterator()));
}

// A null new action makes sigaction only report the current disposition, so looking at it changes
// nothing.
struct sigaction Disposition(int sigNo)
{
    struct sigaction action = {};
    sigaction(sigNo, nullptr, &action);
    return action;
}

// SA_SIGINFO decides whether sa_sigaction or sa_handler is the meaningful member, so the flag is
// tested before the pointer is compared.
bool HasOurHandler(int sigNo)
{
    const struct sigaction action = Disposition(sigNo);
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &CSignalProbe::SignalHandler;
}

bool IsIgnored(int sigNo)
{
    return Disposition(sigNo).sa_handler == SIG_IGN;
}

bool IsDefault(int sigNo)
{
    const struct sigaction action = Disposition(sigNo);
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

// Turns a wait status into text for failure messages, such as "exited with 3". The exit code and
// the signal number are each valid only after their own check, hence the order.
std::string DescribeStatus(int status)
{
    if (WIFEXITED(status))
    {
        return "exited with " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status))
    {
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

class SignalProcessTest : public ::testing::Test
{
protected:
    vorn_test::TempDir m_dir;
};

// Takes WithParamInterface and not TestWithParam, because the fixture already derives from
// ::testing::Test and a second such base would be ambiguous.
class SignalProcessEachSignalTest : public SignalProcessTest, public ::testing::WithParamInterface<int>
{
};

// Serves both as test name suffix and as the signal's name in the message expected from
// InitSignal, so the spelling must match that message.
const char* SigText(int sigNo)
{
    return sigNo == SIGINT ? "SIGINT" : sigNo == SIGTERM ? "SIGTERM" : sigNo == SIGPIPE ? "SIGPIPE" : "other";
}

// Test names may hold only letters, digits and underscores, which rules out strsignal texts such
// as "Broken pipe".
std::string SignalName(const ::testing::TestParamInfo<int>& info)
{
    return SigText(info.param);
}

// Uses two captures: the first spans the signal itself and must hold no report, the second spans
// only the writing and must hold exactly one.
TEST_P(SignalProcessEachSignalTest, SetsFlagAndReportsOnlyWhenWritten)
{
    const int sigNo = GetParam();
    vorn_test::StdoutCapture duringSignal;
    ASSERT_EQ(CSignalProbe::InitSignal(), 0);
    // When both parameters run in one process, the first has already set the flag, so this passes
    // only if InitSignal clears it.
    ASSERT_FALSE(CSignalProbe::IsExit()) << "the flag was set before any signal";
    // raise returns only after the handler has run on this thread, so the flag can be checked at
    // once without waiting.
    ASSERT_EQ(raise(sigNo), 0);
    EXPECT_TRUE(CSignalProbe::IsExit()) << "the handler did not set the flag";
    EXPECT_TRUE(Reports(duringSignal.Stop()).empty()) << "the handler itself wrote to the log";

    vorn_test::StdoutCapture writing;
    CSignalProbe::WriteSignalReports();
    const std::vector<Report> reports = Reports(writing.Stop());
    ASSERT_EQ(reports.size(), 1u) << "one signal, one report";
    EXPECT_EQ(reports[0].pid, static_cast<int>(getpid()));
    EXPECT_EQ(reports[0].sigNo, sigNo);
    EXPECT_GT(reports[0].line, 0);
}

// SIGPIPE is left out because it is ignored and never reaches the handler.
INSTANTIATE_TEST_SUITE_P(Signals, SignalProcessEachSignalTest, ::testing::Values(SIGINT, SIGTERM), SignalName);

TEST_F(SignalProcessTest, SignalsAreReportedInOrderAndOnce)
{
    ASSERT_EQ(CSignalProbe::InitSignal(), 0);
    // SIGTERM appears twice so that remembering only one pending report per signal number would
    // fail: three reports are expected, not two.
    const int sent[] = {SIGTERM, SIGINT, SIGTERM};
    for (int sigNo : sent)
    {
        ASSERT_EQ(raise(sigNo), 0);
    }
    vorn_test::StdoutCapture capture;
    CSignalProbe::WriteSignalReports();
    // The second call must find the queue empty. If the first left its reports in place, six would
    // be read instead of three.
    CSignalProbe::WriteSignalReports();
    const std::vector<Report> reports = Reports(capture.Stop());
    ASSERT_EQ(reports.size(), 3u) << "each signal must be written exactly once";
    for (size_t i = 0; i < reports.size(); ++i)
    {
        EXPECT_EQ(reports[i].sigNo, sent[i]) << "report " << i << " out of order";
        EXPECT_EQ(reports[i].line, reports[0].line) << "every report names the handler's one line";
    }
    EXPECT_TRUE(CSignalProbe::IsExit());
}

TEST_F(SignalProcessTest, InstallsSigInfoHandlersWithEmptyMaskAndIgnoresSigpipe)
{
    ASSERT_EQ(CSignalProbe::InitSignal(), 0);
    ASSERT_EQ(CSignalProbe::InitSignal(), 0) << "a repeated installation must succeed as well";
    for (int sigNo : {SIGINT, SIGTERM})
    {
        const struct sigaction action = Disposition(sigNo);
        EXPECT_TRUE(HasOurHandler(sigNo)) << strsignal(sigNo);
        // Tests four named bits and not the whole value, so bits kept by the system do not matter.
        // With SA_RESETHAND a second signal would meet the default action and end the process;
        // with SA_RESTART many interrupted calls would resume instead of failing with EINTR.
        EXPECT_EQ(action.sa_flags & (SA_RESTART | SA_NODEFER | SA_RESETHAND | SA_ONSTACK), 0)
            << strsignal(sigNo) << ": only SA_SIGINFO may be set";
        EXPECT_TRUE(sigisemptyset(&action.sa_mask)) << strsignal(sigNo) << ": the mask must be empty";
    }
    EXPECT_TRUE(IsIgnored(SIGPIPE));
}

TEST_F(SignalProcessTest, BrokenPipeFailsWithEpipeInsteadOfKilling)
{
    // Runs in a child because a SIGPIPE that is not ignored would end the whole test binary. The
    // codes 2, 3 and 4 tell which step failed.
    const int status = vorn_test::RunInChild(
        []
        {
            if (CSignalProbe::InitSignal() != 0)
            {
                return 2;
            }
            int fds[2];
            if (pipe(fds) != 0)
            {
                return 3;
            }
            // With its only reader closed, the pipe write raises SIGPIPE, and it returns EPIPE
            // only if the process survives that signal.
            close(fds[0]);
            errno = 0;
            const ssize_t n = write(fds[1], "x", 1);
            return n == -1 && errno == EPIPE ? 0 : 4;
        });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
}

TEST_F(SignalProcessTest, SignalsKeepTheirDefaultBeforeInitSignal)
{
    for (int sigNo : {SIGINT, SIGTERM})
    {
        const int status = vorn_test::RunInChild(
            [sigNo]
            {
                // A forked child inherits its parent's dispositions, so this case needs a process
                // in which InitSignal has not run yet. Code 2 sets that situation apart from a
                // signal that failed to kill.
                if (!IsDefault(sigNo))
                {
                    return 2;  // not the default to begin with
                }
                raise(sigNo);
                return 0;
            });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sigNo)
            << strsignal(sigNo) << " should end the process before InitSignal, but it " << DescribeStatus(status)
            << (WIFEXITED(status) && WEXITSTATUS(status) == 2 ? " (the disposition was not the default)" : "");
    }
}

// One signal's installation refused by the kernel: the ones before it stand, the ones after it
// are left alone, and only its own message is written.
class SignalProcessRefusalTest : public SignalProcessEachSignalTest
{
};

// A seccomp filter cannot be taken off again, so the refusal is set up in a child. The child
// checks its own dispositions and passes the captured log back through a file, as its memory is
// not shared with the parent.
TEST_P(SignalProcessRefusalTest, StopsAtTheRefusedInstallation)
{
    const int refused = GetParam();
    const std::string outPath = m_dir.File("child.out");
    const int status = vorn_test::RunInChild(
        [refused, &outPath]
        {
            for (int sigNo : {SIGINT, SIGTERM, SIGPIPE})
            {
                // Has to come before the filter, which would refuse this call for the chosen
                // signal as well.
                signal(sigNo, SIG_DFL);  // earlier cases of this binary may have installed them
            }
            // Refuses rt_sigaction only when its first argument, the signal number, is the chosen
            // one; the other installations still go through.
            if (!vorn_test::RefuseSyscall(__NR_rt_sigaction, EPERM, {{0, static_cast<uint32_t>(refused)}}))
            {
                return 10;
            }
            vorn_test::StdoutCapture capture;
            const int32_t rc = CSignalProbe::InitSignal();
            // Saved before the return code is judged, so the log exists whichever way the child
            // leaves afterwards.
            vorn_test::WriteFile(outPath, capture.Stop());
            if (rc >= 0)
            {
                return 11;
            }
            const int order[] = {SIGINT, SIGTERM, SIGPIPE};
            bool before = true;
            for (int sigNo : order)
            {
                // The refused signal is not queried: reading its disposition uses the same system
                // call and would be refused too. It only marks where "installed" turns into "left
                // alone".
                if (sigNo == refused)
                {
                    before = false;
                    continue;
                }
                const bool installed = sigNo == SIGPIPE ? IsIgnored(sigNo) : HasOurHandler(sigNo);
                // With SIGTERM refused, SIGINT must have the handler and SIGPIPE must still be at
                // its default. A wrong SIGPIPE, number 13, exits with 33, and the parent subtracts
                // the 20 again.
                if (before ? !installed : !IsDefault(sigNo))
                {
                    return 20 + sigNo;
                }
            }
            return 0;
        });
    ASSERT_TRUE(WIFEXITED(status)) << DescribeStatus(status);
    ASSERT_NE(WEXITSTATUS(status), 10) << "no seccomp filter could be installed here";
    ASSERT_NE(WEXITSTATUS(status), 11) << "InitSignal reported success although an installation was refused";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "wrong disposition for signal " << WEXITSTATUS(status) - 20;

    const std::string out = vorn_test::ReadFile(outPath);
    const std::string message =
        std::string("\\[InitSignal\\] \\[[1-9][0-9]*\\] Failed to install ") + SigText(refused) + " handle!";
    // The first count ties the message to the refused signal; the second, without a name, shows
    // that no other failure was logged.
    EXPECT_EQ(CountMatches(out, message), 1u) << out;
    EXPECT_EQ(CountMatches(out, "Failed to install"), 1u) << "only the refused installation may be reported:\n" << out;
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalProcessRefusalTest, ::testing::Values(SIGINT, SIGTERM, SIGPIPE), SignalName);

TEST_F(SignalProcessTest, ExtraSignalsBeyondTheRoomAreDropped)
{
    constexpr size_t room = kDocumentedRoom;
    ASSERT_EQ(CSignalProbe::InitSignal(), 0);
    std::vector<int> sent;
    // the extras are all SIGTERM, so one written over a kept SIGINT report shows
    for (size_t i = 0; i < room + 36; ++i)
    {
        // 100 signals in all: the first 64 alternate, starting with SIGINT, and the last 36 are
        // SIGTERM. If number 64 replaced number 0, a SIGTERM would stand where SIGINT is expected.
        sent.push_back(i < room && i % 2 == 0 ? SIGINT : SIGTERM);
        ASSERT_EQ(raise(sent.back()), 0);
    }
    vorn_test::StdoutCapture capture;
    CSignalProbe::WriteSignalReports();
    const std::string output = capture.Stop();
    const std::vector<Report> reports = Reports(output);
    ASSERT_EQ(reports.size(), room) << "the ring should keep exactly its room";
    for (size_t i = 0; i < room; ++i)
    {
        EXPECT_EQ(reports[i].sigNo, sent[i]) << "report " << i << " is not the signal sent in that place";
        EXPECT_EQ(reports[i].pid, static_cast<int>(getpid())) << "report " << i;
    }
    EXPECT_EQ(DroppedCounts(output), std::vector<size_t>{36}) << "the drops must be counted in one line:\n" << output;
    const size_t lastReport = output.rfind("received signal");
    // Compares the last report with the first drop message, so a count written in between the
    // reports fails as well.
    EXPECT_LT(lastReport, output.find("signal reports dropped")) << "the count belongs after the kept reports";

    // after a drop, and over several laps of the ring, nothing is lost or repeated
    for (size_t lap = 0; lap < 4; ++lap)
    {
        // Laps of 3, 64, 3 and 64 reports. The full ones begin after 67 and 134 kept reports, so
        // neither starts at a multiple of the room.
        const size_t count = lap % 2 == 0 ? 3 : room;
        for (size_t i = 0; i < count; ++i)
        {
            ASSERT_EQ(raise(i % 2 == 0 ? SIGINT : SIGTERM), 0);
        }
        vorn_test::StdoutCapture again;
        CSignalProbe::WriteSignalReports();
        const std::string lapOutput = again.Stop();
        const std::vector<Report> more = Reports(lapOutput);
        ASSERT_EQ(more.size(), count) << "lap " << lap;
        EXPECT_TRUE(DroppedCounts(lapOutput).empty()) << "lap " << lap << " dropped nothing:\n" << lapOutput;
        for (size_t i = 0; i < count; ++i)
        {
            EXPECT_EQ(more[i].sigNo, i % 2 == 0 ? SIGINT : SIGTERM) << "lap " << lap << " report " << i;
        }
    }
}

// Handlers on several threads at once and writers racing them, over many rounds, since a lost
// race between producers is rare in any one round.
TEST_F(SignalProcessTest, ConcurrentHandlersAndWritersLoseAndRepeatNothing)
{
    // Each round raises 4 * 12 = 48 signals, which fits the room of 64 even if no writer gets to
    // run. Any missing report is therefore a loss and not a permitted drop.
    constexpr int kRounds = 20;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 12;
    static_assert(kThreads * kPerThread <= static_cast<int>(kDocumentedRoom), "no drop expected");
    ASSERT_EQ(CSignalProbe::InitSignal(), 0);

    vorn_test::StdoutCapture capture;
    for (int round = 0; round < kRounds; ++round)
    {
        std::atomic<int> producing{kThreads};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
        {
            threads.emplace_back(
                [&producing, t]
                {
                    for (int i = 0; i < kPerThread; ++i)
                    {
                        // raise targets the calling thread, so up to four handlers can be queueing
                        // reports at the same moment.
                        raise(t % 2 == 0 ? SIGINT : SIGTERM);
                    }
                    producing.fetch_sub(1);
                });
        }
        for (int w = 0; w < 2; ++w)
        {
            threads.emplace_back(
                [&producing]
                {
                    // Writers stop once every producer is done; the pass limit keeps them from
                    // spinning forever if one never finishes.
                    for (int i = 0; i < 100000 && producing.load() > 0; ++i)
                    {
                        CSignalProbe::WriteSignalReports();
                    }
                });
        }
        for (std::thread& t : threads)
        {
            t.join();
        }
        // The writers may have stopped before the last reports were queued. This call, made after
        // all joins, collects the rest and gives the next round an empty queue, which the bound of
        // 48 relies on.
        CSignalProbe::WriteSignalReports();
    }
    const std::vector<Report> reports = Reports(capture.Stop());

    ASSERT_EQ(reports.size(), static_cast<size_t>(kRounds * kThreads * kPerThread)) << "reports lost or written twice";
    size_t sigints = 0;
    for (const Report& r : reports)
    {
        EXPECT_EQ(r.pid, static_cast<int>(getpid()));
        sigints += r.sigNo == SIGINT ? 1 : 0;
    }
    // Threads 0 and 2 send SIGINT, so half of the 960 reports, 480, must carry it. Order is not
    // checked, since the threads interleave freely.
    EXPECT_EQ(sigints, static_cast<size_t>(kRounds * kThreads / 2 * kPerThread)) << "a report's payload was mixed up";
}

// Runs in a child so that a hang ends only that process. The signals hit a thread that is busy
// logging; a handler that itself waited for the logger would block on what its own thread holds.
TEST_F(SignalProcessTest, SignalInsideTheLoggerDoesNotDeadlock)
{
    const int status = vorn_test::RunInChild(
        []
        {
            vorn_test::StdoutCapture capture;
            if (CSignalProbe::InitSignal() != 0)
            {
                return 2;
            }
            std::atomic<bool> done{false};
            std::thread logger(
                [&done]
                {
                    for (int i = 0; i < 5000; ++i)
                    {
                        Vorn_Lx8::CCommonLog::GetInstance().WriteLog(Vorn_Lx8::LOG_INFO, "[%s] line %d", "logger", i);
                    }
                    done.store(true);
                });
            int sent = 0;
            for (; sent < 3000 && !done.load(); ++sent)
            {
                // Aimed at the logging thread, because a signal sent to the process could be
                // handled by this one instead. The handle stays valid even if that thread has
                // finished, as it is joined only later.
                pthread_kill(logger.native_handle(), sent % 2 == 0 ? SIGINT : SIGTERM);
                usleep(100);
            }
            logger.join();
            CSignalProbe::WriteSignalReports();
            const std::vector<Report> reports = Reports(capture.Stop());
            // Up to 3000 signals are sent but the reports are written once, at the end, so at
            // least one and no more than 64 can appear.
            return sent > 0 && !reports.empty() && reports.size() <= kDocumentedRoom ? 0 : 3;
        });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child " << DescribeStatus(status) << " (SIGALRM means it hung in the logger)";
}

TEST_F(SignalProcessTest, PendingReportsAreWrittenAtExit)
{
    const std::string outPath = m_dir.File("child.out");
    const int status = vorn_test::RunInChild(
        [&outPath]
        {
            // Standard output goes straight to a file because the reports are expected while the
            // process exits, when no code in this lambda is left to stop a capture.
            const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
            {
                return 2;
            }
            if (CSignalProbe::InitSignal() != 0)
            {
                return 3;
            }
            raise(SIGINT);
            raise(SIGTERM);
            std::exit(0);  // runs the exit handlers, unlike the _exit of a returning child
        });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
    const std::vector<Report> reports = Reports(vorn_test::ReadFile(outPath));
    ASSERT_EQ(reports.size(), 2u) << "the queued reports were not written at exit";
    EXPECT_EQ(reports[0].sigNo, SIGINT);
    EXPECT_EQ(reports[1].sigNo, SIGTERM);
    // The file is read by the parent, whose own pid here would mean the report was not made in the
    // child.
    EXPECT_NE(reports[0].pid, static_cast<int>(getpid())) << "the report should carry the child's pid";
}

}  // namespace

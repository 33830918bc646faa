// The library end to end, through its public API only: datagrams from a loopback sender, the
// start-up sequence and its failures as the log shows them, CPU pinning and stopping by signal.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RecordView.h"
#include "TestSupport.h"
#include "VornNetShfeMdApi.h"

namespace
{

using vorn_test::Bytes;
using vorn_test::CRecordingSpi;
using vorn_test::ExpectedBuffer;
using vorn_test::ExpectedRecord;
using vorn_test::kDatagramSize;
using vorn_test::kHeaderSize;
using vorn_test::kRecordSize;
using vorn_test::Pattern;

// --- log lines --------------------------------------------------------------------------------

enum class ELevel
{
    Error,
    Warning,
    Info,
    Debug,
};

// Makes a literal message usable inside a pattern: "cpucore[-1]" becomes "cpucore\[-1\]".
// Unescaped, the brackets would be a character class and the pattern would match other text than
// the message.
std::string EscapeRegex(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // In the replacement, $& stands for the matched character, so each special character comes
    // back with a backslash in front of it.
    return std::regex_replace(text, special, R"(\$&)");
}

// The colour sequence and level letter that open a log line, as a regex. These are ordinary string
// literals, so \x1b is the escape byte itself while the doubled backslash leaves one for the
// regex. It also serves alone, to count the lines of one level.
std::string LevelPrefix(ELevel level)
{
    switch (level)
    {
        case ELevel::Error:
            return "\x1b\\[31;1m \\[E\\]";
        case ELevel::Warning:
            return "\x1b\\[33;1m \\[W\\]";
        case ELevel::Info:
            return "\x1b\\[32;1m \\[I\\]";
        case ELevel::Debug:
            return "\x1b\\[37;1m \\[D\\]";
    }
    // Reached only by a value that is none of the enumerators; the switch returns for all four.
    return "";
}

// A whole line as the logger writes it, for a message of the receiver ("[file:line] [function]").
std::string ReceiverLine(ELevel level, const std::string& function, const std::string& text)
{
    // Anchored at both ends, so extra text before or after the message fails the match, and the
    // blank after the colour reset belongs to the line. Date, time, bracketed number and source
    // line match by digits alone, so moving code in the receiver breaks no test. function goes in
    // unescaped and must hold no regex characters; text is escaped and may.
    return "^" + LevelPrefix(level) + R"( \[[0-9]{8}\]\[[0-9]{2}:[0-9]{2}:[0-9]{2}\]\[[0-9]+\] )" +
           R"(\[src/NetShfeMdReceiver\.cpp:[0-9]+\] \[)" + function + R"(\] )" + EscapeRegex(text) + "\x1b\\[0m $";
}

// The same for the socket's and the signal handling's messages ("[function] [line]").
std::string ComponentLine(ELevel level, const std::string& function, const std::string& text)
{
    // Differs from ReceiverLine in naming no source file: the function comes first and its line
    // number stands in brackets of its own.
    return "^" + LevelPrefix(level) + R"( \[[0-9]{8}\]\[[0-9]{2}:[0-9]{2}:[0-9]{2}\]\[[0-9]+\] )" + R"(\[)" + function +
           R"(\] \[[0-9]+\] )" + EscapeRegex(text) + "\x1b\\[0m $";
}

std::string VersionLine()
{
    // The build date and time vary, so they are matched by shape. The day is a blank or a digit
    // from 1 to 3 followed by a digit, because a one-digit day is padded with a blank.
    return "^" + LevelPrefix(ELevel::Info) + R"( \[[0-9]{8}\]\[[0-9]{2}:[0-9]{2}:[0-9]{2}\]\[[0-9]+\] )" +
           R"(\[src/NetShfeMdReceiver\.cpp:[0-9]+\] \[Init\] )" +
           R"(VORN_LX8_VERSION\[[A-Z][a-z]{2} [ 123][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} V1\.1\.1\.1\])" +
           "\x1b\\[0m $";
}

// Splits at each newline and drops the newline. "a\nb\n" gives two lines, not a third empty one,
// and "" gives none, while an empty line in the middle is kept. The tests that compare the number
// of lines exactly depend on this.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size())
    {
        const size_t end = text.find('\n', begin);
        // The last line may lack its newline; it is then taken to the end of the text and the loop
        // stops.
        lines.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos)
        {
            break;
        }
        begin = end + 1;
    }
    return lines;
}

// Index of the first line from `from` on that matches, or -1.
int FindLine(const std::vector<std::string>& lines, const std::string& pattern, int from = 0)
{
    const std::regex re(pattern);
    // A start index at or past the end skips the loop and gives -1, which lets HasConsecutiveLines
    // treat "no such line" and "no match" alike.
    for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i)
    {
        // regex_search accepts a match anywhere in the line, so a caller may pass a fragment such
        // as "recv failed" as well as one of the anchored whole-line patterns.
        if (std::regex_search(lines[i], re))
        {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Counts lines, not matches: a line in which the pattern occurs twice counts once. The tests use
// it to show that a message came exactly as often as expected, which HasConsecutiveLines cannot
// show.
int CountLines(const std::vector<std::string>& lines, const std::string& pattern)
{
    const std::regex re(pattern);
    int count = 0;
    for (const std::string& line : lines)
    {
        count += std::regex_search(line, re) ? 1 : 0;
    }
    return count;
}

// The patterns must match lines next to each other, in this order; describes what it found.
::testing::AssertionResult HasConsecutiveLines(const std::string& output, const std::vector<std::string>& patterns)
{
    const std::vector<std::string> lines = Lines(output);
    // The run starts at the first line that matches the first pattern, and no later start is
    // tried. A list should therefore open with a line whose first occurrence is the one meant. The
    // list must not be empty, because front() is read here.
    int at = FindLine(lines, patterns.front());
    if (at < 0)
    {
        return ::testing::AssertionFailure() << "no line matches " << patterns.front() << "\noutput:\n" << output;
    }
    for (size_t i = 1; i < patterns.size(); ++i)
    {
        ++at;
        // FindLine searches from `at` on, so it returns `at` itself only if that very line
        // matches; a match further down gives a larger index and none gives -1. The bound is
        // tested first so that a run cut off by the end of the output fails here too.
        if (at >= static_cast<int>(lines.size()) || FindLine(lines, patterns[i], at) != at)
        {
            return ::testing::AssertionFailure() << "line " << at << " does not match " << patterns[i] << "\noutput:\n"
                                                 << output;
        }
    }
    return ::testing::AssertionSuccess();
}

// --- the fixture -----------------------------------------------------------------------------

// Joins the test's own group on the loopback interface; extraLines go into the section as well.
std::string LoopbackConfig(const vorn_test::GroupPort& groupPort, const std::string& extraLines = "")
{
    // extraLines comes last and so still belongs to [config]; each line in it has to end with its
    // own newline. Mask 15 lets the debug lines through that many tests look for. local_addr is
    // needed as well: without it the join is refused and the start fails, as
    // RefusedMembershipFailsWithItsChain shows.
    return "[config]\nlog_level=15\nmulticast_addr=" + groupPort.group +
           "\nmulticast_port=" + std::to_string(groupPort.port) + "\nlocal_addr=127.0.0.1\n" + extraLines;
}

// Returns the CPUs in ascending order, so front() is the lowest and back() the highest. The result
// is empty if the affinity could not be read.
std::vector<int> AllowedCpus(pthread_t thread)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (pthread_getaffinity_np(thread, sizeof set, &set) != 0)
    {
        // ADD_FAILURE and not an ASSERT, since the fatal macros return without a value and cannot
        // stand in a function that returns one.
        ADD_FAILURE() << "pthread_getaffinity_np failed";
        return cpus;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    {
        if (CPU_ISSET(cpu, &set))
        {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

class ReceiverTest : public ::testing::Test
{
protected:
    // The body of the destructor runs before the members are destroyed, so the API object goes
    // while the callback object and the working directory still exist.
    ~ReceiverTest() override { CVornNetShfeMdApi::DestroyVornShfeMdApi(m_api); }

    std::string WriteConfig(const std::string& text, const std::string& name = "md.ini")
    {
        const std::string path = m_dir.File(name);
        vorn_test::WriteFile(path, text);
        return path;
    }

    std::string LoopbackConfigFile(const std::string& extraLines = "")
    {
        // Uses the fixture's own group and port, the same pair the tests hand to their
        // LoopbackSender; the two have to agree for a datagram to arrive.
        return WriteConfig(LoopbackConfig(m_groupPort, extraLines));
    }

    // The first result other than 0, polling for at most about five seconds; 0 if none came.
    static int32_t NextNonZero(CVornNetShfeMdApi& api)
    {
        // 50000 rounds with a pause of 100 microseconds make the five seconds. A step that says
        // stop with -1 ends the polling just as a delivery does, so callers compare the result
        // with the exact value they expect.
        for (int i = 0; i < 50000; ++i)
        {
            const int32_t rc = api.VornRecv();
            if (rc != 0)
            {
                return rc;
            }
            usleep(100);
        }
        return 0;
    }

    vorn_test::TempDir m_dir;  // first: the working directory, for the log file, outlives the API object
    // Declared before m_api and used by both the configuration text and the senders, so one test
    // has one address throughout.
    vorn_test::GroupPort m_groupPort = vorn_test::UniqueGroupPort();
    CRecordingSpi m_spi;
    // A reference to an object that the factory made. Going out of scope would not destroy it,
    // which is why the fixture's destructor hands it back explicitly.
    CVornNetShfeMdApi& m_api = CVornNetShfeMdApi::CreateVornShfeMdApi();
};

// --- datagrams -------------------------------------------------------------------------------

struct LengthCase
{
    // Becomes part of the gtest test name, so it must be unique among the rows and hold letters,
    // digits or underscores only.
    const char* name;
    size_t length;
};

// Names the row in test names instead of dumping its bytes.
void PrintTo(const LengthCase& row, std::ostream* os)
{
    *os << row.name;
}

// ReceiverTest is already a ::testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class DatagramLengthTest : public ReceiverTest, public ::testing::WithParamInterface<LengthCase>
{
};

// Each datagram is followed by a full one: it shows that nothing of the first was left behind
// (an empty datagram, the tail of an oversized one) and that an empty one gave no callback.
TEST_P(DatagramLengthTest, RecordIsTheDatagramFromByteEightWithZerosBeyondItsEnd)
{
    // The start has to come before the sending: a multicast datagram reaches only sockets that
    // have joined the group by then.
    ASSERT_EQ(m_api.VornStart(m_spi, LoopbackConfigFile().c_str()), 0);
    vorn_test::LoopbackSender sender(m_groupPort.group, m_groupPort.port);
    const Bytes datagram = Pattern(GetParam().length, 1);
    const Bytes follower = Pattern(kDatagramSize, 2);
    ASSERT_EQ(sender.Send(datagram), static_cast<long>(datagram.size()));
    ASSERT_EQ(sender.Send(follower), static_cast<long>(follower.size()));

    std::vector<Bytes> expectedRecords;
    std::vector<Bytes> expectedBuffers;
    // An empty datagram adds nothing to the expectation, so with length 0 the first step that
    // gives 1 must already be the follower's.
    if (!datagram.empty())
    {
        expectedRecords.push_back(ExpectedRecord(datagram));
        expectedBuffers.push_back(ExpectedBuffer(datagram));
    }
    expectedRecords.push_back(ExpectedRecord(follower));
    expectedBuffers.push_back(ExpectedBuffer(follower));

    // One delivering step per expected record. Comparing the count after each step catches a step
    // that calls back twice or not at all, which a comparison at the end could not pin to a
    // datagram.
    for (size_t i = 0; i < expectedRecords.size(); ++i)
    {
        ASSERT_EQ(NextNonZero(m_api), 1) << "datagram " << i << " was not delivered";
        ASSERT_EQ(m_spi.m_records.size(), i + 1) << "VornRecv returned 1 without exactly one callback";
    }
    // The record covers bytes 8 to 183, which is 176 bytes. With length 100 it holds bytes 8 to
    // 99, 92 of them, and then 84 zeros; with 2000 it is filled completely.
    EXPECT_EQ(m_spi.m_records, expectedRecords) << "records differ from bytes 8..183 of the datagrams";
    EXPECT_EQ(m_spi.m_buffers, expectedBuffers)
        << "the record is not in place in a cleared 1024-byte buffer holding the datagram's first 1024 bytes";
    // With everything delivered, the next step must find the socket empty. The tail of the
    // 2000-byte datagram, 976 bytes past the buffer, must not turn up as a datagram of its own.
    EXPECT_EQ(m_api.VornRecv(), 0) << "nothing more was sent";
}

// Lengths 1 to 8 end within the header or right at its end: they still give a callback, but with a
// record of zeros. 184 is the full size, 2000 exceeds the 1024-byte buffer, and 0 is the one
// length without a callback.
INSTANTIATE_TEST_SUITE_P(Lengths, DatagramLengthTest,
                         ::testing::Values(LengthCase{"Exact184", 184}, LengthCase{"Short100", 100},
                                           LengthCase{"One", 1}, LengthCase{"Two", 2}, LengthCase{"Three", 3},
                                           LengthCase{"Four", 4}, LengthCase{"Five", 5}, LengthCase{"Six", 6},
                                           LengthCase{"Seven", 7}, LengthCase{"HeaderOnly8", 8}, LengthCase{"Empty", 0},
                                           LengthCase{"Oversized2000", 2000}),
                         [](const ::testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

TEST_F(ReceiverTest, DatagramsDifferingOnlyInTheHeaderGiveIdenticalRecords)
{
    ASSERT_EQ(m_api.VornStart(m_spi, LoopbackConfigFile().c_str()), 0);
    vorn_test::LoopbackSender sender(m_groupPort.group, m_groupPort.port);
    Bytes first = Pattern(kDatagramSize, 3);
    Bytes second = first;
    for (size_t i = 0; i < kHeaderSize; ++i)
    {
        // Inverting all the bits makes each header byte differ whatever the pattern holds: 0x0f
        // becomes 0xf0. The cast is there because ~ works on the value promoted to int.
        second[i] = static_cast<unsigned char>(~first[i]);
    }
    ASSERT_EQ(sender.Send(first), static_cast<long>(kDatagramSize));
    ASSERT_EQ(sender.Send(second), static_cast<long>(kDatagramSize));
    ASSERT_EQ(NextNonZero(m_api), 1);
    ASSERT_EQ(NextNonZero(m_api), 1);
    ASSERT_EQ(m_spi.m_records.size(), 2u);
    EXPECT_EQ(m_spi.m_records[0], m_spi.m_records[1]) << "the header leaked into the record";
    EXPECT_EQ(m_spi.m_records[0], ExpectedRecord(first));
}

// A callback that steps its own receiver: the inner steps receive nothing, so the record the outer step
// handed over stays as it was, and the datagram that came meanwhile is the next outer step's.
TEST_F(ReceiverTest, StepFromInsideTheCallbackReceivesNothingAndLeavesTheRecordIntact)
{
    ASSERT_EQ(m_api.VornStart(m_spi, LoopbackConfigFile().c_str()), 0);
    vorn_test::LoopbackSender sender(m_groupPort.group, m_groupPort.port);
    const Bytes first = Pattern(kDatagramSize, 11);
    const Bytes second = Pattern(kDatagramSize, 12);
    int innerDelivered = 0;
    Bytes recordAfterInnerSteps;
    m_spi.m_onRecord = [&]
    {
        // The inner steps run for the first record only. Were an inner step to deliver after all,
        // its nested callback would return here instead of sending and stepping again without end.
        if (m_spi.m_count.load() != 1)
        {
            return;
        }
        // Sent from within the callback, so that a datagram is there for the inner steps to take.
        // Without it their zero results would prove nothing.
        ASSERT_EQ(sender.Send(second), static_cast<long>(kDatagramSize));
        // 200 steps of 100 microseconds make about 20 milliseconds, which gives the datagram time
        // to arrive while the inner steps are still asking.
        for (int i = 0; i < 200; ++i)
        {
            innerDelivered += m_api.VornRecv() != 0 ? 1 : 0;
            usleep(100);
        }
        // The copy is taken through the pointer the callback was given, while the callback still
        // runs and after the inner steps; an overwritten buffer would show in it.
        const auto* record = reinterpret_cast<const unsigned char*>(m_spi.m_current);
        recordAfterInnerSteps.assign(record, record + kRecordSize);
    };
    ASSERT_EQ(sender.Send(first), static_cast<long>(kDatagramSize));
    ASSERT_EQ(NextNonZero(m_api), 1);
    EXPECT_EQ(innerDelivered, 0) << "a step from inside the callback received";
    EXPECT_EQ(recordAfterInnerSteps, ExpectedRecord(first)) << "the record under the callback was overwritten";

    // The hook refers to locals of this test and has done its work, so it is removed before the
    // next delivery.
    m_spi.m_onRecord = nullptr;
    EXPECT_EQ(NextNonZero(m_api), 1) << "the datagram that came during the callback was lost";
    ASSERT_EQ(m_spi.m_records.size(), 2u);
    EXPECT_EQ(m_spi.m_records[1], ExpectedRecord(second));
}

// A caller that dereferenced a null pointer stores no callback: the datagram is dropped with an
// error line and the step says stop, also where recv_batch asks for batch mode. UBSan would stop the
// test at the caller's binding, which is the caller's fault.
__attribute__((no_sanitize("null"))) int32_t StartWithoutCallback(CVornNetShfeMdApi& api, const char* path)
{
    // volatile makes the compiler load the pointer at run time instead of seeing a constant null
    // that it could draw conclusions from.
    CVornNetShfeMdSpi* volatile none = nullptr;
    return api.VornStart(*none, path);
}

TEST_F(ReceiverTest, DatagramWithoutACallbackStoredStopsTheStepWithAnErrorLine)
{
    vorn_test::LoopbackSender sender(m_groupPort.group, m_groupPort.port);
    // Starts the same object twice, first without and then with batch mode; both must behave
    // alike. The capture inside the loop keeps the error lines of the two rounds apart, so the
    // count of one below is per round.
    for (const char* lines : {"", "recv_batch=8\n"})
    {
        vorn_test::StdoutCapture capture;
        ASSERT_EQ(StartWithoutCallback(m_api, LoopbackConfigFile(lines).c_str()), 0);
        ASSERT_EQ(sender.Send(Pattern(kDatagramSize, 15)), static_cast<long>(kDatagramSize));
        // NextNonZero passes the -1 on at once. A 0 here would mean that the datagram never
        // reached the step at all.
        EXPECT_EQ(NextNonZero(m_api), -1) << "a datagram that no callback can take must stop the step, with " << lines;
        const std::string output = capture.Stop();
        EXPECT_EQ(CountLines(Lines(output), ReceiverLine(ELevel::Error, "VornRecv", "refMdSpi is nullptr")), 1)
            << output;
    }
}

// An exception from the callback leaves through VornRecv, and the receiver goes on receiving.
TEST_F(ReceiverTest, CallbackThatThrowsLeavesTheReceiverReceiving)
{
    ASSERT_EQ(m_api.VornStart(m_spi, LoopbackConfigFile().c_str()), 0);
    vorn_test::LoopbackSender sender(m_groupPort.group, m_groupPort.port);
    m_spi.m_onRecord = [] { throw std::runtime_error("from the callback"); };
    ASSERT_EQ(sender.Send(Pattern(100, 13)), 100);
    // The polling helper is inside the EXPECT_THROW because the datagram may need a few steps to
    // arrive; the exception passes through both VornRecv and the helper.
    EXPECT_THROW(static_cast<void>(NextNonZero(m_api)), std::runtime_error);

    m_spi.m_onRecord = nullptr;
    const Bytes next = Pattern(kDatagramSize, 14);
    ASSERT_EQ(sender.Send(next), static_cast<long>(kDatagramSize));
    EXPECT_EQ(NextNonZero(m_api), 1) << "the receiver stopped receiving after the exception";
    // Two records, because the callback object had already stored the first one when the hook
    // threw.
    ASSERT_EQ(m_spi.m_records.size(), 2u);
    // Compares the whole buffer and not just the record, so that bytes beyond the new datagram
    // would show as well.
    EXPECT_EQ(m_spi.m_buffers[1], ExpectedBuffer(next)) << "the thrown-through step left bytes behind";
}

// The receiver's socket, found as the one socket this process has open.
int ReceiverSocketFd()
{
    int found = -1;
    for (const auto& [fd, target] : vorn_test::OpenFdTargets())
    {
        // rfind from position 0 tests whether the text starts with "socket:[", the form in which
        // Linux names a socket under /proc.
        if (target.rfind("socket:[", 0) == 0)
        {
            if (found >= 0)
            {
                return -2;
            }
            found = fd;
        }
    }
    return found;
}

// Puts a descriptor in place of fd, as a bug elsewhere in the program might.
void Replace(int fd, int with)
{
    // Catches a failed open or socket call of the caller. The ASSERT leaves just this helper, so
    // callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test too.
    ASSERT_GE(with, 0);
    ASSERT_EQ(dup2(with, fd), fd);
    // The duplicate under fd stays; closing the original leaves one descriptor for the new file,
    // as there was one for the old.
    close(with);
}

// A socket broken under a started receiver: each step still gives 0, as the contract says, and the log
// gets one line for each new error, none for the same one again.
TEST_F(ReceiverTest, BrokenSocketIsReportedOncePerErrorAndStepsGiveZero)
{
    ASSERT_EQ(m_api.VornStart(m_spi, LoopbackConfigFile().c_str()), 0);
    const int fd = ReceiverSocketFd();
    ASSERT_GE(fd, 0) << "expected the receiver's socket as the one socket of the process";
    vorn_test::StdoutCapture capture;
    // well past the steps between two looks at the error
    const auto nonZeroSteps = [this]
    {
        int nonZero = 0;
        for (int i = 0; i < 20000; ++i)
        {
            nonZero += m_api.VornRecv() != 0 ? 1 : 0;
        }
        return nonZero;
    };
    // The steps on the intact socket come first and must log nothing, so that the three error
    // lines expected later all belong to the broken ones.
    EXPECT_EQ(nonZeroSteps(), 0) << "the healthy, empty socket";
    // recv on /dev/null fails with ENOTSOCK. This state is stepped through twice, and the second
    // pass must add no line.
    ASSERT_NO_FATAL_FAILURE(Replace(fd, open("/dev/null", O_RDONLY)));
    EXPECT_EQ(nonZeroSteps(), 0) << "not a socket";
    EXPECT_EQ(nonZeroSteps(), 0) << "not a socket, again";
    // An unconnected stream socket is a real socket, so recv fails with another error, ENOTCONN,
    // and that has to be reported in its turn.
    ASSERT_NO_FATAL_FAILURE(Replace(fd, socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    EXPECT_EQ(nonZeroSteps(), 0) << "a stream socket that is not connected";
    // The first error returns after a different one and is reported again: a line depends on the
    // error having changed, not on whether it was ever seen before.
    ASSERT_NO_FATAL_FAILURE(Replace(fd, open("/dev/null", O_RDONLY)));
    EXPECT_EQ(nonZeroSteps(), 0) << "not a socket once more";
    const std::string output = capture.Stop();

    EXPECT_TRUE(HasConsecutiveLines(
        output, {ReceiverLine(ELevel::Error, "VornRecv", "recv failed: " + std::string(std::strerror(ENOTSOCK))),
                 ReceiverLine(ELevel::Error, "VornRecv", "recv failed: " + std::string(std::strerror(ENOTCONN))),
                 ReceiverLine(ELevel::Error, "VornRecv", "recv failed: " + std::string(std::strerror(ENOTSOCK)))}));
    // HasConsecutiveLines would accept further error lines after the run, so the total is checked
    // too: three lines from some 80000 failing steps.
    EXPECT_EQ(CountLines(Lines(output), "recv failed"), 3) << output;
}

// --- starting --------------------------------------------------------------------------------

TEST_F(ReceiverTest, StartLogsVersionValuesPinningAndJoinInOrderOnStdoutAndInTheLogFile)
{
    const std::string path = LoopbackConfigFile();
    vorn_test::StdoutCapture capture;
    ASSERT_EQ(m_api.VornStart(m_spi, path.c_str()), 0);
    const std::string output = capture.Stop();

    // The order is the start-up sequence itself: version, the five values as read, pinning, and
    // the join last. With no cpucore in the file the value is -1, and the pinning step then warns
    // and goes on.
    EXPECT_TRUE(HasConsecutiveLines(
        output, {VersionLine(), ReceiverLine(ELevel::Debug, "_ReadConfig", "log_level[15]"),
                 ReceiverLine(ELevel::Debug, "_ReadConfig", "cpucore[-1]"),
                 ReceiverLine(ELevel::Debug, "_ReadConfig", "multicast_addr[" + m_groupPort.group + "]"),
                 ReceiverLine(ELevel::Debug, "_ReadConfig", "multicast_port[" + std::to_string(m_groupPort.port) + "]"),
                 ReceiverLine(ELevel::Debug, "_ReadConfig", "local_addr[127.0.0.1]"),
                 ReceiverLine(ELevel::Warning, "_BindCpu", "could not set CPU[-1] affinity"),
                 ComponentLine(ELevel::Info, "InitUDP", "successful")}));
    // One version line, five values, one pinning warning and one join make 8.
    EXPECT_EQ(Lines(output).size(), 8u) << "a file without the optional keys logs these lines and no other\n" << output;

    // The process opens its log file on its first start, in the working directory of that moment.
    // This test therefore has to make the first start of its process; otherwise the file would lie
    // elsewhere and hold earlier lines.
    const std::vector<std::string> logs = vorn_test::ListDir(m_dir.Path(), "vorn_lx8_");
    ASSERT_EQ(logs.size(), 1u) << "expected the process's one log file in the working directory";
    EXPECT_EQ(vorn_test::ReadFile(m_dir.File(logs.front())), output)
        << "the log file and standard output must receive the same bytes";
}

// The optional keys of the receive path: each one the file holds is logged after the five values as
// the value taken, a value out of range is a warning, and the socket's lines come before the join.
struct OptionalKeysCase
{
    const char* name;
    // Goes to the end of the [config] section, so each key needs its newline.
    std::string lines;
    std::vector<std::string> afterTheValues;  // between local_addr and the pinning
    std::vector<std::string> beforeTheJoin;   // between the pinning and "successful"
};

void PrintTo(const OptionalKeysCase& row, std::ostream* os)
{
    *os << row.name;
}

class OptionalKeysLogTest : public ReceiverTest, public ::testing::WithParamInterface<OptionalKeysCase>
{
};

TEST_P(OptionalKeysLogTest, LogsEachKeyTheFileHoldsAfterTheFiveValues)
{
    // The AllThree row expects the SO_RCVBUFFORCE line, which an unprivileged process would not
    // get. Failing here names the cause instead of leaving a confusing mismatch of log lines.
    ASSERT_EQ(geteuid(), 0u) << "run as root, as CI does: SO_RCVBUFFORCE needs CAP_NET_ADMIN";
    const OptionalKeysCase& row = GetParam();
    const std::string path = LoopbackConfigFile(row.lines);
    vorn_test::StdoutCapture capture;
    ASSERT_EQ(m_api.VornStart(m_spi, path.c_str()), 0) << "an optional key never fails the start";
    const std::string output = capture.Stop();

    // local_addr is the last of the five fixed values, so a run that starts there places the
    // optional lines exactly between the values and the pinning.
    std::vector<std::string> expected = {ReceiverLine(ELevel::Debug, "_ReadConfig", "local_addr[127.0.0.1]")};
    expected.insert(expected.end(), row.afterTheValues.begin(), row.afterTheValues.end());
    expected.push_back(ReceiverLine(ELevel::Warning, "_BindCpu", "could not set CPU[-1] affinity"));
    expected.insert(expected.end(), row.beforeTheJoin.begin(), row.beforeTheJoin.end());
    expected.push_back(ComponentLine(ELevel::Info, "InitUDP", "successful"));
    EXPECT_TRUE(HasConsecutiveLines(output, expected));
    // The 8 lines of a plain start plus what the row adds: AllThree gives 8 + 3 + 1 = 12,
    // BelowTheRanges 8 + 6 + 0 = 14. A line too many fails even if it stands outside the run.
    EXPECT_EQ(Lines(output).size(), 8 + row.afterTheValues.size() + row.beforeTheJoin.size()) << output;
}

std::string ValueLine(const std::string& text)
{
    return ReceiverLine(ELevel::Debug, "_ReadConfig", text);
}

// A warning quotes the text's number and the bound taken instead. In the rows below these follow
// all the value lines, so a clamped value is logged first as taken and explained afterwards.
std::string RangeWarning(const std::string& text)
{
    return ReceiverLine(ELevel::Warning, "_ReadConfig", text);
}

// Off is 0 for rcvbuf and busy_poll_us but 1 for recv_batch, whose range starts at 1. An empty
// value gives that default without a warning, whereas recv_batch=0 is out of range and warns,
// though both end at 1. 64 is the upper bound and passes silently; 65 is cut to it. The socket
// line appears only in the row where rcvbuf is above 0.
INSTANTIATE_TEST_SUITE_P(
    Keys, OptionalKeysLogTest,
    ::testing::Values(
        OptionalKeysCase{
            "AllThree",
            "rcvbuf=1048576\nbusy_poll_us=50\nrecv_batch=8\n",
            {ValueLine("rcvbuf[1048576]"), ValueLine("busy_poll_us[50]"), ValueLine("recv_batch[8]")},
            {ComponentLine(ELevel::Info, "_SetRcvbuf", "SO_RCVBUFFORCE rcvbuf[1048576] granted[1048576]")}},
        OptionalKeysCase{"EmptyValuesAreOff",
                         "rcvbuf=\nbusy_poll_us=\nrecv_batch=\n",
                         {ValueLine("rcvbuf[0]"), ValueLine("busy_poll_us[0]"), ValueLine("recv_batch[1]")},
                         {}},
        OptionalKeysCase{"OneKeyAlone", "recv_batch=64\n", {ValueLine("recv_batch[64]")}, {}},
        OptionalKeysCase{"BelowTheRanges",
                         "rcvbuf=-5\nbusy_poll_us=-1\nrecv_batch=0\n",
                         {ValueLine("rcvbuf[0]"), ValueLine("busy_poll_us[0]"), ValueLine("recv_batch[1]"),
                          RangeWarning("rcvbuf[-5] is out of range [0, 2147483647], taking 0"),
                          RangeWarning("busy_poll_us[-1] is out of range [0, 2147483647], taking 0"),
                          RangeWarning("recv_batch[0] is out of range [1, 64], taking 1")},
                         {}},
        OptionalKeysCase{"AboveTheRanges",
                         "busy_poll_us=99999999999\nrecv_batch=65\n",
                         {ValueLine("busy_poll_us[2147483647]"), ValueLine("recv_batch[64]"),
                          RangeWarning("busy_poll_us[99999999999] is out of range [0, 2147483647], taking 2147483647"),
                          RangeWarning("recv_batch[65] is out of range [1, 64], taking 64")},
                         {}}),
    [](const ::testing::TestParamInfo<OptionalKeysCase>& info) { return info.param.name; });

TEST_F(ReceiverTest, NullConfigPathIsRefusedAndKeepsTheEarlierStart)
{
    // A second, never started object shows the refusal without an earlier start; m_api shows it
    // afterwards on top of a running one.
    CVornNetShfeMdApi& fresh = CVornNetShfeMdApi::CreateVornShfeMdApi();
    CRecordingSpi other;
    vorn_test::StdoutCapture capture;
    EXPECT_EQ(fresh.VornStart(other, nullptr), -1);
    EXPECT_EQ(fresh.VornRecvStart(other, nullptr), -1);
    EXPECT_EQ(fresh.VornRecv(), 0) << "an object that was never started has no socket";
    CVornNetShfeMdApi::DestroyVornShfeMdApi(fresh);

    ASSERT_EQ(m_api.VornStart(m_spi, LoopbackConfigFile().c_str()), 0);
    // Passes a different callback object, so that a start which stored its arguments before
    // checking the path would show in the delivery below.
    EXPECT_EQ(m_api.VornStart(other, nullptr), -1);
    const std::string output = capture.Stop();

    const std::vector<std::string> lines = Lines(output);
    // Three refusals: VornStart and VornRecvStart on the fresh object, then VornStart on the
    // running one. VornRecvStart reports under VornStart's name as well.
    EXPECT_EQ(CountLines(lines, ReceiverLine(ELevel::Error, "VornStart", "lpConfig is nullptr")), 3) << output;
    EXPECT_EQ(CountLines(lines, VersionLine()), 1) << "a refused start must not start anything\n" << output;

    vorn_test::LoopbackSender sender(m_groupPort.group, m_groupPort.port);
    ASSERT_EQ(sender.Send(Pattern(kDatagramSize, 4)), static_cast<long>(kDatagramSize));
    // The socket and the callback of the successful start must both still be in use.
    ASSERT_EQ(NextNonZero(m_api), 1);
    EXPECT_EQ(m_spi.m_count.load(), 1) << "the refused start replaced the callback";
    EXPECT_EQ(other.m_count.load(), 0);
}

TEST_F(ReceiverTest, MissingConfigFileFailsWithItsChainAndOpensNoSocket)
{
    const std::string path = m_dir.File("absent.ini");
    vorn_test::StdoutCapture capture;
    // The same failure has two numbers: VornStart gives -2, and VornRecvStart gives -1.
    EXPECT_EQ(m_api.VornStart(m_spi, path.c_str()), -2);
    const int fds = vorn_test::CountOpenFds();  // the log file is open by now
    EXPECT_EQ(m_api.VornRecvStart(m_spi, path.c_str()), -1);
    // Equal counts on both sides of the second failing start show that no socket was left over;
    // the first one could not show it, because it opens the log file.
    EXPECT_EQ(vorn_test::CountOpenFds(), fds) << "a start that could not read its file opened something";
    const std::string output = capture.Stop();

    EXPECT_TRUE(HasConsecutiveLines(
        output, {VersionLine(), ReceiverLine(ELevel::Error, "_ReadConfig", "ReadConfig " + path + " failed"),
                 ReceiverLine(ELevel::Error, "Init", "_ReadConfig failed"),
                 ReceiverLine(ELevel::Error, "VornStart", "_Init error")}));
    const std::vector<std::string> lines = Lines(output);
    // HasConsecutiveLines looked at the first start alone. The count of two shows that
    // VornRecvStart logs the same failure.
    EXPECT_EQ(CountLines(lines, "_ReadConfig failed"), 2) << output;
    // The level prefix alone matches any debug line, so not even a single default value may have
    // been logged.
    EXPECT_EQ(CountLines(lines, LevelPrefix(ELevel::Debug)), 0) << "no value was read\n" << output;
    EXPECT_EQ(CountLines(lines, R"(\[InitUDP\])"), 0) << output;
    EXPECT_EQ(m_spi.m_count.load(), 0);
}

// The handlers were installed before the file was read, so a signal no longer ends the process.
TEST_F(ReceiverTest, MissingConfigFileStillInstallsTheSignalHandling)
{
    const std::string path = m_dir.File("absent.ini");
    // Runs in a child, because without the handlers SIGTERM would end the whole test program. The
    // exit code tells the parent which step failed.
    const int status = vorn_test::RunInChild(
        [&]
        {
            if (m_api.VornStart(m_spi, path.c_str()) != -2)
            {
                return 3;
            }
            // The default action would kill the child here, and WIFEXITED would then be false in
            // the parent. With the handler in place the call returns.
            raise(SIGTERM);
            // No socket was ever opened, so the -1 can come from the stop flag alone; an object
            // without a socket otherwise gives 0.
            return m_api.VornRecv() == -1 ? 0 : 4;
        });
    ASSERT_TRUE(WIFEXITED(status)) << "SIGTERM ended the process after a failed start";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: VornStart did not give -2; 4: VornRecv did not stop";
}

// The default empty local_addr reaches the kernel as 255.255.255.255, which names no interface.
TEST_F(ReceiverTest, RefusedMembershipFailsWithItsChain)
{
    // Leaves out local_addr on purpose. log_level is left out as well, and its default of 15 is
    // what makes the debug line below appear.
    const std::string path = WriteConfig("[config]\nmulticast_addr=" + m_groupPort.group +
                                         "\nmulticast_port=" + std::to_string(m_groupPort.port) + "\n");
    vorn_test::StdoutCapture capture;
    EXPECT_EQ(m_api.VornStart(m_spi, path.c_str()), -2);
    EXPECT_EQ(m_api.VornRecvStart(m_spi, path.c_str()), -1);
    const std::string output = capture.Stop();

    EXPECT_TRUE(
        HasConsecutiveLines(output, {ReceiverLine(ELevel::Debug, "_ReadConfig", "local_addr[]"),
                                     ReceiverLine(ELevel::Warning, "_BindCpu", "could not set CPU[-1] affinity"),
                                     ComponentLine(ELevel::Error, "InitUDP", "setsockopt IP_ADD_MEMBERSHIP error"),
                                     ReceiverLine(ELevel::Error, "Init", "InitUDP failed"),
                                     ReceiverLine(ELevel::Error, "VornStart", "_Init error")}));
    // One line from each of the two starts, so VornRecvStart fails through the same path as
    // VornStart.
    EXPECT_EQ(CountLines(Lines(output), "_Init error"), 2) << output;
}

TEST_F(ReceiverTest, EmptyFileGivesTheDefaults)
{
    // An empty file can be read, unlike an absent one, so the values are logged as defaults and
    // the failure comes later, at the join.
    const std::string path = WriteConfig("");
    vorn_test::StdoutCapture capture;
    EXPECT_EQ(m_api.VornStart(m_spi, path.c_str()), -2) << "the default empty local_addr cannot join";
    const std::string output = capture.Stop();

    EXPECT_TRUE(HasConsecutiveLines(output, {ReceiverLine(ELevel::Debug, "_ReadConfig", "log_level[15]"),
                                             ReceiverLine(ELevel::Debug, "_ReadConfig", "cpucore[-1]"),
                                             ReceiverLine(ELevel::Debug, "_ReadConfig", "multicast_addr[239.6.7.8]"),
                                             ReceiverLine(ELevel::Debug, "_ReadConfig", "multicast_port[1234]"),
                                             ReceiverLine(ELevel::Debug, "_ReadConfig", "local_addr[]")}));
}

// The values are logged under the mask in force before; the configured one applies from the pinning on.
TEST_F(ReceiverTest, ConfiguredLevelMaskAppliesAfterTheValuesAreLogged)
{
    const std::string path = WriteConfig("[config]\nlog_level=1\nmulticast_addr=" + m_groupPort.group +
                                         "\nmulticast_port=" + std::to_string(m_groupPort.port) + "\n");
    vorn_test::StdoutCapture capture;
    EXPECT_EQ(m_api.VornStart(m_spi, path.c_str()), -2);
    const std::string output = capture.Stop();

    // Mask 1 leaves the error lines. Since local_addr and the InitUDP error must be neighbours, a
    // pinning warning between them would break the run; that is how its absence is tested.
    EXPECT_TRUE(HasConsecutiveLines(
        output, {ReceiverLine(ELevel::Debug, "_ReadConfig", "log_level[1]"),
                 ReceiverLine(ELevel::Debug, "_ReadConfig", "cpucore[-1]"),
                 ReceiverLine(ELevel::Debug, "_ReadConfig", "multicast_addr[" + m_groupPort.group + "]"),
                 ReceiverLine(ELevel::Debug, "_ReadConfig", "multicast_port[" + std::to_string(m_groupPort.port) + "]"),
                 ReceiverLine(ELevel::Debug, "_ReadConfig", "local_addr[]"),
                 ComponentLine(ELevel::Error, "InitUDP", "setsockopt IP_ADD_MEMBERSHIP error"),
                 ReceiverLine(ELevel::Error, "Init", "InitUDP failed"),
                 ReceiverLine(ELevel::Error, "VornStart", "_Init error")}))
        << "the pinning warning must be masked out";
}

TEST_F(ReceiverTest, RepeatedStartsReadTheFileEachTimeAndLeakNoDescriptor)
{
    const std::string path = LoopbackConfigFile();
    // Done before counting, so that the log file and one socket are already part of the baseline.
    ASSERT_EQ(m_api.VornStart(m_spi, path.c_str()), 0);  // opens the log file and the first socket
    constexpr int kStarts = 50;
    vorn_test::StdoutCapture capture;
    // Counted after the capture began, and again before it stops, so that descriptors the capture
    // may hold are in both counts.
    const int fds = vorn_test::CountOpenFds();
    for (int i = 0; i < kStarts; ++i)
    {
        ASSERT_EQ(m_api.VornStart(m_spi, path.c_str()), 0) << "start " << i;
    }
    const int fdsAfter = vorn_test::CountOpenFds();
    const std::string output = capture.Stop();

    // Each start opens a new socket, so an equal count means that the one before it was closed: 50
    // leaked sockets would show as a difference of 50.
    EXPECT_EQ(fdsAfter, fds) << "descriptors leaked over " << kStarts << " starts";
    const std::vector<std::string> lines = Lines(output);
    EXPECT_EQ(CountLines(lines, VersionLine()), kStarts);
    EXPECT_EQ(CountLines(lines, ReceiverLine(ELevel::Debug, "_ReadConfig", "log_level[15]")), kStarts);
    EXPECT_EQ(CountLines(lines, ComponentLine(ELevel::Info, "InitUDP", "successful")), kStarts);

    vorn_test::LoopbackSender sender(m_groupPort.group, m_groupPort.port);
    ASSERT_EQ(sender.Send(Pattern(kDatagramSize, 5)), static_cast<long>(kDatagramSize));
    // Shows that the old socket was not merely closed but replaced by one that is a member of the
    // group.
    EXPECT_EQ(NextNonZero(m_api), 1) << "the socket of the last start is not joined";
    EXPECT_EQ(m_spi.m_count.load(), 1) << "one datagram, one callback";
}

TEST_F(ReceiverTest, CreatingLogsAndOpensNothingAndDestroyingClosesTheSocket)
{
    const std::string path = LoopbackConfigFile();
    ASSERT_EQ(m_api.VornStart(m_spi, path.c_str()), 0);  // the log file is open from here on
    vorn_test::StdoutCapture capture;
    const int fds = vorn_test::CountOpenFds();
    for (int i = 0; i < 20; ++i)
    {
        CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
        // Counted between creation and start, so that a descriptor opened by the factory is not
        // mistaken for the socket of the start.
        EXPECT_EQ(vorn_test::CountOpenFds(), fds) << "construction opened something";
        EXPECT_EQ(api.VornStart(m_spi, path.c_str()), 0);
        EXPECT_EQ(vorn_test::CountOpenFds(), fds + 1) << "a started object holds exactly its socket";
        CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
    }
    EXPECT_EQ(vorn_test::CountOpenFds(), fds) << "destroyed objects left descriptors open";
    const std::string withStarts = capture.Stop();
    // One version line per start and none for creation. The start before the loop came before the
    // capture and is not counted.
    EXPECT_EQ(CountLines(Lines(withStarts), VersionLine()), 20);

    // A capture of its own around creation and destruction, with no start between them that could
    // account for a line.
    vorn_test::StdoutCapture quiet;
    CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
    CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
    EXPECT_EQ(quiet.Stop(), "") << "construction and destruction write no log line";
}

// What descriptors 3 and up of this process lead to: sockets and the library's log file.
std::vector<std::string> SocketsAndLogFiles()
{
    std::vector<std::string> targets;
    for (const auto& [fd, target] : vorn_test::OpenFdTargets())
    {
        // Descriptors 0 to 2 belong to whoever launched the test and may be sockets themselves, so
        // they are left out.
        if (fd >= 3 && (target.rfind("socket:[", 0) == 0 || target.find("/vorn_lx8_") != std::string::npos))
        {
            targets.push_back(target);
        }
    }
    return targets;
}

// A child that the application starts with fork and exec must not keep the feed socket, which would
// hold the port and the membership after the receiver is gone and could read the feed, nor the log.
TEST_F(ReceiverTest, ExecutedChildKeepsNeitherTheSocketNorTheLogFile)
{
    vorn_test::StdoutCapture capture;
    ASSERT_EQ(m_api.VornStart(m_spi, LoopbackConfigFile().c_str()), 0) << capture.Stop();
    // The message of the ASSERT above is evaluated only if it fails, so on success the capture is
    // still running and has to be stopped here, before the child is made.
    capture.Stop();
    // The targets are kept as text. The number inside "socket:[...]" names the same socket in
    // parent and child, whereas a descriptor number could be reused in the child for something
    // else.
    const std::vector<std::string> ours = SocketsAndLogFiles();
    ASSERT_EQ(ours.size(), 2u) << "expected the receiver's socket and the log file open here";

    const std::string listing = m_dir.File("child-fds.txt");
    const int status = vorn_test::RunInChild(
        [&listing]
        {
            const int fd = open(listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Standard output goes to the listing file before the exec, so that ls writes there.
            // 126 and 127 mark a failed redirection and a failed exec.
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
            {
                return 126;
            }
            close(fd);
            // The list of arguments ends with a null pointer, and the cast gives it pointer type
            // in a variadic call. execlp returns only if it failed.
            execlp("ls", "ls", "-l", "/proc/self/fd", static_cast<char*>(nullptr));
            return 127;
        });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ls of the child's descriptors failed: " << status;
    const std::string children = vorn_test::ReadFile(listing);
    // ls has its own directory under /proc open while listing, so that entry must appear. Without
    // this check an empty listing would pass the loop below without having tested anything.
    ASSERT_NE(children.find("/proc/"), std::string::npos) << "no listing: " << children;
    for (const std::string& target : ours)
    {
        EXPECT_EQ(children.find(target), std::string::npos) << "the executed child inherited " << target << ":\n"
                                                            << children;
    }
}

TEST_F(ReceiverTest, PathLongerThan255BytesIsCutAndLookedUpUnderTheCutPath)
{
    const std::string dir = m_dir.Path() + "/";
    ASSERT_LT(dir.size() + 20, 255u) << "TMPDIR is too long for this test: " << dir;
    // Fills the path up to exactly 255 bytes: a directory of 20 bytes gets 235 letters. The full
    // path is 40 bytes longer and is cut back to this one.
    const std::string cutPath = dir + std::string(255 - dir.size(), 'c');
    const std::string fullPath = cutPath + std::string(40, 'x');  // its last part is too long to exist
    // The configuration exists under the cut path alone, so a successful start proves that this
    // was the path opened.
    vorn_test::WriteFile(cutPath, LoopbackConfig(m_groupPort));

    vorn_test::StdoutCapture capture;
    EXPECT_EQ(m_api.VornStart(m_spi, fullPath.c_str()), 0);
    const std::string output = capture.Stop();
    EXPECT_EQ(CountLines(Lines(output), ReceiverLine(ELevel::Debug, "_ReadConfig", "log_level[15]")), 1) << output;
    // the cut path may name another file than meant: said before the reading, after the version line
    // that opens every start (and, on the first, creates the log file)
    const std::vector<std::string> lines = Lines(output);
    const int warning = FindLine(
        lines, ReceiverLine(ELevel::Warning, "VornStart", "lpConfig longer than 255 bytes, cut to " + cutPath));
    // Index 0 is the version line and index 1 the warning, so nothing may come between them.
    EXPECT_EQ(FindLine(lines, VersionLine()), 0) << "the start does not open with the version line:\n" << output;
    EXPECT_EQ(warning, 1) << "no warning right after the version line that the path was cut:\n" << output;
    EXPECT_LT(warning, FindLine(lines, ReceiverLine(ELevel::Debug, "_ReadConfig", "log_level[15]")))
        << "the warning must come before the reading:\n"
        << output;
    EXPECT_EQ(CountLines(lines, "longer than 255 bytes"), 1) << output;
    {
        // A path of exactly 255 bytes is the longest that fits. It also runs on the object that
        // warned before, so a remembered "was cut" would show.
        vorn_test::StdoutCapture again;
        EXPECT_EQ(m_api.VornStart(m_spi, cutPath.c_str()), 0);
        EXPECT_EQ(CountLines(Lines(again.Stop()), "longer than 255 bytes"), 0)
            << "a later start whose path fits still says it was cut";
    }

    // the path was copied: the caller's text need not outlive the call
    CVornNetShfeMdApi& other = CVornNetShfeMdApi::CreateVornShfeMdApi();
    {
        std::string missing = fullPath;
        // Changes the first letter after the directory. The length stays the same, so the path is
        // cut as before, but the cut one now names no file.
        missing[dir.size()] = 'm';
        vorn_test::StdoutCapture failed;
        EXPECT_EQ(other.VornStart(m_spi, missing.c_str()), -2);
        const std::string cutMissing = missing.substr(0, 255);
        EXPECT_EQ(CountLines(Lines(failed.Stop()),
                             ReceiverLine(ELevel::Error, "_ReadConfig", "ReadConfig " + cutMissing + " failed")),
                  1)
            << "the failure must name the cut path";
    }
    CVornNetShfeMdApi::DestroyVornShfeMdApi(other);
}

// --- CPU pinning -----------------------------------------------------------------------------

struct PinCase
{
    const char* name;
    // Empty in the first row, which leaves the key out and has to give the same message as an
    // explicit -1.
    const char* line;
    // -1 has a wording of its own, "could not set"; the other refused values say "failed".
    const char* message;
};

void PrintTo(const PinCase& row, std::ostream* os)
{
    *os << row.name;
}

class RefusedPinningTest : public ReceiverTest, public ::testing::WithParamInterface<PinCase>
{
};

TEST_P(RefusedPinningTest, WarnsStartsAndLeavesTheThreadUnpinned)
{
    // Taken before the start and compared afterwards, since a refused pinning must leave the
    // thread's set of CPUs exactly as it was.
    const std::vector<int> before = AllowedCpus(pthread_self());
    const std::string path = LoopbackConfigFile(GetParam().line);
    vorn_test::StdoutCapture capture;
    EXPECT_EQ(m_api.VornStart(m_spi, path.c_str()), 0) << "a refused pinning must not fail the start";
    const std::string output = capture.Stop();
    EXPECT_EQ(CountLines(Lines(output), ReceiverLine(ELevel::Warning, "_BindCpu", GetParam().message)), 1) << output;
    EXPECT_EQ(AllowedCpus(pthread_self()), before);
}

// 1023 fits the 1024-CPU set but names a CPU this machine lacks.
INSTANTIATE_TEST_SUITE_P(Values, RefusedPinningTest,
                         ::testing::Values(PinCase{"Absent", "", "could not set CPU[-1] affinity"},
                                           PinCase{"MinusOne", "cpucore=-1\n", "could not set CPU[-1] affinity"},
                                           PinCase{"MinusTwo", "cpucore=-2\n", "set CPU[-2] affinity failed."},
                                           PinCase{"Cpu1024", "cpucore=1024\n", "set CPU[1024] affinity failed."},
                                           PinCase{"Cpu1023NotPresent", "cpucore=1023\n",
                                                   "set CPU[1023] affinity failed."}),
                         [](const ::testing::TestParamInfo<PinCase>& info) { return info.param.name; });

// Core 0 is a core like any other, and the thread pinned is the one that starts, which in production
// is often not the main thread: setting the affinity of the process would pin the main thread instead.
struct PinnedCase
{
    const char* name;
    bool coreZero;        // else the last core the process may use
    bool onSecondThread;  // else the test's main thread starts
};

void PrintTo(const PinnedCase& row, std::ostream* os)
{
    *os << row.name;
}

class AllowedPinningTest : public ReceiverTest, public ::testing::WithParamInterface<PinnedCase>
{
};

TEST_P(AllowedPinningTest, PinsTheStartingThreadOnly)
{
    // Read before the pinning, for two uses: it supplies a CPU this process may really use, and it
    // is what the thread that does not start must still have at the end.
    const std::vector<int> before = AllowedCpus(pthread_self());
    ASSERT_FALSE(before.empty());
    if (GetParam().coreZero)
    {
        ASSERT_EQ(before.front(), 0) << "CPU 0 is not among the CPUs this process may use; run the test where it is";
    }
    const int cpu = GetParam().coreZero ? 0 : before.back();
    const std::string path = LoopbackConfigFile("cpucore=" + std::to_string(cpu) + "\n");

    // The thread that starts and the one that must keep its affinity: one of them is the main thread.
    std::atomic<bool> started{false};
    // Holds the second thread until its affinity has been read, because its handle is of use only
    // while the thread lives.
    std::atomic<bool> done{false};
    // A value that VornStart gives nowhere in these tests, so a start that never ran is not taken
    // for a success.
    int32_t rc = -100;
    std::vector<int> starterCpus;
    const auto start = [&]
    {
        rc = m_api.VornStart(m_spi, path.c_str());
        starterCpus = AllowedCpus(pthread_self());
        // Set last: whoever reads true from this atomic also sees rc and starterCpus, which are
        // plain variables.
        started = true;
    };
    vorn_test::StdoutCapture capture;
    // Created before the main thread can pin itself. A new thread inherits the affinity of its
    // creator, so a later creation would give it the pinned set.
    std::thread other(
        [&]
        {
            if (GetParam().onSecondThread)
            {
                start();
            }
            while (!done.load())
            {
                usleep(1000);
            }
        });
    if (!GetParam().onSecondThread)
    {
        start();
    }
    while (!started.load())
    {
        usleep(1000);
    }
    // Read after the start has finished and while both threads still live. The bystander is the
    // main thread if the second one started, and the second one otherwise.
    const std::vector<int> bystanderCpus =
        AllowedCpus(GetParam().onSecondThread ? pthread_self() : other.native_handle());
    // Has to come before the join, since the second thread waits for it.
    done = true;
    other.join();
    const std::string output = capture.Stop();

    EXPECT_EQ(rc, 0) << output;
    EXPECT_EQ(CountLines(Lines(output), ReceiverLine(ELevel::Debug, "_BindCpu",
                                                     "set CPU[" + std::to_string(cpu) + "] affinity successful.")),
              1)
        << output;
    EXPECT_EQ(starterCpus, std::vector<int>{cpu}) << "the starting thread is not pinned to CPU " << cpu;
    EXPECT_EQ(bystanderCpus, before) << "the pinning reached the thread that did not start";
}

INSTANTIATE_TEST_SUITE_P(Cores, AllowedPinningTest,
                         ::testing::Values(PinnedCase{"LastAllowedCoreOnTheMainThread", false, false},
                                           PinnedCase{"LastAllowedCoreOnASecondThread", false, true},
                                           PinnedCase{"CoreZeroOnTheMainThread", true, false},
                                           PinnedCase{"CoreZeroOnASecondThread", true, true}),
                         [](const ::testing::TestParamInfo<PinnedCase>& info) { return info.param.name; });

// --- stopping --------------------------------------------------------------------------------

struct SignalCase
{
    const char* name;
    int signal;
};

void PrintTo(const SignalCase& row, std::ostream* os)
{
    *os << row.name;
}

// The stop flag is process-wide and is never cleared, so a test that raises a signal spoils
// receiving for whatever runs after it in the same process. These tests rely on a process of their
// own.
class StopSignalTest : public ReceiverTest, public ::testing::WithParamInterface<SignalCase>
{
};

TEST_P(StopSignalTest, EndsARunningReceiveLoopWithZeroAndIsReported)
{
    const int signal = GetParam().signal;
    const std::string path = LoopbackConfigFile();
    // VornRecvStart does not return while the loop runs, so sending and signalling need a thread
    // of their own.
    std::thread driver(
        [&]
        {
            // keeps sending until the loop has delivered one, so the signal finds it running
            vorn_test::LoopbackSender sender(m_groupPort.group, m_groupPort.port);
            const Bytes datagram = Pattern(kDatagramSize, 6);
            // Datagrams sent before the join are lost, hence the repetition. 500 rounds of 10
            // milliseconds bound it to about five seconds; the signal is sent even then, so a loop
            // that delivers nothing still ends and the count below reports it.
            for (int i = 0; i < 500 && m_spi.m_count.load() == 0; ++i)
            {
                sender.Send(datagram);
                usleep(10000);
            }
            // Addressed to the process, as a signal from outside would be, and not to a particular
            // thread.
            kill(getpid(), signal);
        });
    vorn_test::StdoutCapture capture;
    const int32_t rc = m_api.VornRecvStart(m_spi, path.c_str());
    const std::string output = capture.Stop();
    driver.join();

    // A stop by signal is a normal end for the loop and gives 0, while the single step reports the
    // same flag as -1.
    EXPECT_EQ(rc, 0);
    EXPECT_GE(m_spi.m_count.load(), 1) << "the loop never delivered a datagram";
    // The handler's message carries the process id in front, and the count of one shows that a
    // single signal is reported once.
    EXPECT_EQ(CountLines(Lines(output),
                         ComponentLine(ELevel::Error, "SignalHandler",
                                       "[" + std::to_string(getpid()) + "]received signal " + std::to_string(signal))),
              1)
        << output;
    EXPECT_EQ(m_api.VornRecv(), -1) << "the flag is never cleared";
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest,
                         ::testing::Values(SignalCase{"Sigint", SIGINT}, SignalCase{"Sigterm", SIGTERM}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

TEST_F(ReceiverTest, SignalDuringTheCallbackLetsThatStepFinish)
{
    ASSERT_EQ(m_api.VornStart(m_spi, LoopbackConfigFile().c_str()), 0);
    int32_t inner = 0;
    m_spi.m_onRecord = [&]
    {
        // raise returns after the handler has run on this thread, so the flag is certainly set
        // when the inner step is made.
        raise(SIGINT);
        inner = m_api.VornRecv();
    };
    vorn_test::LoopbackSender sender(m_groupPort.group, m_groupPort.port);
    ASSERT_EQ(sender.Send(Pattern(kDatagramSize, 7)), static_cast<long>(kDatagramSize));
    // Both datagrams are sent before the first step, so the second one is there to be taken if the
    // flag were ignored.
    ASSERT_EQ(sender.Send(Pattern(kDatagramSize, 8)), static_cast<long>(kDatagramSize));

    vorn_test::StdoutCapture capture;
    // The flag is looked at when a step begins, not after the callback: the outer step had already
    // begun and still reports its delivery with 1.
    EXPECT_EQ(NextNonZero(m_api), 1) << "the step whose callback saw the signal must finish";
    EXPECT_EQ(inner, -1) << "a step from inside the callback must say stop once the flag is set";
    EXPECT_EQ(m_api.VornRecv(), -1);
    // Asked twice, to show that the flag is not used up by the step that reports it.
    EXPECT_EQ(m_api.VornRecv(), -1);
    const std::string output = capture.Stop();
    EXPECT_EQ(m_spi.m_count.load(), 1) << "the second datagram must not be delivered";
    // 2 is the number of SIGINT on Linux, the signal raised in the callback.
    EXPECT_EQ(CountLines(Lines(output), ComponentLine(ELevel::Error, "SignalHandler",
                                                      "[" + std::to_string(getpid()) + "]received signal 2")),
              1)
        << "one signal, one report\n"
        << output;
}

TEST_F(ReceiverTest, ObjectCreatedAfterASignalStopsAtOnce)
{
    ASSERT_EQ(m_api.VornStart(m_spi, LoopbackConfigFile().c_str()), 0);
    raise(SIGINT);
    EXPECT_EQ(m_api.VornRecv(), -1);

    CVornNetShfeMdApi& later = CVornNetShfeMdApi::CreateVornShfeMdApi();
    // An object without a socket otherwise gives 0, so the -1 shows that the flag is tested before
    // the socket.
    EXPECT_EQ(later.VornRecv(), -1) << "never started, but the flag is process-wide";
    CRecordingSpi laterSpi;
    vorn_test::StdoutCapture capture;
    // Uses the file that the start above wrote. The loop ends at its first step, which counts as a
    // normal stop and gives 0.
    EXPECT_EQ(later.VornRecvStart(laterSpi, m_dir.File("md.ini").c_str()), 0);
    const std::string output = capture.Stop();
    CVornNetShfeMdApi::DestroyVornShfeMdApi(later);

    EXPECT_EQ(laterSpi.m_count.load(), 0);
    EXPECT_TRUE(
        HasConsecutiveLines(output, {ReceiverLine(ELevel::Warning, "_BindCpu", "could not set CPU[-1] affinity"),
                                     ComponentLine(ELevel::Info, "InitUDP", "successful")}))
        << "the whole start-up runs before the first step stops";
    // The capture began after the first start, so this one line belongs to the later object.
    EXPECT_EQ(CountLines(Lines(output), VersionLine()), 1);
}

}  // namespace

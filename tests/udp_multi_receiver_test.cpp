// The multicast socket over loopback: set-up steps, their messages and states, the non-blocking
// receive, and the group isolation of several receivers on one port.
#include "public/udp/UdpMultiReceiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace
{

// Exercises CUdpMultiReceiver from the outside: return codes, captured log lines, and socket state
// read through descriptors found in /proc. A typical test snapshots the descriptors, calls InitUDP
// while stdout is captured, matches the log text, then sends datagrams and polls Recv. The order
// matters, because a snapshot taken late or another socket opened too early leaves the receiver's
// descriptor unidentifiable. Cases that need a refused system call or a dropped capability run in
// a child process, which reports by exit code and by files in the fixture's temporary directory,
// since its variables are lost to the parent.
constexpr const char* kLoopback = "127.0.0.1";

// Socket descriptors of this process, read from /proc/self/fd, so the test finds the receiver's
// descriptor without the class exposing it.
std::set<int> OpenSockets()
{
    std::set<int> fds;
    for (const std::string& name : vorn_test::ListDir("/proc/self/fd"))
    {
        // readlink writes no terminator, so the zero-filled array and the one byte held back from
        // its size keep the text a valid C string.
        char target[64] = {};
        const std::string link = "/proc/self/fd/" + name;
        // A socket's link reads like "socket:[12345]". Entries whose link cannot be read, such as
        // a descriptor closed since the listing, are skipped.
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0)
        {
            fds.insert(std::stoi(name));
        }
    }
    return fds;
}

// The one socket that appeared since `before`, or -1.
int NewSocket(const std::set<int>& before)
{
    int found = -1;
    for (int fd : OpenSockets())
    {
        if (before.count(fd) == 0)
        {
            // Two new sockets make the answer ambiguous, so this returns -1 just as for none.
            // Callers must look before they open another socket of their own.
            if (found != -1)
            {
                return -1;
            }
            found = fd;
        }
    }
    return found;
}

// A line of the given level tag that carries "[InitUDP] [<line>] <message>" and nothing after it.
bool HasInitUdpLine(const std::string& output, char tag, const std::string& message)
{
    // Colour escape, level tag, free text, function, a line number without leading zeros, the
    // message, colour reset and one trailing space. The message goes in unescaped, so it must hold
    // no regex metacharacters; texts with brackets go through CountComponentLines instead.
    const std::regex line(std::string("^\x1b\\[[0-9;]+m \\[") + tag + "\\] .*\\[InitUDP\\] \\[[1-9][0-9]*\\] " +
                          message + "\x1b\\[0m $");
    std::istringstream in(output);
    std::string text;
    while (std::getline(in, text))
    {
        if (std::regex_match(text, line))
        {
            return true;
        }
    }
    return false;
}

// Loopback delivery is asynchronous: polls a bounded number of times.
int32_t RecvSoon(CUdpMultiReceiver& rx, char* buffer, int32_t length)
{
    // Up to 2000 tries with a 1 ms sleep after each miss, so a datagram that never comes costs at
    // least two seconds before -1 is returned.
    for (int i = 0; i < 2000; ++i)
    {
        const int32_t n = rx.Recv(buffer, length);
        // Zero counts as success because an empty datagram is a valid one. Every negative result
        // is retried, whatever its errno.
        if (n >= 0)
        {
            return n;
        }
        usleep(1000);
    }
    return -1;
}

// A second group of this process's own, beside the one UniqueGroupPort gives.
std::string SecondGroup(const std::string& group)
{
    return "239.78." + group.substr(std::strlen("239.77."));
}

std::vector<unsigned char> Pattern(size_t size, unsigned char seed)
{
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i)
    {
        // The sum wraps modulo 256: seed 0x31 gives 0x31, 0x38, 0x3F and so on. Neighbouring bytes
        // differ, so a payload shifted by one byte is noticed.
        bytes[i] = static_cast<unsigned char>(seed + i * 7);
    }
    return bytes;
}

class UdpMultiReceiverTest : public ::testing::Test
{
protected:
    // The logger opens its file with the first line; opened here, it does not count as a
    // descriptor of the socket under test.
    UdpMultiReceiverTest() { Vorn_Lx8::CCommonLog::GetInstance().WriteLog(Vorn_Lx8::LOG_INFO, "test start"); }

    // Holds the files through which child processes hand their output to the parent.
    vorn_test::TempDir m_dir;
    vorn_test::GroupPort m_gp = vorn_test::UniqueGroupPort();
};

TEST_F(UdpMultiReceiverTest, JoinsNonBlockingAndLogsSuccess)
{
    vorn_test::StdoutCapture capture;
    // Must be taken before InitUDP, as NewSocket reports only what is absent from this set.
    const std::set<int> before = OpenSockets();
    CUdpMultiReceiver rx;
    ASSERT_EQ(rx.InitUDP(m_gp.group.c_str(), m_gp.port, kLoopback), 0);
    const std::string out = capture.Stop();
    EXPECT_TRUE(HasInitUdpLine(out, 'I', "successful")) << "no success line in:\n" << out;

    const int fd = NewSocket(before);
    ASSERT_NE(fd, -1) << "InitUDP should have opened exactly one socket";
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the socket must be non-blocking";

    char buffer[64];
    // Cleared so that the value checked below can only come from this Recv and not from an earlier
    // call.
    errno = 0;
    EXPECT_EQ(rx.Recv(buffer, sizeof buffer), -1) << "an empty socket must return at once with -1";
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << "errno " << errno;
}

TEST_F(UdpMultiReceiverTest, BindsWildcardAddressWithPortInNetworkOrder)
{
    const std::set<int> before = OpenSockets();
    CUdpMultiReceiver rx;
    // 1234 is 0x04D2, whose two bytes differ, so a port stored in the wrong byte order cannot pass
    // the checks below.
    ASSERT_EQ(rx.InitUDP(m_gp.group.c_str(), 1234, kLoopback), 0);
    const int fd = NewSocket(before);
    ASSERT_NE(fd, -1);

    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    // Reads the port as raw memory, which gives 04 D2 for network order on a host of either
    // endianness.
    const auto* port = reinterpret_cast<const unsigned char*>(&bound.sin_port);
    EXPECT_EQ(bound.sin_family, AF_INET);
    EXPECT_EQ(port[0], 0x04);
    EXPECT_EQ(port[1], 0xD2);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY)) << "bound to the group or interface instead of 0.0.0.0";
}

// One datagram of `sent` bytes, the `length` handed to Recv, and the return value expected from
// it.
struct RecvCase
{
    const char* name;
    size_t sent;
    int32_t length;
    int32_t expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in place
// of its raw bytes.
void PrintTo(const RecvCase& c, std::ostream* os)
{
    *os << c.name;
}

class UdpMultiReceiverRecvTest : public UdpMultiReceiverTest, public ::testing::WithParamInterface<RecvCase>
{
};

TEST_P(UdpMultiReceiverRecvTest, StoresAtMostLengthBytes)
{
    const RecvCase& c = GetParam();
    CUdpMultiReceiver rx;
    ASSERT_EQ(rx.InitUDP(m_gp.group.c_str(), m_gp.port, kLoopback), 0);
    vorn_test::LoopbackSender sender(m_gp.group, m_gp.port);
    const std::vector<unsigned char> sent = Pattern(c.sent, 0x31);
    ASSERT_EQ(sender.Send(sent), static_cast<long>(c.sent));

    // Larger than the longest `length` of 1024, so the byte just past the limit exists in every
    // row and shows an overrun by losing its 0x5a filler.
    std::vector<char> buffer(1100, '\x5a');
    ASSERT_EQ(RecvSoon(rx, buffer.data(), c.length), c.expected);
    EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + c.expected, buffer.begin(),
                           [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }))
        << "payload differs";
    // In the 300-byte row cut to 100, sent byte 100 is 0x31 + 700 modulo 256, which is 0xED. An
    // overrun would therefore replace the filler with a different value.
    EXPECT_EQ(buffer[static_cast<size_t>(c.length)], '\x5a') << "wrote past nLength";
    // A datagram socket drops whatever does not fit the receive buffer, so the remaining 200 bytes
    // of the 300-byte row are gone and the queue is empty.
    EXPECT_EQ(rx.Recv(buffer.data(), c.length), -1) << "the cut-off rest must not come as another datagram";
}

// "Empty" separates a zero-length datagram, which returns 0, from no datagram, which returns -1.
// "FullBuffer" is the boundary where size and length are equal and nothing is cut.
INSTANTIATE_TEST_SUITE_P(Sizes, UdpMultiReceiverRecvTest,
                         ::testing::Values(RecvCase{"OneRecord", 184, 1024, 184}, RecvCase{"Empty", 0, 1024, 0},
                                           RecvCase{"LongerThanLength", 300, 100, 100},
                                           RecvCase{"FullBuffer", 1024, 1024, 1024}),
                         [](const ::testing::TestParamInfo<RecvCase>& info) { return info.param.name; });

// Group and local address as given; "<group>" stands for the test's own group.
struct FailureCase
{
    const char* name;
    const char* group;
    const char* local;
    const char* message;
    // Whether the failed InitUDP leaves a descriptor open until the object is destroyed; false
    // where it gives up before creating a socket.
    bool keepsSocket;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class UdpMultiReceiverFailureTest : public UdpMultiReceiverTest, public ::testing::WithParamInterface<FailureCase>
{
protected:
    // The rows are built before any fixture exists, so they cannot name its group and carry a
    // placeholder instead. Null passes through unchanged for the null-argument rows. The returned
    // group pointer lives only as long as the fixture.
    const char* Arg(const char* text) const
    {
        return text != nullptr && std::strcmp(text, "<group>") == 0 ? m_gp.group.c_str() : text;
    }
};

TEST_P(UdpMultiReceiverFailureTest, LogsAndKeepsSocketUntilDestruction)
{
    const FailureCase& c = GetParam();
    // Counted before the capture and the receiver exist, so the same number serves both as the
    // base for the check after InitUDP and as the target after destruction.
    const int fdsBefore = vorn_test::CountOpenFds();
    const std::set<int> socketsBefore = OpenSockets();
    {
        vorn_test::StdoutCapture capture;
        CUdpMultiReceiver rx;
        EXPECT_EQ(rx.InitUDP(Arg(c.group), m_gp.port, Arg(c.local)), -1);
        // Stopping comes before the descriptor count below, because the base count was taken with
        // no capture running.
        const std::string out = capture.Stop();
        EXPECT_TRUE(HasInitUdpLine(out, 'E', c.message)) << "expected \"" << c.message << "\" in:\n" << out;
        EXPECT_FALSE(HasInitUdpLine(out, 'I', "successful")) << out;

        EXPECT_EQ(vorn_test::CountOpenFds(), fdsBefore + (c.keepsSocket ? 1 : 0)) << "wrong descriptor count";
        if (c.keepsSocket)
        {
            // A kept socket that is still bound shows that the join is attempted after the bind,
            // and that its failure does not undo the earlier steps.
            const int fd = NewSocket(socketsBefore);
            sockaddr_in bound{};
            socklen_t len = sizeof bound;
            ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
            EXPECT_EQ(ntohs(bound.sin_port), m_gp.port) << "the kept socket should still be bound";
        }
        char buffer[16];
        // Nobody sends here, so on a kept socket this also depends on non-blocking mode being set
        // already; a blocking one would hang the test.
        EXPECT_EQ(rx.Recv(buffer, sizeof buffer), -1);
    }
    EXPECT_EQ(vorn_test::CountOpenFds(), fdsBefore) << "destruction must close the kept socket";
}

// 300 is not a valid octet and "" is not an address, yet both rows expect the join's message, so
// bad address text is reported as a failed membership. Null arguments are refused earlier, with
// their own message and no socket.
INSTANTIATE_TEST_SUITE_P(
    Refusals, UdpMultiReceiverFailureTest,
    ::testing::Values(FailureCase{"InvalidGroupText", "239.1.2.300", kLoopback, "setsockopt IP_ADD_MEMBERSHIP error",
                                  true},
                      FailureCase{"EmptyLocalAddress", "<group>", "", "setsockopt IP_ADD_MEMBERSHIP error", true},
                      FailureCase{"NullGroup", nullptr, kLoopback, "param is invalid", false},
                      FailureCase{"NullLocalAddress", "<group>", nullptr, "param is invalid", false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(UdpMultiReceiverTest, BindRefusedWhenPortHeldWithoutReuse)
{
    // Linux lets UDP sockets share a port only if both set SO_REUSEADDR. This one does not, so the
    // receiver's bind fails even though the receiver sets the option.
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(holder, -1);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_gp.port);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Taken after the holder is open, so the holder is part of the base and only the receiver's
    // socket adds to it.
    const int fdsBefore = vorn_test::CountOpenFds();
    {
        vorn_test::StdoutCapture capture;
        CUdpMultiReceiver rx;
        EXPECT_EQ(rx.InitUDP(m_gp.group.c_str(), m_gp.port, kLoopback), -1);
        const std::string out = capture.Stop();
        EXPECT_TRUE(HasInitUdpLine(out, 'E', "bind error")) << out;
        EXPECT_EQ(vorn_test::CountOpenFds(), fdsBefore + 1) << "the unbound socket should stay open";
    }
    EXPECT_EQ(vorn_test::CountOpenFds(), fdsBefore);
    close(holder);
}

// A step the kernel refuses, in a child since the refusal cannot be lifted again.
struct RefusedCallCase
{
    const char* name;
    long syscall;
    // Pairs of argument index and required value that narrow the refusal. For setsockopt, index 1
    // is the level and 2 the option name; for fcntl, index 1 is the command. An empty list names
    // no condition.
    std::vector<std::pair<unsigned, uint32_t>> args;
    const char* message;
    bool keepsSocket;
};

void PrintTo(const RefusedCallCase& c, std::ostream* os)
{
    *os << c.name;
}

class UdpMultiReceiverRefusedCallTest : public UdpMultiReceiverTest,
                                        public ::testing::WithParamInterface<RefusedCallCase>
{
};

TEST_P(UdpMultiReceiverRefusedCallTest, LogsTheStepAndKeepsWhatItHas)
{
    const RefusedCallCase& c = GetParam();
    const std::string outPath = m_dir.File("child.out");
    // The closure runs on the child's copy of memory, so nothing it assigns reaches the parent.
    // Log text travels through the file and the verdict through the exit code.
    const int status = vorn_test::RunInChild(
        [&]
        {
            if (!vorn_test::RefuseSyscall(c.syscall, EMFILE, c.args))
            {
                return 10;
            }
            vorn_test::StdoutCapture capture;
            // Taken with the capture already running, unlike in the tests above. The later counts
            // must therefore also happen before Stop, or the capture's own descriptors would
            // distort them.
            const int fdsBefore = vorn_test::CountOpenFds();
            int32_t rc = 0;
            // Starts at the expected value so that rows which skip Recv pass the check further
            // down.
            int32_t received = -1;
            int fdsDuring = 0;
            {
                CUdpMultiReceiver rx;
                rc = rx.InitUDP(m_gp.group.c_str(), m_gp.port, kLoopback);
                fdsDuring = vorn_test::CountOpenFds();
                if (!c.keepsSocket)
                {
                    // a socket that never became non-blocking would wait here
                    char buffer[16];
                    received = rx.Recv(buffer, sizeof buffer);
                }
            }
            // The inner scope has ended, so the receiver is destroyed and only a socket it failed
            // to close could raise this count.
            const int fdsAfter = vorn_test::CountOpenFds();
            // Written before the checks, so the parent has the log to show even when the child
            // exits with one of the codes 11 to 14.
            vorn_test::WriteFile(outPath, capture.Stop());
            if (rc != -1)
            {
                return 11;
            }
            if (fdsDuring != fdsBefore + (c.keepsSocket ? 1 : 0))
            {
                return 12;
            }
            if (received != -1)
            {
                return 13;
            }
            return fdsAfter == fdsBefore ? 0 : 14;
        });
    // Indexed by exit code minus 10, so code 12 picks the third text. Keep the order in step with
    // the return statements in the child.
    const char* const meaning[] = {"no seccomp filter could be installed", "InitUDP did not return -1",
                                   "wrong descriptor count after the failure", "Recv did not return -1",
                                   "destruction did not close the socket"};
    // A child killed by a signal has no exit code, so WEXITSTATUS would be meaningless without
    // this check.
    ASSERT_TRUE(WIFEXITED(status)) << "the child died, status " << status;
    const int code = WEXITSTATUS(status);
    EXPECT_EQ(code, 0) << (code >= 10 && code <= 14 ? meaning[code - 10] : "unexpected exit code");
    const std::string out = vorn_test::ReadFile(outPath);
    EXPECT_TRUE(HasInitUdpLine(out, 'E', c.message)) << "expected \"" << c.message << "\" in:\n" << out;
}

// Each filter hits one step and leaves the others working: the SO_REUSEADDR row still lets other
// setsockopt calls through. Reading and writing the status flags are refused separately, and both
// must end in the same message.
INSTANTIATE_TEST_SUITE_P(
    Kernel, UdpMultiReceiverRefusedCallTest,
    ::testing::Values(
        RefusedCallCase{"Socket", __NR_socket, {}, "create multicast socket error", false},
        RefusedCallCase{
            "ReuseAddr", __NR_setsockopt, {{1, SOL_SOCKET}, {2, SO_REUSEADDR}}, "setsockopt SO_REUSEADDR error", true},
        RefusedCallCase{"StatusFlagsRead", __NR_fcntl, {{1, F_GETFL}}, "setsockopt NONBLOCK error", true},
        RefusedCallCase{"StatusFlagsWrite", __NR_fcntl, {{1, F_SETFL}}, "setsockopt NONBLOCK error", true}),
    [](const ::testing::TestParamInfo<RefusedCallCase>& info) { return info.param.name; });

// Without a socket, Recv has to report -1 like an empty queue does, and must not open a descriptor
// on its own.
TEST_F(UdpMultiReceiverTest, RecvBeforeInitUdpReturnsMinusOne)
{
    const int fdsBefore = vorn_test::CountOpenFds();
    {
        CUdpMultiReceiver rx;
        char buffer[16];
        EXPECT_EQ(rx.Recv(buffer, sizeof buffer), -1);
    }
    EXPECT_EQ(vorn_test::CountOpenFds(), fdsBefore);
}

TEST_F(UdpMultiReceiverTest, TwoReceiversShareOnePort)
{
    CUdpMultiReceiver first;
    CUdpMultiReceiver second;
    ASSERT_EQ(first.InitUDP(m_gp.group.c_str(), m_gp.port, kLoopback), 0);
    ASSERT_EQ(second.InitUDP(m_gp.group.c_str(), m_gp.port, kLoopback), 0) << "SO_REUSEADDR missing?";

    vorn_test::LoopbackSender sender(m_gp.group, m_gp.port);
    // A single send is enough, since Linux delivers a multicast datagram to every matching socket
    // and not to just one of those sharing the port.
    ASSERT_EQ(sender.Send("tick", 4), 4);
    char buffer[16];
    EXPECT_EQ(RecvSoon(first, buffer, sizeof buffer), 4);
    EXPECT_EQ(RecvSoon(second, buffer, sizeof buffer), 4);
}

TEST_F(UdpMultiReceiverTest, RepeatedInitUdpReplacesSocket)
{
    const int fdsBefore = vorn_test::CountOpenFds();
    CUdpMultiReceiver rx;
    // A failed join keeps its socket, so the next call starts with a descriptor to replace. The
    // third call then replaces a fully joined one. Three calls must leave exactly one descriptor.
    ASSERT_EQ(rx.InitUDP("239.1.2.300", m_gp.port, kLoopback), -1);
    ASSERT_EQ(rx.InitUDP(m_gp.group.c_str(), m_gp.port, kLoopback), 0);
    ASSERT_EQ(rx.InitUDP(m_gp.group.c_str(), m_gp.port, kLoopback), 0);
    EXPECT_EQ(vorn_test::CountOpenFds(), fdsBefore + 1) << "a repeated InitUDP leaked a descriptor";

    vorn_test::LoopbackSender sender(m_gp.group, m_gp.port);
    ASSERT_EQ(sender.Send("tick", 4), 4);
    char buffer[16];
    EXPECT_EQ(RecvSoon(rx, buffer, sizeof buffer), 4) << "the replacement socket does not receive";
}

TEST_F(UdpMultiReceiverTest, RefusedArgumentsKeepJoinedSocket)
{
    CUdpMultiReceiver rx;
    ASSERT_EQ(rx.InitUDP(m_gp.group.c_str(), m_gp.port, kLoopback), 0);
    // Taken after the join, so an unchanged count means that the refused calls neither closed the
    // socket nor added one. The datagram below proves it is still the joined one.
    const int fdsBefore = vorn_test::CountOpenFds();
    EXPECT_EQ(rx.InitUDP(nullptr, m_gp.port, kLoopback), -1);
    EXPECT_EQ(rx.InitUDP(m_gp.group.c_str(), m_gp.port, nullptr), -1);
    EXPECT_EQ(vorn_test::CountOpenFds(), fdsBefore);

    vorn_test::LoopbackSender sender(m_gp.group, m_gp.port);
    ASSERT_EQ(sender.Send("tick", 4), 4);
    char buffer[16];
    EXPECT_EQ(RecvSoon(rx, buffer, sizeof buffer), 4) << "a refused call must leave the joined socket alone";
}

TEST_F(UdpMultiReceiverTest, ReceiversOnTwoGroupsOfOnePortGetOnlyTheirOwn)
{
    // Same port, different group. Both receivers bind to the wildcard address, and by default
    // Linux also hands such a socket datagrams for groups joined by other sockets on the host
    // (IP_MULTICAST_ALL). Joining different groups alone would therefore not keep the feeds apart.
    const std::string otherGroup = SecondGroup(m_gp.group);
    CUdpMultiReceiver rxA;
    CUdpMultiReceiver rxB;
    ASSERT_EQ(rxA.InitUDP(m_gp.group.c_str(), m_gp.port, kLoopback), 0);
    ASSERT_EQ(rxB.InitUDP(otherGroup.c_str(), m_gp.port, kLoopback), 0);

    vorn_test::LoopbackSender toA(m_gp.group, m_gp.port);
    vorn_test::LoopbackSender toB(otherGroup, m_gp.port);
    ASSERT_EQ(toA.Send("A", 1), 1);
    ASSERT_EQ(toB.Send("B", 1), 1);

    char buffer[16] = {};
    ASSERT_EQ(RecvSoon(rxA, buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer[0], 'A') << "receiver A got the other group's datagram";
    ASSERT_EQ(RecvSoon(rxB, buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer[0], 'B') << "receiver B got the other group's datagram";
    // Checked last, after each receiver has taken its own datagram, so that a stray copy has had
    // time to arrive and -1 really means nothing else came.
    EXPECT_EQ(rxA.Recv(buffer, sizeof buffer), -1) << "receiver A also got group B's feed";
    EXPECT_EQ(rxB.Recv(buffer, sizeof buffer), -1) << "receiver B also got group A's feed";
}

// --- the optional socket settings -------------------------------------------------------------

std::string EscapeRegex(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // Puts a backslash before each special character, so "granted[50]" becomes "granted\[50\]".
    // Unescaped, "[50]" would be a character class matching a single 5 or 0.
    return std::regex_replace(text, special, R"(\$&)");
}

// The number of lines of the given level tag that carry "[function] [<line>] text" and nothing after it.
int CountComponentLines(const std::string& output, char tag, const std::string& function, const std::string& text)
{
    // Only the text is escaped; the function name is used as a pattern and must be a plain
    // identifier. Returning a count instead of a flag lets callers detect a message logged twice.
    const std::regex line(std::string("^\x1b\\[[0-9;]+m \\[") + tag + "\\] .*\\[" + function +
                          "\\] \\[[1-9][0-9]*\\] " + EscapeRegex(text) + "\x1b\\[0m $");
    std::istringstream in(output);
    int count = 0;
    for (std::string text_line; std::getline(in, text_line);)
    {
        count += std::regex_match(text_line, line) ? 1 : 0;
    }
    return count;
}

// Returns -1 when the option cannot be read, which includes a descriptor of -1 from NewSocket, so
// a missing socket surfaces as a mismatch in the caller.
int IntOption(int fd, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    return getsockopt(fd, SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
}

// What a socket of this host has when nobody sets anything.
struct DefaultOptions
{
    int rcvbuf;
    int busyPoll;
    int preferBusyPoll;
};

// These defaults depend on the host's settings, so they are measured on an untouched socket
// instead of being written into the rows.
DefaultOptions FreshSocketOptions()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const DefaultOptions options{IntOption(fd, SO_RCVBUF), IntOption(fd, SO_BUSY_POLL),
                                 IntOption(fd, SO_PREFER_BUSY_POLL)};
    close(fd);
    return options;
}

enum class ERcvbuf
{
    None,
    HalfRmemMax,
    TwiceRmemMax,
    PastTheSocketLimit,  // 2^30 bytes: one more than the kernel gives any socket
};

// Linux books twice the number of bytes requested, to cover its own overhead, and reads back that
// doubled figure. This is why no row expects the plain requested size.
enum class EBooked  // SO_RCVBUF as read back: what the kernel booked
{
    Default,
    TwiceAsked,
    TwiceRmemMax,
    TwiceTheSocketLimit,
};

// Lines are texts in which ASKED and RMEM stand for the bytes asked and net.core.rmem_max.
struct ExpectedLine
{
    char tag;
    const char* function;
    std::string text;
};

// One set-up request, the obstacles put in its way, and the log lines and option values that must
// result.
struct SocketOptionCase
{
    const char* name;
    ERcvbuf rcvbuf;
    int32_t busyPollUs;
    bool withoutNetAdmin;
    std::vector<std::pair<unsigned, uint32_t>> refusedOptions;  // (level, name) refused with EPERM
    std::vector<ExpectedLine> lines;                            // besides "successful"
    EBooked booked;
    int busyPoll;        // SO_BUSY_POLL read back, -1 for the host's default
    int preferBusyPoll;  // SO_PREFER_BUSY_POLL read back, -1 for the host's default
};

void PrintTo(const SocketOptionCase& c, std::ostream* os)
{
    *os << c.name;
}

class UdpSocketOptionTest : public UdpMultiReceiverTest, public ::testing::WithParamInterface<SocketOptionCase>
{
};

// Replaces the placeholders with decimal numbers. With 425984 asked and a maximum of 212992,
// "rcvbuf[ASKED] granted[RMEM] only" becomes "rcvbuf[425984] granted[212992] only". The search is
// case-sensitive, so "rmem_max" in a message stays as it is.
std::string Expand(std::string text, long asked, long rmemMax)
{
    for (const auto& [key, value] : {std::make_pair(std::string("ASKED"), asked), {"RMEM", rmemMax}})
    {
        // Restarting from the front is sure to end, because the inserted digits never contain a
        // key.
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key))
        {
            text.replace(at, key.size(), std::to_string(value));
        }
    }
    return text;
}

// Each row in a child: a dropped capability or a refused call cannot be taken back. The child sets
// the socket up, reads its options back and receives a datagram; the parent checks what it wrote.
TEST_P(UdpSocketOptionTest, SetsWhatItCanWarnsOfTheRestAndStillReceives)
{
    const SocketOptionCase& c = GetParam();
    ASSERT_EQ(geteuid(), 0u) << "run as root, as CI does: the rows compare a process with and without CAP_NET_ADMIN";
    const long rmemMax = vorn_test::ReadSysctl("net/core/rmem_max");
    ASSERT_GT(rmemMax, 4096) << "net.core.rmem_max cannot be read";
    // The bound is 536870911. Twice that is 1073741822, which fits int32_t and stays below the
    // kernel's per-socket cap of 1073741823, and even the doubled read-back fits an int.
    ASSERT_LE(rmemMax, INT32_MAX / 4) << "net.core.rmem_max too large for the rows that ask for twice as much";
    const long asked = c.rcvbuf == ERcvbuf::HalfRmemMax          ? rmemMax / 2
                       : c.rcvbuf == ERcvbuf::TwiceRmemMax       ? rmemMax * 2
                       : c.rcvbuf == ERcvbuf::PastTheSocketLimit ? 1L << 30
                                                                 : 0;
    // Measured in the parent, where no capability has been dropped and no call is refused.
    const DefaultOptions defaults = FreshSocketOptions();

    const std::string resultPath = m_dir.File("child.result");
    const std::string outPath = m_dir.File("child.out");
    const int status = vorn_test::RunInChild(
        [&]
        {
            if (c.withoutNetAdmin && !vorn_test::DropCapability(CAP_NET_ADMIN))
            {
                return 10;
            }
            // Adds one refusal per option. All of them must be in place before InitUDP, which
            // makes the calls they target.
            for (const auto& [level, name] : c.refusedOptions)
            {
                if (!vorn_test::RefuseSyscall(__NR_setsockopt, EPERM, {{1, level}, {2, name}}))
                {
                    return 11;
                }
            }
            UdpSocketOptions options;
            options.rcvbuf = static_cast<int32_t>(asked);
            options.busyPollUs = c.busyPollUs;
            vorn_test::StdoutCapture capture;
            const std::set<int> before = OpenSockets();
            CUdpMultiReceiver rx;
            const int32_t rc = rx.InitUDP(m_gp.group.c_str(), m_gp.port, kLoopback, options);
            // Has to run before the sender below opens a socket of its own; with two new sockets
            // NewSocket would return -1 and every option would read back as -1.
            const int fd = NewSocket(before);
            vorn_test::LoopbackSender sender(m_gp.group, m_gp.port);
            char buffer[16];
            const bool received = sender.Send("tick", 4) == 4 && RecvSoon(rx, buffer, sizeof buffer) == 4;
            vorn_test::WriteFile(outPath, capture.Stop());
            // Five numbers separated by spaces, for example "0 425984 50 1 1". The parent extracts
            // them in this same order, so both ends must change together.
            vorn_test::WriteFile(resultPath, std::to_string(rc) + " " + std::to_string(IntOption(fd, SO_RCVBUF)) + " " +
                                                 std::to_string(IntOption(fd, SO_BUSY_POLL)) + " " +
                                                 std::to_string(IntOption(fd, SO_PREFER_BUSY_POLL)) + " " +
                                                 (received ? "1" : "0"));
            return 0;
        });
    ASSERT_TRUE(WIFEXITED(status)) << "the child died, status " << status;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "10: CAP_NET_ADMIN could not be dropped; 11: no seccomp filter";
    std::istringstream result(vorn_test::ReadFile(resultPath));
    // If the result file is empty the extraction leaves these at -9, a value that none of the
    // checks accept.
    int rc = -9, booked = -9, busyPoll = -9, prefer = -9, received = -9;
    result >> rc >> booked >> busyPoll >> prefer >> received;
    const std::string out = vorn_test::ReadFile(outPath);

    EXPECT_EQ(rc, 0) << "an optional setting never fails the set-up\n" << out;
    EXPECT_EQ(received, 1) << "the socket does not receive";
    // With a maximum of 212992, asking for half gives 106496 and books 212992. Asking for twice as
    // much books 851968 when forced, but 425984 when cut to the maximum. The per-socket cap books
    // 2147483646.
    const long expectedBooked = c.booked == EBooked::TwiceAsked            ? 2 * asked
                                : c.booked == EBooked::TwiceRmemMax        ? 2 * rmemMax
                                : c.booked == EBooked::TwiceTheSocketLimit ? 2L * (INT32_MAX / 2)
                                                                           : defaults.rcvbuf;
    EXPECT_EQ(booked, expectedBooked) << "SO_RCVBUF as read back";
    EXPECT_EQ(busyPoll, c.busyPoll < 0 ? defaults.busyPoll : c.busyPoll) << "SO_BUSY_POLL as read back";
    EXPECT_EQ(prefer, c.preferBusyPoll < 0 ? defaults.preferBusyPoll : c.preferBusyPoll)
        << "SO_PREFER_BUSY_POLL as read back";
    for (const ExpectedLine& line : c.lines)
    {
        const std::string text = Expand(line.text, asked, rmemMax);
        EXPECT_EQ(CountComponentLines(out, line.tag, line.function, text), 1)
            << "expected [" << line.tag << "] [" << line.function << "] " << text << " in:\n"
            << out;
    }
    EXPECT_TRUE(HasInitUdpLine(out, 'I', "successful")) << out;
    // Every log line ends in a newline, and the success line adds one to the row's own. A row with
    // two expected lines thus needs exactly three, so any extra message fails here.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(c.lines.size()) + 1)
        << "lines other than the expected ones:\n"
        << out;
}

// The receive buffer rows follow the fallback: the forced option first, then plain SO_RCVBUF,
// which the kernel silently cuts to rmem_max, and a warning when less was granted or both were
// refused. In the busy-poll rows, a refused SO_BUSY_POLL leaves both options at their defaults
// with a single warning, while a refused SO_PREFER_BUSY_POLL keeps the 50 already set.
INSTANTIATE_TEST_SUITE_P(
    Settings, UdpSocketOptionTest,
    ::testing::Values(
        SocketOptionCase{"NothingAskedSetsNothing", ERcvbuf::None, 0, false, {}, {}, EBooked::Default, -1, -1},
        SocketOptionCase{"RcvbufAboveRmemMaxForced",
                         ERcvbuf::TwiceRmemMax,
                         0,
                         false,
                         {},
                         {{'I', "_SetRcvbuf", "SO_RCVBUFFORCE rcvbuf[ASKED] granted[ASKED]"}},
                         EBooked::TwiceAsked,
                         -1,
                         -1},
        // the kernel's own cap, which no sysctl raises: the warning names it, not rmem_max
        SocketOptionCase{
            "RcvbufPastTheSocketLimitForced",
            ERcvbuf::PastTheSocketLimit,
            0,
            false,
            {},
            {{'I', "_SetRcvbuf", "SO_RCVBUFFORCE rcvbuf[ASKED] granted[1073741823]"},
             {'W', "_SetRcvbuf", "rcvbuf[ASKED] granted[1073741823] only, the most the kernel gives one socket"}},
            EBooked::TwiceTheSocketLimit,
            -1,
            -1},
        SocketOptionCase{"RcvbufAboveRmemMaxWithoutNetAdminIsCut",
                         ERcvbuf::TwiceRmemMax,
                         0,
                         true,
                         {},
                         {{'I', "_SetRcvbuf", "SO_RCVBUF rcvbuf[ASKED] granted[RMEM]"},
                          {'W', "_SetRcvbuf", "rcvbuf[ASKED] granted[RMEM] only, net.core.rmem_max[RMEM]"}},
                         EBooked::TwiceRmemMax,
                         -1,
                         -1},
        SocketOptionCase{"RcvbufWithinRmemMaxWithoutNetAdmin",
                         ERcvbuf::HalfRmemMax,
                         0,
                         true,
                         {},
                         {{'I', "_SetRcvbuf", "SO_RCVBUF rcvbuf[ASKED] granted[ASKED]"}},
                         EBooked::TwiceAsked,
                         -1,
                         -1},
        SocketOptionCase{"RcvbufRefused",
                         ERcvbuf::HalfRmemMax,
                         0,
                         false,
                         {{SOL_SOCKET, SO_RCVBUFFORCE}, {SOL_SOCKET, SO_RCVBUF}},
                         {{'W', "_SetRcvbuf", "setsockopt SO_RCVBUF[ASKED] refused: Operation not permitted"}},
                         EBooked::Default,
                         -1,
                         -1},
        SocketOptionCase{"BusyPoll", ERcvbuf::None, 50, false, {}, {}, EBooked::Default, 50, 1},
        SocketOptionCase{"BusyPollRefused",
                         ERcvbuf::None,
                         50,
                         false,
                         {{SOL_SOCKET, SO_BUSY_POLL}},
                         {{'W', "_SetBusyPoll", "setsockopt SO_BUSY_POLL[50] refused: Operation not permitted"}},
                         EBooked::Default,
                         -1,
                         -1},
        SocketOptionCase{"PreferBusyPollRefused",
                         ERcvbuf::None,
                         50,
                         false,
                         {{SOL_SOCKET, SO_PREFER_BUSY_POLL}},
                         {{'W', "_SetBusyPoll", "setsockopt SO_PREFER_BUSY_POLL[1] refused: Operation not permitted"}},
                         EBooked::Default,
                         50,
                         -1}),
    [](const ::testing::TestParamInfo<SocketOptionCase>& info) { return info.param.name; });

// Without CAP_NET_ADMIN the kernel refuses SO_PREFER_BUSY_POLL (and, on older kernels, SO_BUSY_POLL above
// net.core.busy_read): one warning, and the socket works.
TEST_F(UdpMultiReceiverTest, BusyPollWithoutNetAdminIsAWarning)
{
    const std::string outPath = m_dir.File("child.out");
    const int status = vorn_test::RunInChild(
        [&]
        {
            // Comes before InitUDP so that its option calls are made without the capability. It is
            // done in the child because the parent needs the capability for its other tests.
            if (!vorn_test::DropCapability(CAP_NET_ADMIN))
            {
                return 10;
            }
            UdpSocketOptions options;
            options.busyPollUs = 50;
            vorn_test::StdoutCapture capture;
            CUdpMultiReceiver rx;
            const int32_t rc = rx.InitUDP(m_gp.group.c_str(), m_gp.port, kLoopback, options);
            vorn_test::LoopbackSender sender(m_gp.group, m_gp.port);
            char buffer[16];
            const bool received = sender.Send("tick", 4) == 4 && RecvSoon(rx, buffer, sizeof buffer) == 4;
            vorn_test::WriteFile(outPath, capture.Stop());
            // InitUDP's failure is reported first, as 11; only after a successful set-up does a
            // missing datagram give 12.
            return rc != 0 ? 11 : received ? 0 : 12;
        });
    ASSERT_TRUE(WIFEXITED(status)) << "the child died, status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: CAP_NET_ADMIN could not be dropped; 11: InitUDP failed; 12: no datagram";
    const std::string out = vorn_test::ReadFile(outPath);
    // Adding the two counts accepts whichever option this kernel refuses, yet still fails if both
    // warnings appear or neither does.
    EXPECT_EQ(CountComponentLines(out, 'W', "_SetBusyPoll",
                                  "setsockopt SO_PREFER_BUSY_POLL[1] refused: Operation not permitted") +
                  CountComponentLines(out, 'W', "_SetBusyPoll",
                                      "setsockopt SO_BUSY_POLL[50] refused: Operation not permitted"),
              1)
        << out;
}

}  // namespace

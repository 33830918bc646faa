// Feed lines through the public API: the source-specific join on the socket, batch and xdp=1 paths
// (on the loopback; over veth through the rings in xdp_multi_receiver_test), a source that is no address; several lines in one
// step, its fairness under a flooded line, arbitration of A/B copies, the refusals, stale lines.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "RecordView.h"
#include "TestSupport.h"
#include "VornNetShfeMdApi.h"
#include "VornNetShfeMdLines.h"
#include "VornNetShfeMdRxInfo.h"

namespace
{

using vorn_test::Bytes;
using vorn_test::CRecordingSpi;
using vorn_test::kDatagramSize;

constexpr int kEach = 5;

class FeedLinesTest : public ::testing::Test
{
protected:
    ~FeedLinesTest() override { CVornNetShfeMdApi::DestroyVornShfeMdApi(m_api); }

    std::string Config(const std::string& extraLines) const
    {
        return "[config]\nlog_level=15\nmulticast_addr=" + m_gp.group +
               "\nmulticast_port=" + std::to_string(m_gp.port) + "\nlocal_addr=127.0.0.1\n" + extraLines;
    }

    int32_t Start(const std::string& extraLines, std::string& output)
    {
        const std::string path = m_dir.File("md.ini");
        vorn_test::WriteFile(path, Config(extraLines));
        vorn_test::StdoutCapture capture;
        const int32_t rc = m_api.VornStart(m_spi, path.c_str());
        output = capture.Stop();
        return rc;
    }

    // Steps until `count` records came, then 50 ms more for any that should not come.
    void Drain(size_t count)
    {
        for (int i = 0; i < 20000 && m_spi.m_records.size() < count; ++i)
        {
            if (m_api.VornRecv() == 0)
            {
                usleep(100);
            }
        }
        for (int i = 0; i < 500; ++i)
        {
            if (m_api.VornRecv() == 0)
            {
                usleep(100);
            }
        }
    }

    vorn_test::TempDir m_dir;
    vorn_test::GroupPort m_gp = vorn_test::UniqueGroupPort();
    CRecordingSpi m_spi;
    CVornNetShfeMdApi& m_api = CVornNetShfeMdApi::CreateVornShfeMdApi();
};

struct PathCase
{
    const char* name;
    std::string keys;     // what selects the path
    std::string warning;  // a line the start must log, or empty
};

void PrintTo(const PathCase& row, std::ostream* os)
{
    *os << row.name;
}

class SourceJoinTest : public FeedLinesTest, public ::testing::WithParamInterface<PathCase>
{
};

// Two senders of the same group and port, from 127.0.0.1 and 127.0.0.2: joined for 127.0.0.2 the
// callback sees its datagrams alone; joined for any source, both (so that the senders are known to work).
TEST_P(SourceJoinTest, DeliversTheChosenSourceAlone)
{
    for (const bool bySource : {true, false})
    {
        SCOPED_TRACE(bySource ? "source_addr=127.0.0.2" : "any source");
        std::string output;
        ASSERT_EQ(Start(GetParam().keys + (bySource ? "source_addr=127.0.0.2\n" : ""), output), 0) << output;
        if (bySource)
        {
            EXPECT_NE(output.find("source_addr[127.0.0.2]"), std::string::npos) << output;
        }
        if (bySource && !GetParam().warning.empty())
        {
            EXPECT_NE(output.find(GetParam().warning), std::string::npos) << output;
        }
        m_spi.m_records.clear();
        vorn_test::LoopbackSender foreign(m_gp.group, m_gp.port, "127.0.0.1");
        vorn_test::LoopbackSender chosen(m_gp.group, m_gp.port, "127.0.0.2");
        std::vector<Bytes> expected;
        for (int i = 0; i < kEach; ++i)
        {
            const Bytes mine = vorn_test::Pattern(kDatagramSize, 100 + static_cast<unsigned>(i));
            const Bytes theirs = vorn_test::Pattern(kDatagramSize, 200 + static_cast<unsigned>(i));
            ASSERT_EQ(foreign.Send(theirs), static_cast<long>(theirs.size()));
            ASSERT_EQ(chosen.Send(mine), static_cast<long>(mine.size()));
            if (!bySource)
            {
                expected.push_back(vorn_test::ExpectedRecord(theirs));
            }
            expected.push_back(vorn_test::ExpectedRecord(mine));
        }
        Drain(expected.size());
        EXPECT_EQ(m_spi.m_records, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, SourceJoinTest,
                         ::testing::Values(PathCase{"Socket", "", ""}, PathCase{"Batch", "recv_batch=8\n", ""},
                                           PathCase{"Xdp", "xdp=1\n", ""}),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

class BadSourceTest : public FeedLinesTest, public ::testing::WithParamInterface<const char*>
{
};

// Joined for any source instead, the receiver would take what the file meant to keep out: the start fails.
TEST_P(BadSourceTest, FailsTheStartNamingTheSource)
{
    std::string output;
    const std::string source = GetParam();
    EXPECT_EQ(Start("source_addr=" + source + "\n", output), -2);
    EXPECT_NE(output.find("source_addr[" + source + "] is not a unicast IPv4 address"), std::string::npos) << output;
    EXPECT_NE(output.find("InitUDP failed"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Sources, BadSourceTest,
                         ::testing::Values("127.0.0.300", "source.example", "127.0.0.2/32", "0.0.0.0",
                                           "255.255.255.255", "239.1.2.3"));

TEST_F(FeedLinesTest, AnEmptySourceIsAnySource)
{
    std::string output;
    ASSERT_EQ(Start("source_addr=\n", output), 0) << output;
    EXPECT_NE(output.find("source_addr[]"), std::string::npos) << output;
    vorn_test::LoopbackSender sender(m_gp.group, m_gp.port, "127.0.0.3");
    const Bytes datagram = vorn_test::Pattern(kDatagramSize, 7);
    ASSERT_EQ(sender.Send(datagram), static_cast<long>(datagram.size()));
    Drain(1);
    EXPECT_EQ(m_spi.m_records, std::vector<Bytes>{vorn_test::ExpectedRecord(datagram)});
}

// --- several lines ------------------------------------------------------------------------------

// A second group of this process's own, beside the one UniqueGroupPort gives.
std::string SecondGroup(const std::string& group)
{
    return "239.78." + group.substr(std::strlen("239.77."));
}

// A datagram numbered `number` in its first four bytes (little-endian), its record a pattern of the
// number and the line, so that the callback's record tells where it came from.
Bytes Numbered(uint32_t number, unsigned line)
{
    Bytes bytes = vorn_test::Pattern(kDatagramSize, number * 4 + line);
    for (unsigned i = 0; i < 4; ++i)
    {
        bytes[i] = static_cast<unsigned char>(number >> (8 * i));
    }
    return bytes;
}

size_t CountIn(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    {
        ++count;
    }
    return count;
}

class LinesTest : public FeedLinesTest
{
protected:
    // Line b on [config]'s port shares its socket; on another port (`bPort`) it has its own, and the
    // step's turn goes over the two sockets.
    std::string TwoLines(const std::string& extraLines) const { return TwoLines(extraLines, m_gp.port); }
    std::string TwoLines(const std::string& extraLines, uint16_t bPort) const
    {
        return "lines=b\n" + extraLines + "[b]\nmulticast_addr=" + SecondGroup(m_gp.group) +
               "\nmulticast_port=" + std::to_string(bPort) + "\n";
    }
    uint16_t OtherPort() const { return static_cast<uint16_t>(m_gp.port + 1); }

    void Send(vorn_test::LoopbackSender& sender, const Bytes& datagram)
    {
        ASSERT_EQ(sender.Send(datagram), static_cast<long>(datagram.size()));
    }
};

// The lines' sockets read one datagram a call, or with recv_batch up to N a call and handed out one a
// turn: the order, the fairness and each datagram's line are the same.
class LinesReadTest : public LinesTest, public ::testing::WithParamInterface<PathCase>
{
};

TEST_F(LinesTest, MergeDeliversEveryLineAndLogsEachLineJoined)
{
    std::string output;
    ASSERT_EQ(Start(TwoLines(""), output), 0) << output;
    EXPECT_NE(output.find("line 1 [config] joined " + m_gp.group + ":" + std::to_string(m_gp.port) +
                          " on 127.0.0.1 from any source"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("line 2 [b] joined " + SecondGroup(m_gp.group) + ":" + std::to_string(m_gp.port) +
                          " on 127.0.0.1 from any source"),
              std::string::npos)
        << output;
    vorn_test::LoopbackSender a(m_gp.group, m_gp.port);
    vorn_test::LoopbackSender b(SecondGroup(m_gp.group), m_gp.port);
    Send(a, Numbered(1, 0));
    Send(b, Numbered(1, 1));
    Send(b, Numbered(2, 1));
    Drain(3);
    ASSERT_EQ(m_spi.m_records.size(), 3U) << "every datagram of every line, copies included";
    std::vector<Bytes> expected = {vorn_test::ExpectedRecord(Numbered(1, 0)), vorn_test::ExpectedRecord(Numbered(1, 1)),
                                   vorn_test::ExpectedRecord(Numbered(2, 1))};
    EXPECT_EQ(m_spi.m_records, expected) << "in turn: a, then b, then b again";
}

// Line 1 holds 100 queued datagrams, line 2 five: the step takes the lines in turn, so line 2's come
// second, fourth, ... and none waits behind the flood.
TEST_P(LinesReadTest, AFloodedLineStarvesNoOther)
{
    std::string output;
    ASSERT_EQ(Start(GetParam().keys + TwoLines("rcvbuf=4194304\n", OtherPort()), output), 0) << output;
    vorn_test::LoopbackSender a(m_gp.group, m_gp.port);
    vorn_test::LoopbackSender b(SecondGroup(m_gp.group), OtherPort());
    for (uint32_t i = 0; i < 100; ++i)
    {
        Send(a, Numbered(i, 0));
    }
    for (uint32_t i = 0; i < 5; ++i)
    {
        Send(b, Numbered(i, 1));
    }
    Drain(105);
    ASSERT_EQ(m_spi.m_records.size(), 105U);
    for (uint32_t i = 0; i < 5; ++i)
    {
        EXPECT_EQ(m_spi.m_records[2 * i], vorn_test::ExpectedRecord(Numbered(i, 0))) << "delivery " << 2 * i;
        EXPECT_EQ(m_spi.m_records[2 * i + 1], vorn_test::ExpectedRecord(Numbered(i, 1))) << "delivery " << 2 * i + 1;
    }
    EXPECT_EQ(m_spi.m_records.back(), vorn_test::ExpectedRecord(Numbered(99, 0)));
}

// A lost 3 and 6, B lost 4 and 6: each number once, from the line that brought it first; 6, lost on
// both, is the one gap.
TEST_P(LinesReadTest, ArbitrateDeliversEachNumberOnceAndTellsTheGapOnBoth)
{
    std::string output;
    ASSERT_EQ(
        Start(GetParam().keys +
                  TwoLines("lines_mode=arbitrate\nseq_offset=0\nseq_size=4\nseq_order=little\ngap_timeout_us=20000\n",
                           OtherPort()),
              output),
        0)
        << output;
    std::vector<int32_t> lines;
    m_spi.m_onRecord = [&] { lines.push_back(VornCurrentRxInfo().line); };
    vorn_test::LoopbackSender a(m_gp.group, m_gp.port);
    vorn_test::LoopbackSender b(SecondGroup(m_gp.group), OtherPort());
    for (const uint32_t n : {1U, 2U, 4U, 5U, 7U})
    {
        Send(a, Numbered(n, 0));
    }
    for (const uint32_t n : {1U, 2U, 3U, 5U, 7U})
    {
        Send(b, Numbered(n, 1));
    }
    vorn_test::StdoutCapture capture;
    Drain(6);
    kill(getpid(), SIGTERM);
    EXPECT_EQ(m_api.VornRecv(), -1);
    const std::string log = capture.Stop();
    // in turn: a1 b1(copy) a2 b2(copy) a4 b3(late) a5 b5(copy) a7 b7(copy)
    const std::vector<Bytes> expected = {
        vorn_test::ExpectedRecord(Numbered(1, 0)), vorn_test::ExpectedRecord(Numbered(2, 0)),
        vorn_test::ExpectedRecord(Numbered(4, 0)), vorn_test::ExpectedRecord(Numbered(3, 1)),
        vorn_test::ExpectedRecord(Numbered(5, 0)), vorn_test::ExpectedRecord(Numbered(7, 0))};
    EXPECT_EQ(m_spi.m_records, expected);
    EXPECT_EQ(lines, (std::vector<int32_t>{1, 1, 1, 2, 1, 1})) << "VornCurrentRxInfo().line is not each record's line";
    EXPECT_EQ(CountIn(log, "gap: 1 numbers from 6 missing on every line"), 1U) << log;
    EXPECT_EQ(CountIn(log, "gap:"), 1U) << "3 and 4 came on the other line\n" << log;
    EXPECT_NE(log.find("line 1 [config]: datagrams[5] won[5] duplicates[0] gaps[2] missing[2] unnumbered[0]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("line 2 [b]: datagrams[5] won[1] duplicates[0] gaps[2] missing[2] unnumbered[0]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("merged: delivered[6] gaps[1] missing[1] late[1] duplicates[4] resets[0] unnumbered[0]"),
              std::string::npos)
        << log;
}

struct RefusalCase
{
    const char* name;
    std::string keys;  // after [config]'s own; <g2> is the second group, <port> the port
    int32_t start;     // VornStart's result
    std::string message;
};

void PrintTo(const RefusalCase& row, std::ostream* os)
{
    *os << row.name;
}

class LinesRefusalTest : public LinesTest, public ::testing::WithParamInterface<RefusalCase>
{
protected:
    std::string Fill(std::string text) const
    {
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"<g2>", SecondGroup(m_gp.group)},
                                       {"<g1>", m_gp.group},
                                       {"<port>", std::to_string(m_gp.port)}})
        {
            for (size_t at = text.find(from); at != std::string::npos; at = text.find(from))
            {
                text.replace(at, from.size(), to);
            }
        }
        return text;
    }
};

TEST_P(LinesRefusalTest, SaysWhatIsWrongAndGivesTheDocumentedResult)
{
    const RefusalCase& row = GetParam();
    std::string output;
    EXPECT_EQ(Start(Fill(row.keys), output), row.start) << output;
    EXPECT_EQ(CountIn(output, Fill(row.message)), 1U) << output;
    if (row.start != 0)
    {
        EXPECT_NE(output.find("lines failed"), std::string::npos) << output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, LinesRefusalTest,
    ::testing::Values(
        RefusalCase{"SectionMissing", "lines=b\n", -2, "lines names [b], which the file does not hold"},
        RefusalCase{"SameGroupAndPort", "lines=b\n[b]\nmulticast_addr=<g1>\nmulticast_port=<port>\n", -2,
                    "[b] and [config] are both <g1>:<port>"},
        RefusalCase{"SectionWithoutItsGroup", "lines=b\n[b]\nlocal_addr=127.0.0.1\n", -2,
                    "[b] needs multicast_addr and multicast_port"},
        RefusalCase{"InterfaceWithoutTheAddress",
                    "lines=b\n[b]\nmulticast_addr=<g2>\nmulticast_port=<port>\nlocal_addr=192.0.2.77\n", -2,
                    "line 2 [b] <g2>:<port> on 192.0.2.77 failed to join"},
        RefusalCase{"BadSourceOnLineTwo",
                    "lines=b\n[b]\nmulticast_addr=<g2>\nmulticast_port=<port>\nsource_addr=239.0.0.1\n", -2,
                    "source_addr[239.0.0.1] is not a unicast IPv4 address"},
        // with xdp=1 each interface has a set-up of its own; one that cannot be had leaves every line
        // on its socket
        RefusalCase{"XdpForALineOnNoListedInterface",
                    "xdp=1\nlines=b\n[b]\nmulticast_addr=<g2>\nmulticast_port=<port>\nlocal_addr=127.0.0.2\n", 0,
                    "find the interface that holds 127.0.0.2 failed: No such device, using the socket"},
        // without the sequence field there is nothing to arbitrate by: one warning, and merge
        RefusalCase{
            "ArbitrateWithoutTheSequenceKeys",
            "lines=b\nlines_mode=arbitrate\ngap_timeout_us=10\n[b]\nmulticast_addr=<g2>\nmulticast_port=<port>\n", 0,
            "sequence keys refused (lines_mode=arbitrate and gap_timeout_us need the sequence field): no "
            "sequence checks, lines_mode merge"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(LinesTest, ArbitrateRefusedDeliversBothCopies)
{
    std::string output;
    ASSERT_EQ(Start(TwoLines("lines_mode=arbitrate\n"), output), 0) << output;
    EXPECT_EQ(CountIn(output, "sequence keys refused"), 1U) << output;
    vorn_test::LoopbackSender a(m_gp.group, m_gp.port);
    vorn_test::LoopbackSender b(SecondGroup(m_gp.group), m_gp.port);
    Send(a, Numbered(1, 0));
    Send(b, Numbered(1, 0));
    Drain(2);
    EXPECT_EQ(m_spi.m_records.size(), 2U) << "merge: both copies";
}

// Line 2 quiet while line 1 delivers: one warning naming it, one line when it delivers again. Then
// both quiet: no warning, since a quiet market is no stale line.
TEST_F(LinesTest, AStaleLineIsToldOnceAndOnceMoreWhenItIsBack)
{
    std::string output;
    ASSERT_EQ(Start(TwoLines("stale_after_ms=30\n"), output), 0) << output;
    vorn_test::LoopbackSender a(m_gp.group, m_gp.port);
    vorn_test::LoopbackSender b(SecondGroup(m_gp.group), m_gp.port);
    vorn_test::StdoutCapture capture;
    for (uint32_t i = 0; i < 30; ++i)  // 90 ms of line 1 alone
    {
        Send(a, Numbered(i, 0));
        for (int step = 0; step < 30; ++step)
        {
            if (m_api.VornRecv() == 0)
            {
                usleep(100);
            }
        }
    }
    Send(b, Numbered(0, 1));
    Drain(31);
    for (int step = 0; step < 1000; ++step)  // 100 ms of nothing on either line
    {
        if (m_api.VornRecv() == 0)
        {
            usleep(100);
        }
    }
    const std::string log = capture.Stop();
    EXPECT_EQ(CountIn(log, "line 2 [b] quiet for "), 1U) << log;
    EXPECT_EQ(CountIn(log, "ms while another line delivers"), 1U) << "line 1 was never stale\n" << log;
    EXPECT_EQ(CountIn(log, "line 2 [b] delivers again"), 1U) << log;
    EXPECT_LT(log.find("quiet for"), log.find("delivers again")) << log;
}

// The sockets of this process, by descriptor.
std::vector<int> Sockets()
{
    std::vector<int> fds;
    for (const auto& [fd, target] : vorn_test::OpenFdTargets())
    {
        if (target.rfind("socket:", 0) == 0)
        {
            fds.push_back(fd);
        }
    }
    return fds;
}

// Line 2's descriptor turned into a file under the receiver: one error naming the line, and line 1
// goes on delivering.
TEST_F(LinesTest, ABrokenLineIsToldOnceAndTheOthersGoOn)
{
    const std::vector<int> before = Sockets();
    std::string output;
    ASSERT_EQ(Start(TwoLines("", OtherPort()), output), 0) << output;
    std::vector<int> opened;
    for (const int fd : Sockets())
    {
        if (std::find(before.begin(), before.end(), fd) == before.end())
        {
            opened.push_back(fd);
        }
    }
    ASSERT_EQ(opened.size(), 2U) << "one socket per line";
    const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_EQ(dup2(file, opened.back()), opened.back()) << "line 2's socket is the later one";
    close(file);
    vorn_test::StdoutCapture capture;
    for (int i = 0; i < 3 * 4096; ++i)
    {
        static_cast<void>(m_api.VornRecv());
    }
    vorn_test::LoopbackSender a(m_gp.group, m_gp.port);
    Send(a, Numbered(1, 0));
    Drain(1);
    const std::string log = capture.Stop();
    EXPECT_EQ(CountIn(log, "recv failed on line 2 [b]: Socket operation on non-socket"), 1U) << log;
    EXPECT_EQ(CountIn(log, "recv failed"), 1U) << log;
    EXPECT_EQ(m_spi.m_records.size(), 1U) << "line 1 still delivers";
}

// A second start replaces every line's socket: no descriptor is left behind.
TEST_F(LinesTest, RepeatedStartsLeakNoSocket)
{
    std::string output;
    ASSERT_EQ(Start(TwoLines("", OtherPort()), output), 0) << output;
    const size_t after = Sockets().size();
    ASSERT_EQ(Start(TwoLines("", OtherPort()), output), 0) << output;
    EXPECT_EQ(Sockets().size(), after);
    ASSERT_EQ(Start("", output), 0) << output;
    EXPECT_EQ(Sockets().size(), after - 1) << "back to one line: line 2's socket closed";
}

// Lines b and c beside line 1: b on line 1's port and interface shares its socket, c on another
// port has its own. Numbers 2 and 3 come on both 1 and b: each datagram of the shared socket is
// counted on the line of its group, in the kernel's order of arrival.
TEST_P(LinesReadTest, LinesOfOnePortShareOneSocketAndEachDatagramKeepsItsLine)
{
    const std::string third = "239.79." + m_gp.group.substr(std::strlen("239.77."));
    const std::vector<int> before = Sockets();
    std::string output;
    ASSERT_EQ(Start(GetParam().keys +
                        "lines=b,c\nlines_mode=arbitrate\nseq_offset=0\nseq_size=4\nseq_order=little\n[b]\n"
                        "multicast_addr=" +
                        SecondGroup(m_gp.group) + "\nmulticast_port=" + std::to_string(m_gp.port) +
                        "\n[c]\nmulticast_addr=" + third + "\nmulticast_port=" + std::to_string(OtherPort()) + "\n",
                    output),
              0)
        << output;
    size_t opened = 0;
    for (const int fd : Sockets())
    {
        opened += std::find(before.begin(), before.end(), fd) == before.end() ? 1 : 0;
    }
    EXPECT_EQ(opened, 2U) << "lines 1 and 2 on one socket, line 3 on its own";
    EXPECT_EQ(CountIn(output, "line 2 [b] shares the socket of line 1 [config]"), 1U) << output;
    EXPECT_EQ(CountIn(output, "shares the socket"), 1U) << output;
    vorn_test::LoopbackSender a(m_gp.group, m_gp.port);
    vorn_test::LoopbackSender b(SecondGroup(m_gp.group), m_gp.port);
    vorn_test::LoopbackSender c(third, OtherPort());
    for (const uint32_t n : {1U, 2U, 3U})
    {
        Send(a, Numbered(n, 0));
    }
    for (const uint32_t n : {2U, 3U, 4U})
    {
        Send(b, Numbered(n, 1));
    }
    vorn_test::StdoutCapture capture;
    Drain(4);
    Send(c, Numbered(5, 2));
    Drain(1);
    kill(getpid(), SIGTERM);
    EXPECT_EQ(m_api.VornRecv(), -1);
    const std::string log = capture.Stop();
    const std::vector<Bytes> expected = {
        vorn_test::ExpectedRecord(Numbered(1, 0)), vorn_test::ExpectedRecord(Numbered(2, 0)),
        vorn_test::ExpectedRecord(Numbered(3, 0)), vorn_test::ExpectedRecord(Numbered(4, 1)),
        vorn_test::ExpectedRecord(Numbered(5, 2))};
    EXPECT_EQ(m_spi.m_records, expected) << "b's copies of 2 and 3 dropped, its 4 delivered";
    EXPECT_NE(log.find("line 1 [config]: datagrams[3] won[3] duplicates[0] gaps[0] missing[0] unnumbered[0]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("line 2 [b]: datagrams[3] won[1] duplicates[0] gaps[0] missing[0] unnumbered[0]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("line 3 [c]: datagrams[1] won[1] duplicates[0] gaps[0] missing[0] unnumbered[0]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("merged: delivered[5] gaps[0] missing[0] late[0] duplicates[2] resets[0] unnumbered[0]"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("no line's group"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Reads, LinesReadTest,
                         ::testing::Values(PathCase{"OneDatagramACall", "", ""},
                                           PathCase{"Batches", "recv_batch=8\n", ""}),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// Ten queued on line 1: the first step takes eight with one call and delivers one; a start then drops
// the seven it holds, in one line. Line 2's socket has a batch of its own.
TEST_F(LinesTest, RecvBatchReadsEachSocketUpToItsSize)
{
    std::string output;
    ASSERT_EQ(Start("recv_batch=8\n" + TwoLines("", OtherPort()), output), 0) << output;
    EXPECT_EQ(CountIn(output, "lines: 2 sockets, each read up to 8 datagrams a call"), 1U) << output;
    EXPECT_EQ(output.find("not used with feed lines"), std::string::npos) << output;
    vorn_test::LoopbackSender a(m_gp.group, m_gp.port);
    for (uint32_t i = 0; i < 10; ++i)
    {
        Send(a, Numbered(i, 0));
    }
    usleep(20000);
    ASSERT_EQ(m_api.VornRecv(), 1);
    EXPECT_EQ(m_spi.m_records, std::vector<Bytes>{vorn_test::ExpectedRecord(Numbered(0, 0))});
    ASSERT_EQ(Start("recv_batch=8\n" + TwoLines("", OtherPort()), output), 0) << output;
    EXPECT_EQ(CountIn(output, "recv_batch: 7 received records not delivered at restart"), 1U) << output;
}

// --- the status callback --------------------------------------------------------------------------

class CStatusRecorder : public CVornNetShfeMdLineSpi
{
public:
    void OnLineGap(uint64_t first, uint64_t count, int32_t line, bool everyLine) override
    {
        events.push_back("gap " + std::to_string(first) + "+" + std::to_string(count) + " line " +
                         std::to_string(line) + (everyLine ? " every line" : ""));
    }
    void OnLineReset(int32_t line, uint64_t from, uint64_t to) override
    {
        events.push_back("reset line " + std::to_string(line) + " " + std::to_string(from) + "->" + std::to_string(to));
    }
    void OnLineStale(int32_t line, const char* section, int64_t quietMs) override
    {
        events.push_back("stale line " + std::to_string(line) + " [" + section + "]" +
                         (quietMs >= 30 ? "" : " too early"));
    }
    void OnLineBack(int32_t line, const char* section) override
    {
        events.push_back("back line " + std::to_string(line) + " [" + section + "]");
    }
    std::vector<std::string> events;
};

class StatusTest : public LinesTest
{
protected:
    void StepFor(int ms)
    {
        for (int i = 0; i < ms * 10; ++i)
        {
            if (m_api.VornRecv() == 0)
            {
                usleep(100);
            }
        }
    }

    void SendAll(vorn_test::LoopbackSender& sender, std::initializer_list<uint32_t> numbers, unsigned line)
    {
        for (const uint32_t n : numbers)
        {
            Send(sender, Numbered(n, line));
        }
    }
};

TEST_F(StatusTest, ToldOfGapsResetsStaleLinesAndLinesBackInOrder)
{
    CStatusRecorder status;
    ASSERT_EQ(VornRegisterLineSpi(m_api, &status), 0);
    std::string output;
    ASSERT_EQ(Start(TwoLines("lines_mode=arbitrate\nseq_offset=0\nseq_size=4\nseq_order=little\n"
                             "gap_timeout_us=20000\nstale_after_ms=30\n"),
                    output),
              0)
        << output;
    vorn_test::LoopbackSender a(m_gp.group, m_gp.port);
    vorn_test::LoopbackSender b(SecondGroup(m_gp.group), m_gp.port);
    // A lost 10003, both lost 10005
    SendAll(a, {10001, 10002, 10004, 10006}, 0);
    SendAll(b, {10001, 10002, 10003, 10004, 10006}, 1);
    StepFor(60);
    // far back on both: a reset of line 1 and of every line, then of line 2
    Send(a, Numbered(1, 0));
    Send(b, Numbered(1, 1));
    StepFor(5);
    // line 1 alone for 60 ms, then line 2 again
    for (uint32_t n = 2; n < 14; ++n)
    {
        Send(a, Numbered(n, 0));
        StepFor(5);
    }
    Send(b, Numbered(14, 1));
    StepFor(5);
    // each line's gaps in order; a number lost everywhere may be told merged before the last line's own
    ASSERT_EQ(status.events.size(), 9U) << ::testing::PrintToString(status.events);
    std::vector<std::string> gaps(status.events.begin(), status.events.begin() + 4);
    std::sort(gaps.begin() + 1, gaps.end());
    EXPECT_EQ(gaps, (std::vector<std::string>{"gap 10003+1 line 1", "gap 10005+1 line 0 every line",
                                              "gap 10005+1 line 1", "gap 10005+1 line 2"}))
        << ::testing::PrintToString(status.events);
    const std::vector<std::string> rest(status.events.begin() + 4, status.events.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"reset line 1 10006->1", "reset line 0 10006->1", "reset line 2 10006->1",
                                              "stale line 2 [b]", "back line 2 [b]"}));
}

class CThrowingStatus : public CVornNetShfeMdLineSpi
{
public:
    void OnLineGap(uint64_t /*first*/, uint64_t /*count*/, int32_t /*line*/, bool /*everyLine*/) override
    {
        ++calls;
        throw std::runtime_error("status");
    }
    int calls = 0;
};

TEST_F(StatusTest, ACallbackThatThrowsIsLoggedOnceAndTheFeedGoesOn)
{
    CThrowingStatus status;
    ASSERT_EQ(VornRegisterLineSpi(m_api, &status), 0);
    std::string output;
    ASSERT_EQ(Start("seq_offset=0\nseq_size=4\nseq_order=little\ngap_timeout_us=0\n", output), 0) << output;
    vorn_test::LoopbackSender a(m_gp.group, m_gp.port);
    vorn_test::StdoutCapture capture;
    SendAll(a, {1, 3, 5, 7}, 0);
    Drain(4);
    const std::string log = capture.Stop();
    EXPECT_EQ(m_spi.m_records.size(), 4U) << "every datagram delivered";
    EXPECT_EQ(status.calls, 6) << "gaps at 2, 4 and 6, each told for the line and merged";
    EXPECT_EQ(CountIn(log, "the line status callback threw"), 1U) << log;
}

}  // namespace

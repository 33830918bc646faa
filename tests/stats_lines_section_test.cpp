// The counters block's LINES section through the public API against two lines on the loopback: its
// counts are what was sent and what the exit's log summary says, its lines follow each start (added,
// changed, none after a failed start, no section without lines), the stale line is told without
// sequence keys, and an idle receiver of lines keeps its heartbeat.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "RecordView.h"
#include "StatsView.h"
#include "TestSupport.h"
#include "VornNetShfeMdApi.h"

namespace
{

using vorn_test::Bytes;
using vorn_test::MonotonicNs;
using vorn_test::StatsPath;
using vorn_test::StatsView;

constexpr char kSeqKeys[] = "seq_offset=0\nseq_size=4\nseq_order=little\ngap_timeout_us=20000\n";

// A datagram numbered `number` in its first four bytes, little-endian.
Bytes Numbered(uint32_t number)
{
    Bytes bytes = vorn_test::Pattern(vorn_test::kDatagramSize, number);
    for (unsigned i = 0; i < 4; ++i)
    {
        bytes[i] = static_cast<unsigned char>(number >> (8 * i));
    }
    return bytes;
}

// A copy of the section, read the way a reader must: seq even and the same before and after.
bool ReadLines(const StatsView& view, VornStatsLines& copy)
{
    uint64_t size = 0;
    const auto* section = static_cast<const VornStatsLines*>(view.Section(VORN_STATS_SECTION_LINES, &size));
    if (section == nullptr || size < sizeof(VornStatsLines))
    {
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const uint32_t before = __atomic_load_n(&section->seq, __ATOMIC_ACQUIRE);
        std::memcpy(&copy, section, sizeof copy);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if ((before & 1U) == 0 && __atomic_load_n(&section->seq, __ATOMIC_RELAXED) == before)
        {
            return true;
        }
        usleep(1000);
    }
    return false;
}

class StatsLinesTest : public ::testing::Test
{
protected:
    ~StatsLinesTest() override { CVornNetShfeMdApi::DestroyVornShfeMdApi(m_api); }

    uint16_t PortB() const { return static_cast<uint16_t>(m_gp.port + 1); }
    std::string GroupB() const { return "239.78." + m_gp.group.substr(std::strlen("239.77.")); }

    // [config] and line b on a port of its own; `lines` as the `lines` key (empty: no line keys).
    int32_t Start(const std::string& lines, const std::string& extraLines)
    {
        std::string text = "[config]\nlog_level=15\nmulticast_addr=" + m_gp.group +
                           "\nmulticast_port=" + std::to_string(m_gp.port) + "\nlocal_addr=127.0.0.1\nstats=" + m_name +
                           "\n" + extraLines;
        if (!lines.empty())
        {
            text += "lines=" + lines + "\n[b]\nmulticast_addr=" + GroupB() +
                    "\nmulticast_port=" + std::to_string(PortB()) + "\n[c]\nmulticast_addr=" + GroupB() +
                    "\nmulticast_port=" + std::to_string(m_gp.port + 2) + "\nsource_addr=127.0.0.1\n";
        }
        const std::string path = m_dir.File("md.ini");
        vorn_test::WriteFile(path, text);
        vorn_test::StdoutCapture capture;
        const int32_t rc = m_api.VornStart(m_spi, path.c_str());
        m_startLog = capture.Stop();
        return rc;
    }

    // Steps for `ms` milliseconds, pausing on empty steps: the block's heartbeat and the gap timeouts pass.
    void StepFor(int ms)
    {
        const int64_t until = MonotonicNs() + static_cast<int64_t>(ms) * 1000000;
        while (MonotonicNs() < until)
        {
            if (m_api.VornRecv() == 0)
            {
                usleep(100);
            }
        }
    }

    // Steps until the block's heartbeat is newer than now, at most a second: what was taken is published.
    void StepUntilPublished()
    {
        const StatsView view(StatsPath(m_name));
        const int64_t since = MonotonicNs();
        while (view.Ready() && view.Heartbeat() < since && MonotonicNs() - since < 1000000000)
        {
            m_api.VornRecv();
        }
    }

    vorn_test::TempDir m_dir;
    vorn_test::GroupPort m_gp = vorn_test::UniqueGroupPort();
    std::string m_name = vorn_test::UniqueStatsName("lines");
    vorn_test::CRecordingSpi m_spi;
    CVornNetShfeMdApi& m_api = CVornNetShfeMdApi::CreateVornShfeMdApi();
    std::string m_startLog;
};

std::string LineSummary(int line, const VornStatsLine& l)
{
    char text[256];
    std::snprintf(text, sizeof text,
                  "line %d [%s]: datagrams[%llu] won[%llu] duplicates[%llu] gaps[%llu] missing[%llu] unnumbered[%llu]",
                  line, l.name, static_cast<unsigned long long>(l.datagrams), static_cast<unsigned long long>(l.won),
                  static_cast<unsigned long long>(l.duplicates), static_cast<unsigned long long>(l.gaps),
                  static_cast<unsigned long long>(l.missing), static_cast<unsigned long long>(l.unnumbered));
    return text;
}

std::string MergedSummary(const VornStatsLines& s)
{
    char text[256];
    std::snprintf(text, sizeof text,
                  "merged: delivered[%llu] gaps[%llu] missing[%llu] late[%llu] duplicates[%llu] resets[%llu] "
                  "unnumbered[%llu]",
                  static_cast<unsigned long long>(s.delivered), static_cast<unsigned long long>(s.gaps),
                  static_cast<unsigned long long>(s.missing), static_cast<unsigned long long>(s.late),
                  static_cast<unsigned long long>(s.duplicates), static_cast<unsigned long long>(s.resets),
                  static_cast<unsigned long long>(s.unnumbered));
    return text;
}

// A lost 3 and 6 and repeated 7, B lost 4 and 6 and sent a 9-byte datagram: each line's and the
// merged counts are those of the datagrams sent, while it runs and at the exit as the log says them.
TEST_F(StatsLinesTest, ArbitratedLinesCountWhatWasSentAndWhatTheLogSays)
{
    const int64_t before = vorn_test::RealtimeNs();
    ASSERT_EQ(Start("b", std::string("lines_mode=arbitrate\n") + kSeqKeys), 0) << m_startLog;
    vorn_test::LoopbackSender a(m_gp.group, m_gp.port);
    vorn_test::LoopbackSender b(GroupB(), PortB());
    for (const uint32_t n : {1U, 2U, 4U, 5U, 7U, 7U})
    {
        ASSERT_GT(a.Send(Numbered(n)), 0);
    }
    for (const uint32_t n : {1U, 2U, 3U, 5U, 7U})
    {
        ASSERT_GT(b.Send(Numbered(n)), 0);
    }
    ASSERT_GT(b.Send(Bytes(3, 0x11)), 0);
    StepFor(150);
    StepUntilPublished();
    ASSERT_EQ(m_spi.m_records.size(), 7U) << "1 2 4 3 5 7 and the unnumbered one";

    const StatsView view(StatsPath(m_name));
    ASSERT_TRUE(view.Ready());
    VornStatsLines s{};
    ASSERT_TRUE(ReadLines(view, s));
    EXPECT_EQ(s.line_count, 2U);
    EXPECT_EQ(s.mode, static_cast<uint32_t>(VORN_STATS_LINES_ARBITRATE));
    EXPECT_EQ(s.numbers_checked, 1U);
    EXPECT_STREQ(s.line[0].name, "config");
    EXPECT_STREQ(s.line[1].name, "b");
    EXPECT_EQ(s.line[0].multicast_addr, m_gp.group);
    EXPECT_EQ(s.line[1].multicast_addr, GroupB());
    EXPECT_EQ(s.line[0].multicast_port, m_gp.port);
    EXPECT_EQ(s.line[1].multicast_port, PortB());
    EXPECT_STREQ(s.line[1].local_addr, "127.0.0.1");
    EXPECT_STREQ(s.line[1].source_addr, "") << "any source";
    const VornStatsLine& la = s.line[0];
    const VornStatsLine& lb = s.line[1];
    EXPECT_EQ(la.datagrams, 6U);
    EXPECT_EQ(la.won, 5U);
    EXPECT_EQ(la.duplicates, 1U);
    EXPECT_EQ(la.gaps, 2U) << "3 and 6";
    EXPECT_EQ(la.missing, 2U);
    EXPECT_EQ(lb.datagrams, 6U);
    EXPECT_EQ(lb.unnumbered, 1U);
    EXPECT_EQ(lb.won, 1U) << "3 alone came first on b";
    EXPECT_EQ(lb.late, 0U) << "b's own numbers came in order";
    EXPECT_EQ(lb.duplicates, 0U);
    EXPECT_EQ(lb.gaps, 2U) << "4 and 6";
    EXPECT_EQ(s.datagrams, 12U);
    EXPECT_EQ(s.delivered, 7U);
    EXPECT_EQ(s.unnumbered, 1U);
    EXPECT_EQ(s.gaps, 1U) << "6, lost on both";
    EXPECT_EQ(s.missing, 1U);
    EXPECT_EQ(s.late, 1U) << "3, after a's 4";
    EXPECT_EQ(s.duplicates, 5U) << "b's 1 2 5 7 and a's second 7";
    EXPECT_EQ(s.resets, 0U);
    for (const VornStatsLine& line : {la, lb})
    {
        EXPECT_GE(line.last_datagram_ns, before) << line.name;
        EXPECT_LE(line.last_datagram_ns, vorn_test::RealtimeNs()) << line.name;
        EXPECT_EQ(line.stale, 0U) << line.name;
    }

    vorn_test::StdoutCapture capture;
    kill(getpid(), SIGTERM);
    EXPECT_EQ(m_api.VornRecv(), -1);
    const std::string log = capture.Stop();
    VornStatsLines atExit{};
    ASSERT_TRUE(ReadLines(view, atExit));
    EXPECT_NE(log.find(LineSummary(1, atExit.line[0])), std::string::npos) << LineSummary(1, atExit.line[0]) << "\n"
                                                                           << log;
    EXPECT_NE(log.find(LineSummary(2, atExit.line[1])), std::string::npos) << LineSummary(2, atExit.line[1]) << "\n"
                                                                           << log;
    EXPECT_NE(log.find(MergedSummary(atExit)), std::string::npos) << MergedSummary(atExit) << "\n" << log;
}

// Each start's lines: two, none after a start that fails on its lines, three with one changed, two
// again, then no section at all without line keys (the block is made anew, as for the latency section).
TEST_F(StatsLinesTest, TheSectionFollowsEachStartsLines)
{
    ASSERT_EQ(Start("", ""), 0) << m_startLog;
    {
        const StatsView view(StatsPath(m_name));
        ASSERT_TRUE(view.Ready());
        EXPECT_EQ(view.Section(VORN_STATS_SECTION_LINES), nullptr) << "stats alone";
    }
    ASSERT_EQ(Start("b", kSeqKeys), 0) << m_startLog;
    {
        const StatsView view(StatsPath(m_name));
        VornStatsLines s{};
        ASSERT_TRUE(ReadLines(view, s));
        EXPECT_EQ(s.line_count, 2U);
        EXPECT_EQ(s.mode, static_cast<uint32_t>(VORN_STATS_LINES_MERGE));
        vorn_test::LoopbackSender b(GroupB(), PortB());
        ASSERT_GT(b.Send(Numbered(1)), 0);
        StepFor(30);
        StepUntilPublished();
        ASSERT_TRUE(ReadLines(view, s));
        EXPECT_EQ(s.line[1].datagrams, 1U);
        EXPECT_EQ(view.Receiver().starts, 1U) << "lines added: the block is made anew";

        ASSERT_NE(Start("b,missing", kSeqKeys), 0) << "a line without its section fails the start";
        ASSERT_TRUE(ReadLines(view, s));
        EXPECT_EQ(s.line_count, 0U) << "a failed start has no lines";
        EXPECT_EQ(s.datagrams, 0U);

        ASSERT_EQ(Start("c,b", kSeqKeys), 0) << m_startLog;
        ASSERT_TRUE(ReadLines(view, s));
        EXPECT_EQ(s.line_count, 3U);
        EXPECT_STREQ(s.line[1].name, "c");
        EXPECT_EQ(s.line[1].multicast_port, m_gp.port + 2U);
        EXPECT_STREQ(s.line[1].source_addr, "127.0.0.1");
        EXPECT_STREQ(s.line[2].name, "b");
        EXPECT_EQ(s.line[2].datagrams, 0U) << "counts start again with each start";
        EXPECT_STREQ(s.line[3].name, "") << "no line beyond the count";

        ASSERT_EQ(Start("b", kSeqKeys), 0) << m_startLog;
        ASSERT_TRUE(ReadLines(view, s));
        EXPECT_EQ(s.line_count, 2U) << "line c dropped";
        EXPECT_STREQ(s.line[1].name, "b");
        EXPECT_STREQ(s.line[2].name, "") << "the dropped line's row is cleared";
        EXPECT_EQ(s.line[2].multicast_port, 0U);
    }
    ASSERT_EQ(Start("", ""), 0) << m_startLog;
    const StatsView view(StatsPath(m_name));
    ASSERT_TRUE(view.Ready());
    EXPECT_EQ(view.Section(VORN_STATS_SECTION_LINES), nullptr) << "no line keys: no section";
}

// Without sequence keys each line's datagrams are counted, and a quiet line is told stale, and no
// longer once it delivers again.
TEST_F(StatsLinesTest, MergeWithoutNumbersTellsTheStaleLine)
{
    ASSERT_EQ(Start("b", "stale_after_ms=30\n"), 0) << m_startLog;
    vorn_test::LoopbackSender a(m_gp.group, m_gp.port);
    vorn_test::LoopbackSender b(GroupB(), PortB());
    for (uint32_t i = 0; i < 30; ++i)  // 90 ms of line 1 alone
    {
        ASSERT_GT(a.Send(Numbered(i)), 0);
        StepFor(3);
    }
    StepUntilPublished();
    const StatsView view(StatsPath(m_name));
    VornStatsLines s{};
    ASSERT_TRUE(ReadLines(view, s));
    EXPECT_EQ(s.mode, static_cast<uint32_t>(VORN_STATS_LINES_MERGE));
    EXPECT_EQ(s.numbers_checked, 0U);
    EXPECT_EQ(s.line[1].stale, 1U);
    EXPECT_EQ(s.line[0].stale, 0U);
    EXPECT_EQ(s.line[0].datagrams, 30U);
    EXPECT_EQ(s.line[1].datagrams, 0U);
    EXPECT_EQ(s.delivered, 30U) << "merge delivers every datagram";
    EXPECT_EQ(s.line[0].won, 0U) << "no numbers, no first copies";
    ASSERT_GT(b.Send(Numbered(0)), 0);
    StepFor(10);
    StepUntilPublished();
    ASSERT_TRUE(ReadLines(view, s));
    EXPECT_EQ(s.line[1].stale, 0U) << "b delivers again";
    EXPECT_EQ(s.line[1].datagrams, 1U);
    EXPECT_EQ(s.datagrams, 31U);
}

// The lines' step beats like the socket's: an idle receiver of lines is not taken for a stopped one.
TEST_F(StatsLinesTest, AnIdleReceiverOfLinesKeepsItsHeartbeat)
{
    ASSERT_EQ(Start("b", ""), 0) << m_startLog;
    const StatsView view(StatsPath(m_name));
    ASSERT_TRUE(view.Ready());
    StepFor(20);
    const int64_t since = MonotonicNs();
    StepFor(100);
    EXPECT_GE(view.Heartbeat(), since) << "no heartbeat in 100 ms of empty steps";
}

}  // namespace

// What the counters block counts, through the public API against a known loopback feed: every
// counter exact for the socket and for batch mode, the heartbeat that stops when the caller stops
// stepping, and the callback's durations with stats_timing=1.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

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

class CCountingSpi : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* /*pMarketData*/) override
    {
        ++m_count;
        if (m_slowEvery != 0 && m_count % m_slowEvery == 0)
        {
            const int64_t until = MonotonicNs() + m_slowNs;
            while (MonotonicNs() < until)
            {
            }
        }
    }

    int m_count = 0;
    int m_slowEvery = 0;  // every n-th call takes m_slowNs
    int64_t m_slowNs = 0;
};

class StatsCountTest : public ::testing::Test
{
protected:
    ~StatsCountTest() override { CVornNetShfeMdApi::DestroyVornShfeMdApi(m_api); }

    int32_t Start(const std::string& extraLines)
    {
        const std::string path = m_dir.File("md.ini");
        vorn_test::WriteFile(path, "[config]\nlog_level=15\nmulticast_addr=" + m_where.group +
                                       "\nmulticast_port=" + std::to_string(m_where.port) +
                                       "\nlocal_addr=127.0.0.1\nstats=" + m_name + "\n" + extraLines);
        return m_api.VornStart(m_spi, path.c_str());
    }

    // Sends the datagrams in groups the socket's buffer holds, stepping after each until its records
    // have come; false when they did not within five seconds.
    bool Feed(const std::vector<Bytes>& datagrams)
    {
        vorn_test::LoopbackSender sender(m_where.group, m_where.port);
        int expected = m_spi.m_count;
        for (size_t from = 0; from < datagrams.size(); from += 40)
        {
            for (size_t i = from; i < datagrams.size() && i < from + 40; ++i)
            {
                sender.Send(datagrams[i]);
                expected += datagrams[i].empty() ? 0 : 1;
            }
            const int64_t deadline = MonotonicNs() + 5000000000;
            while (m_spi.m_count < expected && MonotonicNs() < deadline)
            {
                m_api.VornRecv();
            }
            if (m_spi.m_count != expected)
            {
                return false;
            }
        }
        return true;
    }

    // Steps without datagrams until the heartbeat is newer than now, at most a second.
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
    vorn_test::GroupPort m_where = vorn_test::UniqueGroupPort();
    std::string m_name = vorn_test::UniqueStatsName("count");
    CCountingSpi m_spi;
    CVornNetShfeMdApi& m_api = CVornNetShfeMdApi::CreateVornShfeMdApi();
};

// A feed of every kind: empty, short, full records past the 4096th of their length, longer than
// the buffer.
std::vector<Bytes> KnownFeed()
{
    std::vector<Bytes> feed;
    const auto add = [&feed](size_t length, int count)
    {
        for (int i = 0; i < count; ++i)
        {
            feed.push_back(vorn_test::Pattern(length, static_cast<unsigned>(feed.size())));
        }
    };
    add(0, 3);
    add(2000, 2);
    add(50, 4);
    add(1, 2);
    add(vorn_test::kDatagramSize, 5000);
    add(300, 6);
    return feed;
}

struct SPathCase
{
    const char* name;
    const char* keys;
    uint32_t path;
    uint64_t longOnes;  // the socket cannot tell a datagram longer than its buffer
};

void PrintTo(const SPathCase& row, std::ostream* os)
{
    *os << row.name;
}

class StatsPathCountTest : public StatsCountTest, public ::testing::WithParamInterface<SPathCase>
{
};

TEST_P(StatsPathCountTest, EveryCounterIsExactForAKnownFeed)
{
    const SPathCase& row = GetParam();
    ASSERT_EQ(Start(row.keys), 0);
    const std::vector<Bytes> feed = KnownFeed();
    ASSERT_TRUE(Feed(feed)) << m_spi.m_count << " records came";
    StepUntilPublished();
    const StatsView view(StatsPath(m_name));
    ASSERT_TRUE(view.Ready());
    uint64_t bytes = 0;
    for (const Bytes& datagram : feed)
    {
        bytes += datagram.size() < 1024 ? datagram.size() : 1024;
    }
    EXPECT_EQ(view.Receiver().path, row.path);
    EXPECT_EQ(view.Counter(VORN_STATS_DATAGRAMS), feed.size());
    EXPECT_EQ(view.Counter(VORN_STATS_RECORDS), feed.size() - 3);
    EXPECT_EQ(view.Counter(VORN_STATS_RECORDS), static_cast<uint64_t>(m_spi.m_count));
    EXPECT_EQ(view.Counter(VORN_STATS_EMPTY), 3U);
    EXPECT_EQ(view.Counter(VORN_STATS_SHORT), 6U);
    EXPECT_EQ(view.Counter(VORN_STATS_LONG), row.longOnes);
    EXPECT_EQ(view.Counter(VORN_STATS_BYTES), bytes);
    EXPECT_EQ(view.Counter(VORN_STATS_RECV_ERRORS), 0U);
    EXPECT_EQ(view.Counter(VORN_STATS_XDP_FRAMES), 0U);
    EXPECT_EQ(view.Counter(VORN_STATS_UNDELIVERED), 0U);
    const uint64_t refills = view.Counter(VORN_STATS_BATCH_REFILLS);
    if (row.path == VORN_STATS_PATH_BATCH)
    {
        EXPECT_GT(refills, 0U);
        EXPECT_LT(refills, feed.size()) << "a refill per datagram";
        EXPECT_EQ(view.Receiver().batch_size, 8U);
    }
    else
    {
        EXPECT_EQ(refills, 0U);
    }
    const int64_t lastDatagram = static_cast<int64_t>(view.Counter(VORN_STATS_LAST_DATAGRAM_NS));
    EXPECT_LE(lastDatagram, static_cast<int64_t>(time(nullptr) + 1) * 1000000000);
    EXPECT_GE(lastDatagram, static_cast<int64_t>(time(nullptr) - 60) * 1000000000);
}

INSTANTIATE_TEST_SUITE_P(Paths, StatsPathCountTest,
                         ::testing::Values(SPathCase{"Socket", "", VORN_STATS_PATH_SOCKET, 0},
                                           SPathCase{"Batch", "recv_batch=8\n", VORN_STATS_PATH_BATCH, 2}),
                         [](const ::testing::TestParamInfo<SPathCase>& info) { return std::string(info.param.name); });

// A batch of records taken and not handed out before a restart: received, never delivered.
TEST_F(StatsCountTest, RecordsDroppedByARestartAreUndelivered)
{
    ASSERT_EQ(Start("recv_batch=8\n"), 0);
    ASSERT_TRUE(Feed({vorn_test::Pattern(20, 1)}));
    vorn_test::LoopbackSender sender(m_where.group, m_where.port);
    for (unsigned i = 0; i < 4; ++i)
    {
        sender.Send(vorn_test::Pattern(vorn_test::kDatagramSize, i));
    }
    // the next receive is a recvmmsg, which takes all four; one is handed out
    for (int i = 0; i < 50000 && m_spi.m_count < 2; ++i)
    {
        m_api.VornRecv();
    }
    ASSERT_EQ(m_spi.m_count, 2);
    ASSERT_EQ(Start("recv_batch=8\n"), 0);
    StepUntilPublished();
    const StatsView view(StatsPath(m_name));
    EXPECT_EQ(view.Counter(VORN_STATS_UNDELIVERED), 3U);
    EXPECT_EQ(view.Counter(VORN_STATS_DATAGRAMS), 5U);
    EXPECT_EQ(view.Counter(VORN_STATS_RECORDS), 2U);
    EXPECT_EQ(view.Receiver().starts, 2U);
}

// The heartbeat is the receiving thread's: it moves while the caller steps, at most every few
// milliseconds, and stands still when the caller stops.
TEST_F(StatsCountTest, HeartbeatGoesStaleWhenTheCallerStopsStepping)
{
    ASSERT_EQ(Start(""), 0);
    const StatsView view(StatsPath(m_name));
    ASSERT_TRUE(view.Ready());
    std::vector<int64_t> beats;
    const int64_t until = MonotonicNs() + 200000000;
    while (MonotonicNs() < until)
    {
        m_api.VornRecv();
        if (beats.empty() || view.Heartbeat() != beats.back())
        {
            beats.push_back(view.Heartbeat());
        }
    }
    ASSERT_GE(beats.size(), 10U) << "the heartbeat hardly moved in 200 ms of steps";
    for (size_t i = 1; i < beats.size(); ++i)
    {
        EXPECT_GE(beats[i] - beats[i - 1], 4000000) << "beats closer than 4 ms";
    }
    EXPECT_LT(MonotonicNs() - view.Heartbeat(), 100000000) << "fresh while stepping";

    usleep(1200000);
    EXPECT_GT(MonotonicNs() - view.Heartbeat(), 1000000000) << "the heartbeat moved without a step";

    const int64_t again = MonotonicNs();
    while (view.Heartbeat() < again && MonotonicNs() - again < 1000000000)
    {
        m_api.VornRecv();
    }
    EXPECT_GE(view.Heartbeat(), again) << "stepping again did not refresh it";
}

TEST_F(StatsCountTest, TimingMeasuresEveryCallbackAndCountsTheSlowOnes)
{
    m_spi.m_slowEvery = 10;
    m_spi.m_slowNs = 2000000;
    ASSERT_EQ(Start("stats_timing=1\nstats_slow_ns=1000000\n"), 0);
    std::vector<Bytes> feed;
    for (unsigned i = 0; i < 30; ++i)
    {
        feed.push_back(vorn_test::Pattern(vorn_test::kDatagramSize, i));
    }
    ASSERT_TRUE(Feed(feed));
    StepUntilPublished();
    const StatsView view(StatsPath(m_name));
    const VornStatsHistogram& histogram = view.CallbackTime();
    EXPECT_EQ(view.Receiver().stats_timing, 1U);
    EXPECT_EQ(histogram.count, 30U);
    EXPECT_EQ(histogram.threshold_ns, 1000000U);
    EXPECT_EQ(histogram.over_threshold, 3U);
    EXPECT_EQ(view.Counter(VORN_STATS_CALLBACK_SLOW), 3U);
    EXPECT_GE(histogram.max_ns, 2000000U * 97 / 100) << "the 2 ms callback, within the clock's error";
    EXPECT_LT(histogram.max_ns, 200000000U);
    EXPECT_EQ(view.Counter(VORN_STATS_CALLBACK_MAX_NS), histogram.max_ns);
    EXPECT_GE(histogram.sum_ns, 3U * 2000000U * 97 / 100);
    uint64_t inBuckets = 0;
    uint64_t slowBuckets = 0;
    for (uint32_t bucket = 0; bucket < VORN_STATS_BUCKETS; ++bucket)
    {
        inBuckets += histogram.bucket[bucket];
        slowBuckets += VornStatsBucketLow(bucket) >= 1000000 ? histogram.bucket[bucket] : 0;
    }
    EXPECT_EQ(inBuckets, 30U);
    EXPECT_EQ(slowBuckets, 3U);
}

TEST_F(StatsCountTest, WithoutTimingTheHistogramStaysEmpty)
{
    ASSERT_EQ(Start(""), 0);
    ASSERT_TRUE(Feed({vorn_test::Pattern(vorn_test::kDatagramSize, 1)}));
    StepUntilPublished();
    const StatsView view(StatsPath(m_name));
    EXPECT_EQ(view.Receiver().stats_timing, 0U);
    EXPECT_EQ(view.CallbackTime().count, 0U);
    EXPECT_EQ(view.Counter(VORN_STATS_RECORDS), 1U);
}

struct SBadKeyCase
{
    const char* name;
    const char* keys;
    const char* warning;
};

void PrintTo(const SBadKeyCase& row, std::ostream* os)
{
    *os << row.name;
}

class StatsBadKeyTest : public StatsCountTest, public ::testing::WithParamInterface<SBadKeyCase>
{
};

TEST_P(StatsBadKeyTest, WarnsAndTimesNothing)
{
    const SBadKeyCase& row = GetParam();
    const std::string path = m_dir.File("md.ini");
    vorn_test::WriteFile(path, "[config]\nlog_level=15\nmulticast_addr=" + m_where.group + "\nmulticast_port=" +
                                   std::to_string(m_where.port) + "\nlocal_addr=127.0.0.1\n" + row.keys);
    ASSERT_EQ(m_api.VornStart(m_spi, path.c_str()), 0);
    ASSERT_TRUE(Feed({vorn_test::Pattern(vorn_test::kDatagramSize, 1)}));
    std::string log;
    for (const std::string& file : vorn_test::ListDir(m_dir.Path(), "vorn_lx8_"))
    {
        log += vorn_test::ReadFile(m_dir.File(file));
    }
    EXPECT_NE(log.find(row.warning), std::string::npos) << log;
    const StatsView view(StatsPath(m_name));
    EXPECT_TRUE(!view.Ready() || view.CallbackTime().count == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, StatsBadKeyTest,
    ::testing::Values(SBadKeyCase{"TimingWithoutABlock", "stats_timing=1\n",
                                  "] [_ReadConfig] stats_timing[1] without a counters block, not timing the callback"},
                      SBadKeyCase{"TimingOfTwo", "stats=t\nstats_timing=2\n",
                                  "] [_ReadConfig] stats_timing[2] is neither 0 nor 1, not timing the callback"},
                      SBadKeyCase{"NegativeSlowNs", "stats=t\nstats_timing=1\nstats_slow_ns=-5\n",
                                  "] [_ReadConfig] stats_slow_ns[-5] is below 0, counting no slow callback"}),
    [](const ::testing::TestParamInfo<SBadKeyCase>& info) { return std::string(info.param.name); });

}  // namespace

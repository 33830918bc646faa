// What the counters block counts, through the public API against a known loopback feed: every
// counter exact for the socket and for batch mode, the heartbeat that stops when the caller stops
// stepping, the callback's durations with stats_timing=1, and with rx_timestamp the time from each
// datagram's receipt to its callback.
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

// Receiver callback that only counts. It runs inside VornRecv on the test's own thread, so its
// plain int fields can be set before a step and read after it without locking. The record itself
// is ignored, because these tests check counters and times, not content.
class CCountingSpi : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* /*pMarketData*/) override
    {
        if (m_clocked)
        {
            // The clock is read on entry, before the count and any slow spin, so the interval a
            // test derives ends where the callback begins. It is CLOCK_REALTIME because the test
            // compares it with a RealtimeNs() reading taken before the send.
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            m_realtimeNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        }
        ++m_count;
        // Zero turns the slowness off and also keeps the modulo from dividing by zero. The count
        // was already raised, so with m_slowEvery = 10 the slow calls are the 10th, 20th, 30th and
        // so on, not the first.
        if (m_slowEvery != 0 && m_count % m_slowEvery == 0)
        {
            // A busy wait on the monotonic clock makes the call last at least m_slowNs and keeps
            // the thread running meanwhile.
            const int64_t until = MonotonicNs() + m_slowNs;
            while (MonotonicNs() < until)
            {
            }
        }
    }

    int m_count = 0;
    int m_slowEvery = 0;  // every n-th call takes m_slowNs
    int64_t m_slowNs = 0;
    bool m_clocked = false;  // keeps the time of the last call in m_realtimeNs
    int64_t m_realtimeNs = 0;
};

using vorn_test::RealtimeNs;

// Shared fixture: one API object, one callback, and a config directory, multicast group and block
// name of the test's own. The usual order is Start, then Feed, then StepUntilPublished, and only
// then a StatsView to read the counters.
class StatsCountTest : public ::testing::Test
{
protected:
    // The destructor body runs before the members are destroyed, so the API goes away while the
    // callback object and the config directory it was started with still exist.
    ~StatsCountTest() override { CVornNetShfeMdApi::DestroyVornShfeMdApi(m_api); }

    // Writes md.ini afresh and starts from it, returning VornStart's result, where 0 is success.
    // It can be called again in the same test to restart the same API object with other keys. The
    // extra lines come last, after a newline, so each one must be a complete key=value line.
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
        // Counting from the records already seen lets a test call Feed more than once, or after a
        // restart.
        int expected = m_spi.m_count;
        // Each group is waited for before the next is sent, so at most 40 datagrams are queued at
        // a time. The known feed of 5017 datagrams goes out as 125 groups of 40 and one of 17.
        for (size_t from = 0; from < datagrams.size(); from += 40)
        {
            for (size_t i = from; i < datagrams.size() && i < from + 40; ++i)
            {
                sender.Send(datagrams[i]);
                // An empty datagram produces no callback, so it must not be waited for. An empty
                // one at the very end of a feed could therefore still be unread when Feed returns;
                // it is certain to be taken only if a non-empty one follows it.
                expected += datagrams[i].empty() ? 0 : 1;
            }
            // The five seconds are per group, not for the whole feed, so a long feed does not run
            // out of time merely by its length.
            const int64_t deadline = MonotonicNs() + 5000000000;
            while (m_spi.m_count < expected && MonotonicNs() < deadline)
            {
                m_api.VornRecv();
            }
            // Inequality rather than less-than: a callback too many fails the feed just as a
            // missing one does.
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
        // Ready() is tested first because Heartbeat() reads through the mapping; with no block the
        // loop ends at once instead of dereferencing null.
        while (view.Ready() && view.Heartbeat() < since && MonotonicNs() - since < 1000000000)
        {
            m_api.VornRecv();
        }
    }

    vorn_test::TempDir m_dir;
    vorn_test::GroupPort m_where = vorn_test::UniqueGroupPort();
    // The block's path is built from this name and the process id, so it stays the same across
    // restarts within one test.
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
            // The seed is the position in the feed, so neighbouring datagrams carry different
            // bytes.
            feed.push_back(vorn_test::Pattern(length, static_cast<unsigned>(feed.size())));
        }
    };
    // The empty ones come first on purpose. Feed does not wait for them, but the 37 non-empty
    // datagrams sent in the same group of 40 stand behind them in the queue, so waiting for those
    // also gets the empty ones taken and counted.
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
    // Becomes the suffix of the test's name, so googletest accepts only letters, digits and
    // underscores here.
    const char* name;
    // Config lines handed to Start. They must be empty or end in a newline, because
    // ReceiveLatencyTest appends its rx_timestamp line directly behind them.
    const char* keys;
    uint32_t path;
    uint64_t longOnes;  // the socket cannot tell a datagram longer than its buffer
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes.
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
        // Bytes are counted as received, not as sent: a 2000-byte datagram adds only the 1024 that
        // fit the buffer. The two long ones thus add 2048, the other odd sizes 200 + 2 + 1800, and
        // the rest is 5000 times kDatagramSize.
        bytes += datagram.size() < 1024 ? datagram.size() : 1024;
    }
    EXPECT_EQ(view.Receiver().path, row.path);
    EXPECT_EQ(view.Counter(VORN_STATS_DATAGRAMS), feed.size());
    // The three empty datagrams count as datagrams but not as records: 5017 - 3 = 5014.
    EXPECT_EQ(view.Counter(VORN_STATS_RECORDS), feed.size() - 3);
    EXPECT_EQ(view.Counter(VORN_STATS_RECORDS), static_cast<uint64_t>(m_spi.m_count));
    EXPECT_EQ(view.Counter(VORN_STATS_EMPTY), 3U);
    // The four of 50 bytes and the two of 1 byte. The empty ones have a counter of their own and
    // are not short as well, and those of 300 bytes are long enough for a full record.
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
        // Had every refill brought a single datagram, batching would have gained nothing; the
        // count must stay below 5017.
        EXPECT_LT(refills, feed.size()) << "a refill per datagram";
        EXPECT_EQ(view.Receiver().batch_size, 8U);
    }
    else
    {
        EXPECT_EQ(refills, 0U);
    }
    const int64_t lastDatagram = static_cast<int64_t>(view.Counter(VORN_STATS_LAST_DATAGRAM_NS));
    // time() reads the coarse clock, which may lag CLOCK_REALTIME past a second's edge
    const int64_t now = RealtimeNs();
    EXPECT_LE(lastDatagram, now);
    // A loose lower bound of a minute, enough to show that the value is wall-clock time in
    // nanoseconds from this run.
    EXPECT_GE(lastDatagram, now - int64_t{60} * 1000000000);
}

// Both rows get the same feed and differ in the receive path. Only the batch row reports the two
// 2000-byte datagrams as long, hence 0 and 2.
INSTANTIATE_TEST_SUITE_P(Paths, StatsPathCountTest,
                         ::testing::Values(SPathCase{"Socket", "", VORN_STATS_PATH_SOCKET, 0},
                                           SPathCase{"Batch", "recv_batch=8\n", VORN_STATS_PATH_BATCH, 2}),
                         [](const ::testing::TestParamInfo<SPathCase>& info) { return std::string(info.param.name); });

// With rx_timestamp every delivered datagram has a receive time: the histogram counts each once, and
// no value is longer than the interval from its send to its callback, both read by this test.
class ReceiveLatencyTest : public StatsCountTest, public ::testing::WithParamInterface<SPathCase>
{
protected:
    // A member of the derived fixture is built before the test body runs and destroyed after it,
    // so stamping is on before Start and through the whole test.
    vorn_test::KernelStampingOn m_stamping;  // so that the first datagram of a test comes stamped
};

// Sends one datagram at a time and waits for its callback, so each send time pairs with exactly
// one callback time. The library's own values are not visible singly, so the test bounds their
// maximum and their sum by those of the enclosing intervals.
TEST_P(ReceiveLatencyTest, CountsEveryStampedDatagramWithinItsSendToCallbackInterval)
{
    ASSERT_EQ(Start(std::string(GetParam().keys) + "rx_timestamp=software\n"), 0);
    m_spi.m_clocked = true;
    vorn_test::LoopbackSender sender(m_where.group, m_where.port);
    std::vector<Bytes> feed;
    for (unsigned i = 0; i < 200; ++i)
    {
        // Of 200 datagrams, 7, 57, 107 and 157 are empty and the one after each is 60 bytes long.
        // That leaves 196 records, and every empty datagram is followed by a short one that must
        // still get its own stamp.
        const size_t length = i % 50 == 7 ? 0 : i % 50 == 8 ? 60 : vorn_test::kDatagramSize;
        feed.push_back(vorn_test::Pattern(length, i));
    }
    uint64_t records = 0;
    uint64_t longest = 0;
    uint64_t total = 0;
    for (const Bytes& datagram : feed)
    {
        const int before = m_spi.m_count;
        // Read before the send, so the interval starts no later than the datagram can have been
        // received.
        const int64_t sentNs = RealtimeNs();
        sender.Send(datagram);
        if (datagram.empty())
        {
            continue;  // nothing to wait for: no callback, no value
        }
        const int64_t deadline = MonotonicNs() + 5000000000;
        while (m_spi.m_count == before && MonotonicNs() < deadline)
        {
            m_api.VornRecv();
        }
        ASSERT_EQ(m_spi.m_count, before + 1) << "datagram " << records << " did not come";
        ++records;
        const uint64_t interval = static_cast<uint64_t>(m_spi.m_realtimeNs - sentNs);
        longest = interval > longest ? interval : longest;
        total += interval;
    }
    StepUntilPublished();
    const StatsView view(StatsPath(m_name));
    ASSERT_TRUE(view.Ready());
    ASSERT_NE(view.ReceiveLatency(), nullptr) << "no RECEIVE_LATENCY section with stats and rx_timestamp";
    const VornStatsHistogram& latency = *view.ReceiveLatency();
    EXPECT_EQ(view.Receiver().path, GetParam().path);
    EXPECT_EQ(latency.count, records);
    uint64_t inBuckets = 0;
    for (uint32_t bucket = 0; bucket < VORN_STATS_BUCKETS; ++bucket)
    {
        inBuckets += latency.bucket[bucket];
    }
    // The buckets must add up to the count, so no value is lost or entered twice.
    EXPECT_EQ(inBuckets, records);
    EXPECT_GT(latency.max_ns, 0U);
    EXPECT_LE(latency.max_ns, longest) << "a value longer than its datagram's send-to-callback interval";
    // Each value is at most its own interval, so the sum of all values is at most the sum of the
    // intervals.
    EXPECT_LE(latency.sum_ns, total);
    EXPECT_EQ(latency.threshold_ns, 0U);
    // stats_timing is not set here, so the callback histogram has to stay empty while the latency
    // one fills.
    EXPECT_EQ(view.CallbackTime().count, 0U) << "the latency is not the callback's time";
}

INSTANTIATE_TEST_SUITE_P(Paths, ReceiveLatencyTest,
                         ::testing::Values(SPathCase{"Socket", "", VORN_STATS_PATH_SOCKET, 0},
                                           SPathCase{"Batch", "recv_batch=8\n", VORN_STATS_PATH_BATCH, 0}),
                         [](const ::testing::TestParamInfo<SPathCase>& info) { return std::string(info.param.name); });

// The section is there only with both keys; a restart that turns rx_timestamp on or off makes the
// block anew with the sections it asks for.
TEST_F(StatsCountTest, TheLatencySectionFollowsRxTimestampAcrossStarts)
{
    const vorn_test::KernelStampingOn stamping;  // so that the one datagram comes stamped
    ASSERT_EQ(Start(""), 0);
    {
        const StatsView view(StatsPath(m_name));
        ASSERT_TRUE(view.Ready());
        EXPECT_EQ(view.ReceiveLatency(), nullptr) << "stats alone";
    }
    ASSERT_EQ(Start("rx_timestamp=software\nstats_timing=1\n"), 0);
    {
        // Each start gets a new view, since a mapping taken earlier would go on showing the block
        // it was opened on.
        const StatsView view(StatsPath(m_name));
        ASSERT_TRUE(view.Ready());
        ASSERT_NE(view.ReceiveLatency(), nullptr) << "stats with rx_timestamp";
        ASSERT_TRUE(Feed({vorn_test::Pattern(vorn_test::kDatagramSize, 1)}));
        StepUntilPublished();
        EXPECT_EQ(view.ReceiveLatency()->count, 1U);
        EXPECT_EQ(view.CallbackTime().count, 1U) << "the timer still times the callback behind the latency";
    }
    ASSERT_EQ(Start("rx_timestamp=0\n"), 0);
    const StatsView view(StatsPath(m_name));
    ASSERT_TRUE(view.Ready());
    EXPECT_EQ(view.ReceiveLatency(), nullptr) << "rx_timestamp=0";
    // The last restart must still deliver records, not just leave out the section.
    ASSERT_TRUE(Feed({vorn_test::Pattern(vorn_test::kDatagramSize, 2)}));
}

// A batch of records taken and not handed out before a restart: received, never delivered.
TEST_F(StatsCountTest, RecordsDroppedByARestartAreUndelivered)
{
    ASSERT_EQ(Start("recv_batch=8\n"), 0);
    // One short record goes through first, so the receiver has already stepped in batch mode
    // before the four are sent.
    ASSERT_TRUE(Feed({vorn_test::Pattern(20, 1)}));
    vorn_test::LoopbackSender sender(m_where.group, m_where.port);
    for (unsigned i = 0; i < 4; ++i)
    {
        // All four are sent before the next step, so they are queued together when the batch is
        // filled.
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
    // The counters carry on over the restart: 1 + 4 datagrams received, of which 2 were delivered
    // and 3 dropped.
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
        // Only changes are kept, so each entry is a separate beat however many steps fall between
        // two of them.
        if (beats.empty() || view.Heartbeat() != beats.back())
        {
            beats.push_back(view.Heartbeat());
        }
    }
    // With at least 4 ms between beats, 200 ms has room for about 50. Asking for 10 leaves slack
    // for a busy machine.
    ASSERT_GE(beats.size(), 10U) << "the heartbeat hardly moved in 200 ms of steps";
    for (size_t i = 1; i < beats.size(); ++i)
    {
        EXPECT_GE(beats[i] - beats[i - 1], 4000000) << "beats closer than 4 ms";
    }
    EXPECT_LT(MonotonicNs() - view.Heartbeat(), 100000000) << "fresh while stepping";

    // No step is made for 1.2 s, so the age checked next must exceed 1 s, with 200 ms to spare.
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
    // With 30 records the calls 10, 20 and 30 spin for 2 ms, twice the 1 ms threshold set below,
    // which gives exactly three slow callbacks.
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
    // Allows the measured time to fall 3% short of the spin: 2000000 * 97 / 100 = 1940000 ns,
    // still well above the threshold. The sum is held to the same margin for three callbacks,
    // 5820000 ns.
    EXPECT_GE(histogram.max_ns, 2000000U * 97 / 100) << "the 2 ms callback, within the clock's error";
    EXPECT_LT(histogram.max_ns, 200000000U);
    EXPECT_EQ(view.Counter(VORN_STATS_CALLBACK_MAX_NS), histogram.max_ns);
    EXPECT_GE(histogram.sum_ns, 3U * 2000000U * 97 / 100);
    uint64_t inBuckets = 0;
    uint64_t slowBuckets = 0;
    for (uint32_t bucket = 0; bucket < VORN_STATS_BUCKETS; ++bucket)
    {
        inBuckets += histogram.bucket[bucket];
        // Counts only buckets that begin at or above the 1 ms threshold, so the three slow calls
        // must have landed there and the 27 quick ones below.
        slowBuckets += VornStatsBucketLow(bucket) >= 1000000 ? histogram.bucket[bucket] : 0;
    }
    EXPECT_EQ(inBuckets, 30U);
    EXPECT_EQ(slowBuckets, 3U);
}

// The timer around the callback writes into the block once the callback returns: a start from
// inside it that drops the block must leave it nothing to write into.
TEST_F(StatsCountTest, StartFromInsideATimedCallbackThatDropsTheBlockIsSafe)
{
    const std::string plain = m_dir.File("plain.ini");
    vorn_test::WriteFile(plain, "[config]\nlog_level=15\nmulticast_addr=" + m_where.group +
                                    "\nmulticast_port=" + std::to_string(m_where.port) + "\nlocal_addr=127.0.0.1\n");
    class CRestartingSpi : public CVornNetShfeMdSpi
    {
    public:
        CRestartingSpi(CVornNetShfeMdApi& api, std::string config) : m_api(api), m_config(std::move(config)) {}
        void OnShfeMarketData(const VornShfeMdType* /*pMarketData*/) override
        {
            // The count is raised before the nested start, so only the first call restarts and
            // later ones just count.
            if (++m_count == 1)
            {
                m_result = m_api.VornStart(*this, m_config.c_str());
            }
        }
        CVornNetShfeMdApi& m_api;
        std::string m_config;
        int m_count = 0;
        // Starts as a value other than 0, so a restart that never ran cannot pass for a successful
        // one.
        int32_t m_result = -9;
    } restarting(m_api, plain);
    ASSERT_EQ(Start("stats_timing=1\n"), 0);  // writes md.ini
    // Starts again from the same file, this time with the restarting callback in place of m_spi.
    ASSERT_EQ(m_api.VornStart(restarting, m_dir.File("md.ini").c_str()), 0);
    vorn_test::LoopbackSender sender(m_where.group, m_where.port);
    // one before the restart, two on the socket the restart made
    for (const int until : {1, 3})
    {
        for (int i = restarting.m_count; i < until; ++i)
        {
            sender.Send(vorn_test::Pattern(vorn_test::kDatagramSize, static_cast<unsigned>(i)));
        }
        const int64_t deadline = MonotonicNs() + 5000000000;
        while (restarting.m_count < until && MonotonicNs() < deadline)
        {
            m_api.VornRecv();
        }
    }
    EXPECT_EQ(restarting.m_result, 0);
    EXPECT_EQ(restarting.m_count, 3) << "the callback that restarted returned, and the receiver went on";
    EXPECT_NE(access(StatsPath(m_name).c_str(), F_OK), 0) << "the start without stats removes the block";
}

TEST_F(StatsCountTest, WithoutTimingTheHistogramStaysEmpty)
{
    ASSERT_EQ(Start(""), 0);
    ASSERT_TRUE(Feed({vorn_test::Pattern(vorn_test::kDatagramSize, 1)}));
    StepUntilPublished();
    const StatsView view(StatsPath(m_name));
    EXPECT_EQ(view.Receiver().stats_timing, 0U);
    EXPECT_EQ(view.CallbackTime().count, 0U);
    // The record is counted all the same, so the empty histogram is not merely the result of
    // nothing having arrived.
    EXPECT_EQ(view.Counter(VORN_STATS_RECORDS), 1U);
}

struct SBadKeyCase
{
    const char* name;
    const char* keys;
    // Searched for as a substring of the log, so it has to match the library's wording exactly,
    // including the rejected value in brackets.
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
    // The config is written by hand because Start always adds a stats key, and the
    // TimingWithoutABlock row needs a config that has none.
    const std::string path = m_dir.File("md.ini");
    vorn_test::WriteFile(path, "[config]\nlog_level=15\nmulticast_addr=" + m_where.group + "\nmulticast_port=" +
                                   std::to_string(m_where.port) + "\nlocal_addr=127.0.0.1\n" + row.keys);
    // A bad key is not a failed start: the call still returns 0 and the record fed next must
    // arrive.
    ASSERT_EQ(m_api.VornStart(m_spi, path.c_str()), 0);
    ASSERT_TRUE(Feed({vorn_test::Pattern(vorn_test::kDatagramSize, 1)}));
    std::string log;
    // Joins every log file in the config's directory, so the check does not depend on a file's
    // full name or on how many there are.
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

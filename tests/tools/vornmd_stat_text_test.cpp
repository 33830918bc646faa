// What vornmd stat prints: the table's columns, the path and duration texts, quantiles from the
// block's buckets, and JSON that stays JSON whatever a block's texts hold.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "StatsBlockFixture.h"
#include "core/stat/StatText.h"

namespace
{

using vornmd::stat::SReceiverView;

// Ages and uptimes in the texts are differences from this fixed time in nanoseconds, passed in as
// the current time, so the expected strings do not depend on when the test runs.
constexpr int64_t kNow = 1700000100000000000;

// Builds a live receiver whose optional values are all known. Each test takes its own copy and
// changes just the fields it is about, so a value changed here must be changed in the expected
// strings below as well.
SReceiverView View()
{
    SReceiverView view;
    view.block.file = "/dev/shm/vornmd.feed.42";
    view.block.statsName = "feed";
    view.block.pid = 42;
    // 3723 s is 1 h 2 min 3 s, which the table shows as 1h02m: the two largest units stay and the
    // seconds are dropped. The int64_t factor keeps the product, about 3.7e12, out of 32-bit
    // arithmetic.
    view.block.startTimeNs = kNow - 3723 * int64_t{1000000000};
    view.block.layoutVersion = VORN_STATS_LAYOUT_VERSION;
    view.block.hasReceiver = true;
    view.block.receiver.path = VORN_STATS_PATH_SOCKET;
    view.block.receiver.multicast_port = 31001;
    std::strcpy(view.block.receiver.multicast_addr, "239.6.7.8");
    std::strcpy(view.block.receiver.local_addr, "127.0.0.1");
    // The timestamp has to stay the last entry, because UnknownsShowAsDashes removes it with
    // pop_back. It lies 2500000000 ns before kNow, hence the 2.5s expected in the table line.
    view.block.counters = {{VORN_STATS_RECORDS, VORN_STATS_KIND_COUNTER, "records", "", 1234},
                           {VORN_STATS_EMPTY, VORN_STATS_KIND_COUNTER, "empty", "", 2},
                           {VORN_STATS_SHORT, VORN_STATS_KIND_COUNTER, "short", "", 5},
                           {VORN_STATS_LAST_DATAGRAM_NS, VORN_STATS_KIND_TIMESTAMP, "last_datagram_ns", "",
                            static_cast<uint64_t>(kNow - 2500000000)}};
    view.state = vornmd::stat::EReceiverState::Live;
    view.processName = "trader";
    view.dropsKnown = true;
    view.kernelDrops = 7;
    // Not a whole number, so that the table's rounding shows: 99.6 must come out as 100, where
    // truncation would give 99.
    view.recordsPerSecond = 99.6;
    return view;
}

TEST(StatText, ATableLineHoldsEveryColumnUnderItsHeader)
{
    const std::string header = vornmd::stat::TableHeader();
    const std::string line = vornmd::stat::TableLine(View(), kNow);
    for (const char* column : {"PID", "PROCESS", "STATS", "FEED", "PATH", "UPTIME", "RECORDS", "REC/S", "SHORT",
                               "EMPTY", "DROPS", "LAST", "STATE"})
    {
        EXPECT_NE(header.find(column), std::string::npos) << column;
    }
    // These are substring searches over the whole line, so they prove that a value is present but
    // not which column it stands in. Only the state's position is compared with its header,
    // further down.
    for (const char* value :
         {"42", "trader", "feed", "239.6.7.8:31001@127.0.0.1", "socket", "1h02m", "1234", "100", "2.5s", "live"})
    {
        EXPECT_NE(line.find(value), std::string::npos) << value << " missing in: " << line;
    }
    // the state ends the line, below its header
    EXPECT_EQ(line.rfind("live"), header.rfind("STATE"));
}

// Each unknown has its own marker in the view: a false flag for the drops, a negative rate, an
// empty process name, and a counter that is absent from the list. None of them may be printed as
// if it were a measured value.
TEST(StatText, UnknownsShowAsDashes)
{
    SReceiverView view = View();
    view.dropsKnown = false;
    view.recordsPerSecond = -1;
    view.processName.clear();
    view.state = vornmd::stat::EReceiverState::Dead;
    // Removes last_datagram_ns, the last counter in View(), so the line has no time to compute an
    // age from.
    view.block.counters.pop_back();
    const std::string line = vornmd::stat::TableLine(view, kNow);
    EXPECT_NE(line.find(" - "), std::string::npos) << line;
    EXPECT_NE(line.find("dead"), std::string::npos) << line;
}

TEST(StatText, PathsAndDurations)
{
    // One struct is reused for all the paths, and the xdp fields stay set after the path changes.
    // The later texts therefore also show that the path alone decides which fields are printed.
    VornStatsReceiver r{};
    r.path = VORN_STATS_PATH_XDP;
    r.xdp_mode = VORN_STATS_XDP_NATIVE;
    r.xdp_queues = 4;
    r.xdp_zero_copy = 1;
    EXPECT_EQ(vornmd::stat::PathText(r), "xdp native x4 zero-copy");
    r.path = VORN_STATS_PATH_BATCH;
    r.batch_size = 64;
    EXPECT_EQ(vornmd::stat::PathText(r), "batch 64");
    r.path = VORN_STATS_PATH_SOCKET_XDP_REFUSED;
    EXPECT_EQ(vornmd::stat::PathText(r), "socket (xdp refused)");
    // A path value that matches no known constant, as a block might hold, must still give a text.
    r.path = 77;
    EXPECT_EQ(vornmd::stat::PathText(r), "none");
    const int64_t s = 1000000000;
    EXPECT_EQ(vornmd::stat::DurationText(-1), "-");
    // One nanosecond short of a minute. Durations are cut and not rounded, otherwise this would
    // read as 60s or 1m00s.
    EXPECT_EQ(vornmd::stat::DurationText(59 * s + s - 1), "59s");
    // 307 s is 5 * 60 + 7. The smaller unit is padded to two digits, so 7 becomes 07.
    EXPECT_EQ(vornmd::stat::DurationText(307 * s), "5m07s");
    EXPECT_EQ(vornmd::stat::DurationText(3600 * s), "1h00m");
    // 273600 s is 3 * 86400 + 14400, that is 3 days and 4 hours. From a day upwards the minutes
    // are dropped.
    EXPECT_EQ(vornmd::stat::DurationText(273600 * s), "3d04h");
}

TEST(StatText, QuantilesComeFromTheBucketsWithinTheirWidth)
{
    vornmd::stat::SHistogram h;
    h.bucket.assign(VORN_STATS_BUCKETS, 0);
    // With no samples there is no rank to look for, and the answer is 0.
    EXPECT_EQ(vornmd::stat::QuantileNs(h, 0.5), 0u);
    // 100 samples in all, with running totals of 50, 99 and 100. The 0.5 quantile is thus still
    // met by the bucket of 10, the 0.99 quantile by the bucket of 100000, and only 1.0 reaches the
    // last one.
    h.bucket[VornStatsBucketOf(10)] = 50;
    h.bucket[VornStatsBucketOf(100000)] = 49;
    h.bucket[VornStatsBucketOf(5000000)] = 1;
    h.maxNs = 5000000;
    EXPECT_EQ(vornmd::stat::QuantileNs(h, 0.5), 10u);
    const uint64_t p99 = vornmd::stat::QuantileNs(h, 0.99);
    EXPECT_GE(p99, 100000u);
    // A bucket covers a range of values, so the answer may lie above the sample by up to a 64th of
    // it: 100000 / 64 is 1562 in integer division, which allows 101562 at most.
    EXPECT_LE(p99, 100000u + 100000u / 64);
    EXPECT_EQ(vornmd::stat::QuantileNs(h, 1.0), 5000000u) << "the top bucket is capped at the maximum";
}

TEST(StatText, JsonEscapesWhatABlockNameHolds)
{
    SReceiverView view = View();
    view.block.statsName = "a\"b\\c\nd\x01\xff";
    const std::string json = vornmd::stat::ReceiverJson(view, kNow);
    EXPECT_NE(json.find(R"("stats":"a\"b\\c\u000ad\u0001\u00ff")"), std::string::npos) << json;
    EXPECT_EQ(json.find('\n'), std::string::npos);
    // The same unknowns that the table shows as dashes become null here, so a reader of the JSON
    // cannot take -1 or an empty string for a value.
    view.dropsKnown = false;
    view.recordsPerSecond = -1;
    view.processName.clear();
    const std::string unknowns = vornmd::stat::ReceiverJson(view, kNow);
    for (const char* key : {"\"kernel_drops\":null", "\"records_per_second\":null", "\"process\":null"})
    {
        EXPECT_NE(unknowns.find(key), std::string::npos) << key << " in " << unknowns;
    }
}

// One receiver's text ends with its lines: a row per line under its header, then the merged counts;
// a refused section says why in their place.
TEST(StatText, OneReceiversTextShowsEachLineAndTheMergedCounts)
{
    SReceiverView view = View();
    view.block.hasLines = true;
    view.block.lines = vornmd_test::TwoLines();
    // The time passed here is not kNow but one that fits the timestamps in the two lines, giving
    // ages of 0.1 s and 0.2 s in the rows.
    const std::string text = vornmd::stat::ReceiverText(view, 1700000000500000000);
    EXPECT_NE(text.find("lines          2, arbitrate, numbers checked\n"), std::string::npos) << text;
    const size_t header = text.find("LINE NAME");
    ASSERT_NE(header, std::string::npos) << text;
    // The leading newline ties the match to the start of a row, and searching from the header's
    // position proves that the rows come after it. A line without a source filter shows any.
    const size_t a = text.find("\n  1    config           239.6.7.8:31001@127.0.0.1      any ", header);
    const size_t b = text.find("\n  2    b                239.6.7.9:31002@127.0.0.1      10.1.2.3 ", header);
    ASSERT_NE(a, std::string::npos) << text;
    ASSERT_NE(b, std::string::npos) << text;
    const std::string rowA = text.substr(a + 1, text.find('\n', a + 1) - a - 1);
    const std::string rowB = text.substr(b + 1, text.find('\n', b + 1) - b - 1);
    // The spaces around a number make the whole cell match, so 10 is not found inside 1000. The
    // state has no space after it because it ends the row.
    for (const char* value : {" 990 ", " 700 ", " 10 ", " 0.1s ", " ok"})
    {
        EXPECT_NE(rowA.find(value), std::string::npos) << value << " missing in: " << rowA;
    }
    for (const char* value : {" 985 ", " 293 ", " 15 ", " 0.2s ", " stale"})
    {
        EXPECT_NE(rowB.find(value), std::string::npos) << value << " missing in: " << rowB;
    }
    EXPECT_NE(text.find("merged: datagrams 1975, delivered 993, gaps 7, missing 7, late 3, duplicates 982, resets 1, "
                        "unnumbered 0\n"),
              std::string::npos)
        << text;

    // The lines themselves are still in the block, so this also shows that hasLines decides
    // whether they are printed.
    view.block.hasLines = false;
    view.block.linesProblem = "lines section refused: 17 lines, at most 16";
    EXPECT_NE(vornmd::stat::ReceiverText(view, kNow).find("lines          lines section refused: 17 lines"),
              std::string::npos);
    const std::string json = vornmd::stat::ReceiverJson(view, kNow);
    EXPECT_NE(json.find(",\"lines_problem\":\"lines section refused: 17 lines, at most 16\",\"lines\":null}"),
              std::string::npos)
        << json;
}

TEST(StatText, TheJsonHoldsEveryLineAndTheMergedCounts)
{
    SReceiverView view = View();
    // Null for both keys means that the block has no lines section. A refused section differs from
    // this by its text in lines_problem.
    EXPECT_NE(vornmd::stat::ReceiverJson(view, kNow).find(",\"lines_problem\":null,\"lines\":null}"), std::string::npos)
        << "no section";
    view.block.hasLines = true;
    view.block.lines = vornmd_test::TwoLines();
    const std::string json = vornmd::stat::ReceiverJson(view, 1700000000500000000);
    // The parts include closing brackets on purpose: they pin where the line array, the merged
    // object and the receiver's object end, which a search for single keys would not show. An
    // absent source is null, and ages have three decimals.
    for (const char* part :
         {"\"lines\":{\"mode\":\"arbitrate\",\"numbers_checked\":true,\"torn\":false,\"line\":[{\"line\":1,",
          "{\"line\":1,\"name\":\"config\",\"group\":\"239.6.7.8\",\"port\":31001,\"interface\":\"127.0.0.1\","
          "\"source\":null,\"datagrams\":990,\"unnumbered\":0,\"won\":700,\"duplicates\":1,\"gaps\":10,"
          "\"missing\":10,\"late\":0,\"resets\":0,\"stale\":false,\"last_datagram_age_seconds\":0.100}",
          "\"name\":\"b\",\"group\":\"239.6.7.9\",\"port\":31002,\"interface\":\"127.0.0.1\",\"source\":\"10.1.2.3\"",
          "\"stale\":true,\"last_datagram_age_seconds\":0.200}]",
          "\"merged\":{\"datagrams\":1975,\"delivered\":993,\"unnumbered\":0,\"gaps\":7,\"missing\":7,\"late\":3,"
          "\"duplicates\":982,\"resets\":1}}}"})
    {
        EXPECT_NE(json.find(part), std::string::npos) << part << "\nmissing in: " << json;
    }
}

}  // namespace

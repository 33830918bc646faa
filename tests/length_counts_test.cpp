// Counting by length: one addition a datagram and a carry every 4096th of a length, the rest kept
// off the step; the totals must be exact whatever the order and however many of a length came.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/stats/LengthCounts.h"

namespace
{

using CCounts = CLengthCounts<1025>;

// A run of `count` datagrams of one length.
struct SRun
{
    uint32_t length;
    uint32_t count;
};

struct SCountCase
{
    const char* name;
    std::vector<SRun> runs;
};

void PrintTo(const SCountCase& row, std::ostream* os)
{
    *os << row.name;
}

// Adds the runs interleaved one datagram at a time, as a mixed feed arrives, calling OnCarry where
// Add says so; returns how many carries there were.
uint64_t Feed(CCounts& counts, const std::vector<SRun>& runs)
{
    std::vector<uint32_t> left;
    for (const SRun& run : runs)
    {
        left.push_back(run.count);
    }
    uint64_t carries = 0;
    for (bool any = true; any;)
    {
        any = false;
        for (size_t i = 0; i < runs.size(); ++i)
        {
            if (left[i] > 0)
            {
                --left[i];
                any = true;
                if (counts.Add(runs[i].length))
                {
                    counts.OnCarry(runs[i].length);
                    ++carries;
                }
            }
        }
    }
    return carries;
}

class LengthCountsTest : public ::testing::TestWithParam<SCountCase>
{
};

TEST_P(LengthCountsTest, TotalsAreExactAndCarriesAreRare)
{
    const SCountCase& row = GetParam();
    CCounts counts;
    const uint64_t carries = Feed(counts, row.runs);
    SLengthTotals expected;
    uint64_t expectedCarries = 0;
    for (const SRun& run : row.runs)
    {
        expected.datagrams += run.count;
        expected.empty += run.length == 0 ? run.count : 0;
        expected.shortOnes += run.length > 0 && run.length < 184 ? run.count : 0;
        expected.longOnes += run.length >= 1025 ? run.count : 0;
        expected.bytes += static_cast<uint64_t>(run.count) * (run.length < 1024 ? run.length : 1024);
        // the first of a length, then every 4096th after it; an empty one every time
        expectedCarries += run.length == 0 ? run.count : run.count == 0 ? 0 : 1 + (run.count - 1) / 4096;
    }
    SLengthTotals totals;
    counts.AddTo(totals, 1025, 1024);
    EXPECT_EQ(totals.datagrams, expected.datagrams);
    EXPECT_EQ(totals.empty, expected.empty);
    EXPECT_EQ(totals.shortOnes, expected.shortOnes);
    EXPECT_EQ(totals.longOnes, expected.longOnes);
    EXPECT_EQ(totals.bytes, expected.bytes);
    EXPECT_EQ(carries, expectedCarries) << "the slow path ran more often than the lengths need";
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, LengthCountsTest,
    ::testing::Values(SCountCase{"Nothing", {}}, SCountCase{"OneFullRecord", {{184, 1}}},
                      SCountCase{"JustBelowTheWrap", {{184, 4096}}}, SCountCase{"AtTheWrap", {{184, 4097}}},
                      SCountCase{"ManyWraps", {{184, 3 * 4096 + 5}}},
                      SCountCase{"EveryKind", {{0, 7}, {1, 3}, {183, 4100}, {184, 9000}, {1024, 2}, {1025, 5000}}},
                      SCountCase{"EmptyOnesOnly", {{0, 10000}}}),
    [](const ::testing::TestParamInfo<SCountCase>& info) { return std::string(info.param.name); });

// A reset forgets every length, also one that had wrapped.
TEST(LengthCountsResetTest, StartsFromNothing)
{
    CCounts counts;
    Feed(counts, {{184, 5000}, {0, 3}});
    counts.Reset();
    Feed(counts, {{100, 2}});
    SLengthTotals totals;
    counts.AddTo(totals, 1025, 1024);
    EXPECT_EQ(totals.datagrams, 2U);
    EXPECT_EQ(totals.shortOnes, 2U);
    EXPECT_EQ(totals.empty, 0U);
    EXPECT_EQ(totals.bytes, 200U);
}

}  // namespace

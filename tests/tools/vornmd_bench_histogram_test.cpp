// The latency histogram of vornmd bench: bucket bounds, quantiles and its HdrHistogram text.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/bench/Histogram.h"

namespace
{

using vornmd::bench::CLatencyHistogram;

// One value to look up, with the name its test case carries. The cases need no expected index,
// because the test derives what it checks from the bucket's own bounds.
struct BucketCase
{
    const char* name;
    uint64_t value;
};

// GoogleTest finds this by argument-dependent lookup and prints the name on a failure, not the
// struct's raw bytes.
void PrintTo(const BucketCase& row, std::ostream* os)
{
    *os << row.name;
}

class HistogramBucketTest : public ::testing::TestWithParam<BucketCase>
{
};

// Goes from value to index and back to the bucket's bounds, so IndexOf, LowestAt and HighestAt
// have to agree with each other.
TEST_P(HistogramBucketTest, HoldsTheValueWithinOneSixtyFourth)
{
    const uint64_t value = GetParam().value;
    const int32_t index = CLatencyHistogram::IndexOf(value);
    // Both range checks are ASSERTs: the index is passed to LowestAt and HighestAt next, so a bad
    // one must end the test here.
    ASSERT_GE(index, 0);
    ASSERT_LT(index, CLatencyHistogram::kBucketCount) << "bucket index out of the fixed array";
    const uint64_t low = CLatencyHistogram::LowestAt(index);
    const uint64_t high = CLatencyHistogram::HighestAt(index);
    EXPECT_LE(low, value) << "bucket " << index << " starts above its value";
    EXPECT_GE(high, value) << "bucket " << index << " ends below its value";
    // The division is on integers: below 64 it gives 0, so such a bucket may hold one value only.
    // A bucket that starts at 128 may end at 130 at most.
    EXPECT_LE(high - low, low / 64) << "bucket " << index << " is wider than 1/64 of its start";
    // The last bucket has no successor to compare with, and high + 1 would wrap to 0 if it ends at
    // UINT64_MAX.
    if (index + 1 < CLatencyHistogram::kBucketCount)
    {
        EXPECT_EQ(CLatencyHistogram::LowestAt(index + 1), high + 1) << "buckets overlap or leave a hole";
    }
}

INSTANTIATE_TEST_SUITE_P(Values, HistogramBucketTest,
                         ::testing::Values(BucketCase{"Zero", 0}, BucketCase{"One", 1}, BucketCase{"LastExact", 127},
                                           BucketCase{"FirstShared", 128}, BucketCase{"Odd129", 129},
                                           BucketCase{"TypicalLatency", 5631}, BucketCase{"FourMs", 4019016},
                                           BucketCase{"PowerOfTwo", uint64_t{1} << 40},
                                           BucketCase{"BelowPower", (uint64_t{1} << 40) - 1},
                                           BucketCase{"Largest", UINT64_MAX}),
                         [](const ::testing::TestParamInfo<BucketCase>& info) { return info.param.name; });

TEST(HistogramTest, QuantilesOfOneToTenThousand)
{
    auto histogram = std::make_unique<CLatencyHistogram>();
    for (uint64_t v = 1; v <= 10000; ++v)
    {
        histogram->Record(v);
    }
    // With 1 to 10000 recorded once each, the value at rank q * 10000 is that rank itself, so 0.99
    // gives 9900.
    const struct
    {
        double q;
        uint64_t exact;
    } rows[] = {{0.5, 5000}, {0.9, 9000}, {0.99, 9900}, {0.999, 9990}};
    for (const auto& row : rows)
    {
        const uint64_t value = histogram->ValueAtQuantile(row.q);
        EXPECT_GE(value, row.exact) << "quantile " << row.q << " reads below the exact value";
        // Reading high by one bucket is allowed, reading low is not: for 0.5 the range is 5000 to
        // 5000 + 78.
        EXPECT_LE(value, row.exact + row.exact / 64) << "quantile " << row.q << " is off by more than 1/64";
    }
    EXPECT_EQ(histogram->ValueAtQuantile(1.0), 10000U) << "the top quantile is the largest value recorded";
    EXPECT_EQ(histogram->Max(), 10000U);
    EXPECT_EQ(histogram->Min(), 1U);
    EXPECT_EQ(histogram->Count(), 10000U);
    // (1 + 10000) / 2, checked without the bucket tolerance that the quantiles get.
    EXPECT_DOUBLE_EQ(histogram->Mean(), 5000.5);
}

TEST(HistogramTest, AddMergesRoundsAndResetEmpties)
{
    auto total = std::make_unique<CLatencyHistogram>();
    auto round = std::make_unique<CLatencyHistogram>();
    round->Record(100);
    round->Record(200);
    total->Add(*round);
    // Were the first round left in place, the second Add would count 100 and 200 twice and give 6
    // in total, not 4.
    round->Reset();
    EXPECT_EQ(round->Count(), 0U);
    EXPECT_EQ(round->ValueAtQuantile(0.5), 0U) << "an empty histogram reads 0";
    round->Record(50);
    round->Record(1000000);
    total->Add(*round);
    EXPECT_EQ(total->Count(), 4U);
    EXPECT_EQ(total->Min(), 50U);
    EXPECT_EQ(total->Max(), 1000000U);
    // The merged values are 50, 100, 200 and 1000000, so 0.25 falls on the first and 0.5 on the
    // second.
    EXPECT_EQ(total->ValueAtQuantile(0.25), 50U);
    EXPECT_EQ(total->ValueAtQuantile(0.5), 100U);
}

// Keeps empty lines inside the text, but a final newline adds no extra element; the checks on
// lines[1] and on the footer's length rely on both.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        lines.push_back(line);
    }
    return lines;
}

std::string Percentiles(const CLatencyHistogram& histogram)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value; the stream
    // is also still closed and the buffer freed after a failure.
    EXPECT_EQ(histogram.WritePercentiles(out, 1000.0), 0);
    // text and size are only sure to be up to date after a flush or close, so the string is built
    // after this; the buffer is then the caller's to free.
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    return result;
}

TEST(HistogramTest, PercentileTextIsMonotoneAndEndsAtTheMaximum)
{
    auto histogram = std::make_unique<CLatencyHistogram>();
    for (uint64_t v = 1; v <= 100000; ++v)
    {
        // Mostly 4000 to 6999, with 100 outliers where v is a multiple of 1000. There v % 3000 is
        // 0, 1000 or 2000, so the maximum is 4000 + 2000 + 500000 = 506000, written as 506.000
        // after the division by 1000.
        histogram->Record(4000 + v % 3000 + (v % 1000 == 0 ? 500000 : 0));
    }
    const std::vector<std::string> lines = Lines(Percentiles(*histogram));
    ASSERT_GE(lines.size(), 10U);
    EXPECT_EQ(lines[0], "       Value     Percentile TotalCount 1/(1-Percentile)");
    EXPECT_EQ(lines[1], "");
    double lastValue = -1.0;
    double lastPercentile = -1.0;
    size_t row = 2;
    for (; row < lines.size() && lines[row][0] != '#'; ++row)
    {
        double value = 0.0;
        double percentile = 0.0;
        unsigned long long count = 0;
        ASSERT_GE(std::sscanf(lines[row].c_str(), "%lf %lf %llu", &value, &percentile, &count), 3) << lines[row];
        // Neighbouring rows may share a value, but each must have a higher percentile.
        EXPECT_GE(value, lastValue) << "values go down at: " << lines[row];
        EXPECT_GT(percentile, lastPercentile) << "percentiles do not rise at: " << lines[row];
        lastValue = value;
        lastPercentile = percentile;
    }
    EXPECT_EQ(lines[row - 1], "     506.000 1.000000000000     100000") << "the last row is the maximum, in us";
    // Must stay an ASSERT: it guards the read of lines[row + 1] below, and fails if the loop ran
    // out of lines without meeting a footer.
    ASSERT_EQ(lines.size(), row + 3) << "three footer lines";
    EXPECT_EQ(lines[row + 1].rfind("#[Max     =      506.000, Total count    =       100000]", 0), 0U)
        << lines[row + 1];
}

}  // namespace

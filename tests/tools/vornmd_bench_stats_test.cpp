// The figures of vornmd bench's table: the median of a receiver's rounds and the paired ratio.
#include <cmath>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "core/bench/Stats.h"

namespace
{

using vornmd::bench::Median;
using vornmd::bench::PairedRatio;

// The rounds' figures, in no particular order, and the median expected of them.
struct SMedianRow
{
    const char* name;
    std::vector<double> values;
    double median;
};

void PrintTo(const SMedianRow& row, std::ostream* os)
{
    *os << row.name;
}

class BenchMedian : public ::testing::TestWithParam<SMedianRow>
{
};

// Compares to within a few units in the last place, since an even count goes through a division.
TEST_P(BenchMedian, IsTheMiddleOfTheSortedRounds)
{
    EXPECT_DOUBLE_EQ(Median(GetParam().values), GetParam().median) << "wrong median of the rounds";
}

// An even count averages the two middle values: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives (2 + 3) /
// 2 = 2.5. No rounds give 0.0, unlike the paired ratio, which gives NAN. The outlier row sorts to
// 4, 5, 5, 6, 1e9, and its middle stays 5.
INSTANTIATE_TEST_SUITE_P(Table, BenchMedian,
                         ::testing::Values(SMedianRow{"no_rounds", {}, 0.0}, SMedianRow{"one_round", {7.0}, 7.0},
                                           SMedianRow{"odd_unsorted", {30.0, 10.0, 20.0}, 20.0},
                                           SMedianRow{
                                               "even_takes_the_mean_of_the_middle_two", {4.0, 1.0, 3.0, 2.0}, 2.5},
                                           SMedianRow{"even_two", {-1.0, 5.0}, 2.0},
                                           SMedianRow{"outlier_does_not_move_it", {5.0, 4.0, 1e9, 6.0, 5.0}, 5.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Index i in both vectors is the same round; the lengths may differ.
struct SPairedRow
{
    const char* name;
    std::vector<double> library;
    std::vector<double> bare;
    double ratio;  // NAN: no pair left to divide
};

void PrintTo(const SPairedRow& row, std::ostream* os)
{
    *os << row.name;
}

class BenchPairedRatio : public ::testing::TestWithParam<SPairedRow>
{
};

TEST_P(BenchPairedRatio, IsTheMedianOfTheRoundByRoundRatios)
{
    const double ratio = PairedRatio(GetParam().library, GetParam().bare);
    // NAN equals nothing, itself included, so the comparison below would fail even on the right
    // answer; this case needs its own check and an early return.
    if (std::isnan(GetParam().ratio))
    {
        EXPECT_TRUE(std::isnan(ratio)) << "a ratio of " << ratio << " with no pair to divide";
        return;
    }
    EXPECT_DOUBLE_EQ(ratio, GetParam().ratio) << "wrong paired ratio";
}

// Each pair is divided first and the median taken of the quotients: "odd" gives 2, 2, 3 and so 2.
// A zero bare figure drops its pair, leaving 2 and 3 with a median of 2.5, while a zero library
// figure stays as a ratio of 0, so 0, 2, 3 gives 2. In the row without a partner, 100 has no bare
// figure and is ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, BenchPairedRatio,
    ::testing::Values(SPairedRow{"odd", {2.0, 4.0, 6.0}, {1.0, 2.0, 2.0}, 2.0},
                      SPairedRow{
                          "even_takes_the_mean_of_the_middle_two", {1.0, 3.0, 2.0, 8.0}, {1.0, 1.0, 1.0, 2.0}, 2.5},
                      // the ratio of the medians would be 20 / 30: rounds are paired as they ran, not by rank
                      SPairedRow{"pairs_by_round_not_by_rank", {10.0, 20.0, 30.0}, {5.0, 40.0, 30.0}, 1.0},
                      SPairedRow{"zero_bare_figure_is_left_out", {5.0, 2.0, 3.0}, {0.0, 1.0, 1.0}, 2.5},
                      SPairedRow{"zero_library_figure_counts", {0.0, 2.0, 3.0}, {1.0, 1.0, 1.0}, 2.0},
                      SPairedRow{"round_without_a_partner_is_left_out", {2.0, 4.0, 100.0}, {1.0, 2.0}, 2.0},
                      SPairedRow{"every_bare_figure_zero_leaves_nothing", {1.0, 2.0}, {0.0, 0.0}, NAN},
                      SPairedRow{"no_rounds_leave_nothing", {}, {}, NAN}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

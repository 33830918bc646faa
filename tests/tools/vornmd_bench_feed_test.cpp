// The round's tally split at the kernel's receive time: the two parts add up to the whole for every
// datagram, also where the receive time falls outside send..callback (the clocks' offset is taken
// once), and a datagram without a time counts in the whole alone.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "core/bench/Feed.h"

namespace
{

using vornmd::bench::CLatencyHistogram;
using vornmd::bench::CRoundTally;

struct SSplitCase
{
    const char* name;
    int64_t rxAfterSendNs;  // the receive time, from the send time; 0: no time came
    bool split;
    bool allBeforeKernel;  // the receive time is at the callback or later: nothing after it
    bool allAfterKernel;   // the receive time is at the send or before: nothing before it
};

void PrintTo(const SSplitCase& row, std::ostream* out)
{
    *out << row.name;
}

class TallySplit : public ::testing::TestWithParam<SSplitCase>
{
};

constexpr int64_t kSentAgoNs = 5000000;  // 5 ms before the callback, far above the clocks' jitter

TEST_P(TallySplit, PartsAddUpToTheWhole)
{
    const SSplitCase& row = GetParam();
    CLatencyHistogram whole;
    CLatencyHistogram toKernel;
    CLatencyHistogram fromKernel;
    CRoundTally tally(whole);
    tally.SplitInto(toKernel, fromKernel);
    unsigned char record[vornmd::bench::kSequenceRecordOffset + 8] = {};
    const int64_t sentAt = vornmd::MonotonicNs() - kSentAgoNs;
    std::memcpy(record + vornmd::bench::kSendTimeRecordOffset, &sentAt, sizeof sentAt);
    const int64_t offset = vornmd::RealtimeNs() - vornmd::MonotonicNs();
    tally.OnRecord(record, row.rxAfterSendNs == 0 ? 0 : sentAt + offset + row.rxAfterSendNs);

    ASSERT_EQ(whole.Count(), 1u);
    EXPECT_EQ(tally.Delivered(), 1u);
    if (!row.split)
    {
        EXPECT_EQ(toKernel.Count(), 0u) << "a datagram without a time was split";
        EXPECT_EQ(fromKernel.Count(), 0u);
        return;
    }
    ASSERT_EQ(toKernel.Count(), 1u);
    ASSERT_EQ(fromKernel.Count(), 1u);
    // Max is the value itself, not its bucket
    EXPECT_EQ(toKernel.Max() + fromKernel.Max(), whole.Max()) << "the parts are not split at one instant";
    if (row.allBeforeKernel)
    {
        EXPECT_EQ(fromKernel.Max(), 0u);
    }
    else if (row.allAfterKernel)
    {
        EXPECT_EQ(toKernel.Max(), 0u);
    }
    else
    {
        EXPECT_NEAR(static_cast<double>(toKernel.Max()), static_cast<double>(row.rxAfterSendNs), 1000000.0)
            << "the receive time was not brought to the send's clock";
    }
}

INSTANTIATE_TEST_SUITE_P(ReceiveTimes, TallySplit,
                         ::testing::Values(SSplitCase{"between_send_and_callback", kSentAgoNs / 2, true, false, false},
                                           SSplitCase{"before_the_send", -kSentAgoNs, true, false, true},
                                           SSplitCase{"after_the_callback", 10 * kSentAgoNs, true, true, false},
                                           SSplitCase{"no_time", 0, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TallySplit, WithoutSplitHistogramsATimeIsIgnored)
{
    CLatencyHistogram whole;
    CRoundTally tally(whole);
    unsigned char record[vornmd::bench::kSequenceRecordOffset + 8] = {};
    const int64_t sentAt = vornmd::MonotonicNs();
    std::memcpy(record + vornmd::bench::kSendTimeRecordOffset, &sentAt, sizeof sentAt);
    tally.OnRecord(record, vornmd::RealtimeNs());
    EXPECT_EQ(whole.Count(), 1u);
    EXPECT_EQ(tally.ToKernel(), nullptr);
}

}  // namespace

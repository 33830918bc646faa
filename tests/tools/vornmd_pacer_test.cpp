// The pacer of send, replay and bench on a fake clock: even rates, recorded gaps, the max-gap
// cap, no waiting at max, and a late wake-up that must not shift the schedule.
#include <cstdint>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "core/feed/Pacer.h"

namespace
{

using vornmd::CPacer;

constexpr int64_t kMs = 1000000;
constexpr int64_t kStartNs = 5000 * kMs;  // not 0, so that a schedule from 0 shows

// Time moves only when the pacer waits; each wake-up comes lateNs after its deadline.
class CFakeClock final : public vornmd::CClock
{
public:
    explicit CFakeClock(int64_t lateNs) noexcept : m_lateNs(lateNs) {}

    int64_t NowNs() noexcept override { return m_now; }
    int64_t WaitUntilNs(int64_t deadlineNs) noexcept override
    {
        deadlines.push_back(deadlineNs - kStartNs);
        m_now = std::max(m_now, deadlineNs + m_lateNs);
        return m_now;
    }

    std::vector<int64_t> deadlines;  // from the start

private:
    int64_t m_lateNs;
    int64_t m_now = kStartNs;
};

struct SPacerRow
{
    const char* name;
    bool recorded;                    // false: at a rate
    double rateOrSpeed;               // datagrams per second, or the scale of the recorded timing
    int64_t maxGapNs;                 // recorded only
    std::vector<int64_t> timestamps;  // recorded: the capture's; at a rate: one entry per datagram
    int64_t lateNs;
    std::vector<int64_t> deadlines;  // what the pacer waited for, from the start
    uint64_t capped;
};

void PrintTo(const SPacerRow& row, std::ostream* os)
{
    *os << row.name;
}

class Pacer : public ::testing::TestWithParam<SPacerRow>
{
};

TEST_P(Pacer, WaitsForTheScheduleFromTheStart)
{
    const SPacerRow& row = GetParam();
    CFakeClock clock(row.lateNs);
    CPacer pacer = row.recorded ? CPacer::AsRecorded(clock, row.rateOrSpeed, row.maxGapNs)
                                : CPacer::AtRate(clock, row.rateOrSpeed);
    ASSERT_EQ(pacer.Start(), kStartNs) << "the start is not the clock's reading";
    for (size_t i = 0; i < row.timestamps.size(); ++i)
    {
        const int64_t now = row.recorded ? pacer.WaitForTimestamp(row.timestamps[i]) : pacer.WaitForIndex(i);
        EXPECT_EQ(now, clock.NowNs()) << "datagram " << i << ": the reading returned is not the clock's";
    }
    EXPECT_EQ(clock.deadlines, row.deadlines) << "waited for the wrong times";
    EXPECT_EQ(pacer.CappedGaps(), row.capped) << "wrong count of gaps cut to the cap";
    EXPECT_EQ(pacer.Waits(), row.rateOrSpeed > 0.0);
    if (!row.recorded && row.rateOrSpeed > 0.0)
    {
        for (size_t i = 0; i < row.deadlines.size(); ++i)
        {
            EXPECT_EQ(pacer.DueNs(i) - kStartNs, row.deadlines[i]) << "DueNs disagrees with the wait of " << i;
        }
    }
}

const std::vector<int64_t> kFour{0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Table, Pacer,
    ::testing::Values(
        SPacerRow{"rate_even", false, 4.0, 0, kFour, 0, {0, 250 * kMs, 500 * kMs, 750 * kMs}, 0},
        // each due time rounded from the start, so the fourth is exactly one second on
        SPacerRow{"rate_not_dividing_a_second", false, 3.0, 0, kFour, 0, {0, 333333333, 666666667, 1000 * kMs}, 0},
        SPacerRow{"rate_late_wakeups_do_not_shift_it",
                  false,
                  10.0,
                  0,
                  kFour,
                  30 * kMs,
                  {0, 100 * kMs, 200 * kMs, 300 * kMs},
                  0},
        SPacerRow{"rate_max_never_waits", false, 0.0, 0, kFour, 0, {}, 0},
        SPacerRow{"recorded_as_captured",
                  true,
                  1.0,
                  1000 * kMs,
                  {1000 * kMs, 1200 * kMs, 1700 * kMs},
                  0,
                  {200 * kMs, 700 * kMs},
                  0},
        SPacerRow{"recorded_twice_as_fast",
                  true,
                  2.0,
                  1000 * kMs,
                  {1000 * kMs, 1200 * kMs, 1700 * kMs},
                  0,
                  {100 * kMs, 350 * kMs},
                  0},
        // a new loop of the capture starts over at its first timestamp
        SPacerRow{"recorded_backwards_waits_nothing",
                  true,
                  1.0,
                  1000 * kMs,
                  {5000 * kMs, 1000 * kMs, 1500 * kMs},
                  0,
                  {0, 500 * kMs},
                  0},
        SPacerRow{"recorded_gap_cut_to_max_gap",
                  true,
                  1.0,
                  1000 * kMs,
                  {0, 5000 * kMs, 5500 * kMs},
                  0,
                  {1000 * kMs, 1500 * kMs},
                  1},
        SPacerRow{"recorded_cap_applies_after_scaling",
                  true,
                  10.0,
                  1000 * kMs,
                  {0, 5000 * kMs, 25000 * kMs},
                  0,
                  {500 * kMs, 1500 * kMs},
                  1},
        // a gap that, scaled, is beyond 64 bits of nanoseconds: cut to the cap, never converted
        SPacerRow{
            "recorded_huge_gap_at_slowest_speed", true, 0.001, 1000 * kMs, {0, INT64_MAX / 2}, 0, {1000 * kMs}, 1},
        SPacerRow{"recorded_late_wakeups_do_not_shift_it",
                  true,
                  1.0,
                  1000 * kMs,
                  {0, 100 * kMs, 200 * kMs},
                  40 * kMs,
                  {100 * kMs, 200 * kMs},
                  0},
        SPacerRow{"recorded_max_speed_never_waits", true, 0.0, 1000 * kMs, {0, 9000 * kMs, 1 * kMs}, 0, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A restart begins a new schedule: the first datagram after it waits nothing.
TEST(PacerRestart, ForgetsThePreviousTimestamp)
{
    CFakeClock clock(0);
    CPacer pacer = CPacer::AsRecorded(clock, 1.0, 1000 * kMs);
    pacer.Start();
    pacer.WaitForTimestamp(0);
    pacer.WaitForTimestamp(100 * kMs);
    pacer.Start();
    pacer.WaitForTimestamp(900 * kMs);
    EXPECT_EQ(clock.deadlines, (std::vector<int64_t>{100 * kMs})) << "the gap across a restart was waited out";
}

}  // namespace

// One window's bounds: a hole that leaves the bitmap before its timeout, a jump far past the window,
// more holes than the ring holds (told late, never early), a zero timeout, and a reset with holes open.
#include "src/lines/SeqWindow.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using Vorn_Lx8::CSeqWindow;
using Vorn_Lx8::ESeqVerdict;
using Vorn_Lx8::SSeqField;

// Four bytes at offset 0, low byte first, so numbers wrap at 2^32. The largest step below, from 1
// to 1000000000, is under half of that circle and still counts as forward.
constexpr SSeqField kField{0, 4, false};
constexpr uint64_t kWindow = CSeqWindow::kWindow;

// Keeps gaps in the order they were told, so the tests can check which call told a hole as well as
// its range.
class CGaps : public Vorn_Lx8::CSeqEvents
{
public:
    void OnGap(int32_t /*line*/, uint64_t first, uint64_t count) noexcept override { gaps.emplace_back(first, count); }
    void OnReset(int32_t /*line*/, uint64_t /*from*/, uint64_t /*to*/) noexcept override { ++resets; }
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    int resets = 0;
};

using Gaps = std::vector<std::pair<uint64_t, uint64_t>>;

class SeqWindowTest : public ::testing::Test
{
protected:
    // Time starts at 0 in each test; See and Poll then pass plain nanosecond counts, and no real
    // clock is involved.
    void Start(int64_t timeoutNs) { m_window.Reset(kField, timeoutNs, 0, &m_events); }
    ESeqVerdict See(uint64_t number, int64_t atNs) { return m_window.Observe(number, atNs); }

    CSeqWindow m_window;
    CGaps m_events;
};

TEST_F(SeqWindowTest, AHoleLeavingTheWindowIsToldAtOnce)
{
    Start(1000);
    ASSERT_EQ(See(1, 0), ESeqVerdict::kFirst);
    ASSERT_EQ(See(3, 1), ESeqVerdict::kFirst);
    // The window now reaches back to 4, so 2 has left it, while 4 to 2 + kWindow form a new hole
    // of kWindow - 1 numbers opened at time 2.
    ASSERT_EQ(See(3 + kWindow, 2), ESeqVerdict::kFirst);
    EXPECT_EQ(m_events.gaps, (Gaps{{2, 1}})) << "2 can no longer be told from a reset: judged before its timeout";
    // One nanosecond before the new hole is due. The bound is inclusive: it is told at exactly
    // 1002.
    m_window.Poll(2 + 999);
    EXPECT_EQ(m_events.gaps.size(), 1U) << "the new hole waits for its own timeout";
    m_window.Poll(2 + 1000);
    EXPECT_EQ(m_events.gaps, (Gaps{{2, 1}, {4, kWindow - 1}}));
    EXPECT_EQ(m_window.Counts().missing, kWindow);
}

// What lies beyond the window is told at once as one run, the rest after the timeout.
TEST_F(SeqWindowTest, AJumpFarPastTheWindowIsTwoRunsAndNoScan)
{
    Start(1000);
    ASSERT_EQ(See(1, 0), ESeqVerdict::kFirst);
    ASSERT_EQ(See(1000000000, 1), ESeqVerdict::kFirst);
    // The oldest number the window still covers. The run from 2 up to the one before it holds
    // keepFrom - 2 numbers.
    const uint64_t keepFrom = 1000000000 - (kWindow - 1);
    EXPECT_EQ(m_events.gaps, (Gaps{{2, keepFrom - 2}}));
    ASSERT_EQ(See(keepFrom, 2), ESeqVerdict::kLate) << "inside the window a missing number may still come";
    m_window.Poll(1001);
    // Since keepFrom came late, the second run starts one higher and ends at 999999999, which
    // leaves kWindow - 2 numbers.
    EXPECT_EQ(m_events.gaps, (Gaps{{2, keepFrom - 2}, {keepFrom + 1, kWindow - 2}}));
    EXPECT_EQ(m_window.Counts().missing, 1000000000U - 3);
}

TEST_F(SeqWindowTest, MoreHolesThanTheRingAreToldLateNeverEarly)
{
    Start(1000);
    ASSERT_EQ(See(1, 0), ESeqVerdict::kFirst);
    // holes at 2, 4, ..., 128, each open at time 0: the ring is full
    for (uint64_t n = 3; n <= 1 + 2 * CSeqWindow::kMaxHoles; n += 2)
    {
        ASSERT_EQ(See(n, 0), ESeqVerdict::kFirst);
    }
    // With 64 holes this is 129, so the next number seen is 131 and the hole at 130 finds the ring
    // full.
    const uint64_t newest = 1 + 2 * CSeqWindow::kMaxHoles;
    ASSERT_EQ(See(newest + 2, 500), ESeqVerdict::kFirst);  // joins the newest hole, whose clock starts again
    m_window.Poll(1000);
    ASSERT_EQ(m_events.gaps.size(), CSeqWindow::kMaxHoles - 1) << "every hole but the newest";
    EXPECT_EQ(m_events.gaps.back(), std::make_pair(newest - 3, uint64_t{1}));
    m_window.Poll(1499);
    EXPECT_EQ(m_events.gaps.size(), CSeqWindow::kMaxHoles - 1) << "the merged hole must wait for its later clock";
    m_window.Poll(1500);
    // The merged entry covers 128 to 130, but 129 did arrive, so it is told as two gaps: 63
    // earlier ones plus these two make 65.
    ASSERT_EQ(m_events.gaps.size(), CSeqWindow::kMaxHoles + 1);
    EXPECT_EQ(m_events.gaps[CSeqWindow::kMaxHoles - 1], std::make_pair(newest - 1, uint64_t{1}));
    EXPECT_EQ(m_events.gaps[CSeqWindow::kMaxHoles], std::make_pair(newest + 1, uint64_t{1}));
}

TEST_F(SeqWindowTest, AZeroTimeoutTellsTheGapWithTheLaterNumber)
{
    Start(0);
    ASSERT_EQ(See(1, 0), ESeqVerdict::kFirst);
    ASSERT_EQ(See(4, 0), ESeqVerdict::kFirst);
    // No Poll is needed: the call that sees 4 tells 2 and 3 itself. Having been told does not make
    // 3 a duplicate when it first arrives.
    EXPECT_EQ(m_events.gaps, (Gaps{{2, 2}}));
    EXPECT_EQ(See(3, 0), ESeqVerdict::kLate);
    EXPECT_EQ(See(3, 0), ESeqVerdict::kDuplicate);
}

TEST_F(SeqWindowTest, AResetDropsTheHolesOfTheRunThatEnded)
{
    Start(1000);
    ASSERT_EQ(See(10000, 0), ESeqVerdict::kFirst);
    ASSERT_EQ(See(10002, 1), ESeqVerdict::kFirst);
    // 5 lies 9997 behind 10002, which is judged a new run and not a late number. Hole 10001 would
    // have been due at 1001, well before the Poll below.
    ASSERT_EQ(See(5, 2), ESeqVerdict::kReset);
    ASSERT_EQ(See(6, 3), ESeqVerdict::kFirst);
    m_window.Poll(1000000);
    EXPECT_TRUE(m_events.gaps.empty()) << "10001 belonged to the run that ended";
    EXPECT_EQ(See(6, 1000001), ESeqVerdict::kDuplicate) << "the new run is remembered";
    EXPECT_EQ(m_events.resets, 1);
    EXPECT_EQ(m_window.Counts().resets, 1U);
}

}  // namespace

// One feed on several lines: every number on every line in due order, each line's loss, reorder,
// duplication and jitter drawn independently and reproducibly; --line's text.
#include "core/feed/LinePlan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace
{

using vornmd::CLinePlan;
using vornmd::SLineImpairment;
using vornmd::SLineSend;

// Distance between the due times of neighbouring numbers, 10 us: number n is due at n * 10000 ns
// before any jitter. The jitter test relies on its 50 us being larger than this.
constexpr int64_t kSpacingNs = 10000;

// (line, sequence) in the order the plan gives them, for numbers 1..count.
std::vector<std::pair<uint32_t, uint64_t>> Plan(const std::vector<SLineImpairment>& lines, uint64_t count,
                                                uint64_t seed = 1, std::vector<SLineSend>* sends = nullptr)
{
    CLinePlan plan(lines, seed);
    std::vector<std::pair<uint32_t, uint64_t>> order;
    SLineSend send{};
    // The lowest possible value, so the first send passes the order check whatever its due time.
    int64_t previous = INT64_MIN;
    // Takes every send the plan will release up to the given time, checks that due times never go
    // backwards, and notes line and number; the full record is kept only if the caller passed a
    // vector.
    const auto take = [&](int64_t before)
    {
        while (plan.Next(before, send))
        {
            EXPECT_GE(send.dueNs, previous) << "sends come in the order of their due times";
            previous = send.dueNs;
            order.emplace_back(send.line, send.sequence);
            if (sends != nullptr)
            {
                sends->push_back(send);
            }
        }
    };
    for (uint64_t n = 1; n <= count; ++n)
    {
        plan.Add(n, static_cast<int64_t>(n) * kSpacingNs);
        // Drains only up to the base time of the next number, which has not been added yet. After
        // number 3, due at 30000, the limit is 40000; going further could release a late send
        // before number 4 has had its turn.
        take(static_cast<int64_t>(n + 1) * kSpacingNs);
    }
    // Finish comes before the last drain so that sends still held back come out too, such as a
    // number waiting for a successor that never arrives or one whose jitter reaches past the last
    // limit.
    plan.Finish();
    take(INT64_MAX);
    return order;
}

std::vector<uint64_t> OnLine(const std::vector<std::pair<uint32_t, uint64_t>>& order, uint32_t line)
{
    std::vector<uint64_t> numbers;
    for (const auto& [l, n] : order)
    {
        if (l == line)
        {
            numbers.push_back(n);
        }
    }
    return numbers;
}

TEST(LinePlanTest, WithoutImpairmentsEveryNumberOnEveryLineInTurn)
{
    const auto order = Plan({{}, {}}, 3);
    // Both lines are given each number for the same time, and the tie goes to the lower line
    // index.
    const std::vector<std::pair<uint32_t, uint64_t>> expected = {{0, 1}, {1, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}};
    EXPECT_EQ(order, expected);
}

TEST(LinePlanTest, ReorderSendsANumberAfterTheNextOne)
{
    SLineImpairment always;
    always.reorder = 1.0;
    // Even at probability 1 the numbers swap in pairs: 1 waits for 2, and 2, having let 1 follow
    // it, is not held back itself. 5 has no successor and goes out last, but is not dropped.
    EXPECT_EQ(OnLine(Plan({always}, 5), 0), (std::vector<uint64_t>{2, 1, 4, 3, 5}));
}

TEST(LinePlanTest, DupSendsEachNumberTwice)
{
    SLineImpairment always;
    always.dup = 1.0;
    EXPECT_EQ(OnLine(Plan({always}, 2), 0), (std::vector<uint64_t>{1, 1, 2, 2}));
}

// Line 1's losses are the same whatever line 2 does, and the same for the same seed.
TEST(LinePlanTest, LossIsIndependentPerLineAndReproducible)
{
    SLineImpairment half;
    half.loss = 0.5;
    SLineImpairment other;
    other.loss = 0.3;
    other.dup = 0.2;
    const auto alone = OnLine(Plan({half, {}}, 2000), 0);
    // Only the second line's settings differ from the run above; the seed is 1 in both.
    const auto beside = OnLine(Plan({half, other}, 2000), 0);
    EXPECT_EQ(alone, beside) << "line 2's draws changed line 1's";
    EXPECT_NE(alone, OnLine(Plan({half, {}}, 2000, 2), 0)) << "another seed, another pattern";
    // 2000 numbers at a loss of 0.5 leave about 1000, with a standard deviation near 22, so the
    // bounds are over four deviations away.
    EXPECT_GT(alone.size(), 900U);
    EXPECT_LT(alone.size(), 1100U);
    EXPECT_EQ(OnLine(Plan({half, {}}, 2000), 1).size(), 2000U) << "line 2 loses nothing";
}

TEST(LinePlanTest, LostOnEveryLineCountsWhatNoLineSent)
{
    SLineImpairment a;
    a.loss = 0.5;
    SLineImpairment b;
    b.loss = 0.5;
    CLinePlan plan({a, b}, 7);
    for (uint64_t n = 1; n <= 4000; ++n)
    {
        // All numbers share due time 0, as this test counts copies and does not look at order.
        plan.Add(n, 0);
    }
    plan.Finish();
    // Indexed by sequence number, which starts at 1, so slot 0 stays unused.
    std::vector<int> copies(4001, 0);
    SLineSend send{};
    while (plan.Next(INT64_MAX, send))
    {
        ++copies[send.sequence];
    }
    uint64_t none = 0;
    for (uint64_t n = 1; n <= 4000; ++n)
    {
        none += copies[n] == 0 ? 1 : 0;
    }
    // Compares the plan's own counter with a count made only from the sends that came out.
    EXPECT_EQ(plan.LostOnEveryLine(), none);
    EXPECT_EQ(plan.Tally(0).lost + plan.Tally(0).sent, 4000U);
    // Independent losses coincide with probability 0.5 * 0.5, so about 1000 of 4000 numbers are
    // missing on both lines.
    EXPECT_GT(none, 800U) << "about a quarter";
    EXPECT_LT(none, 1200U);
}

TEST(LinePlanTest, JitterDelaysEachSendWithinItsBound)
{
    SLineImpairment late;
    late.jitterUs = 50;  // five times the spacing: numbers overtake each other
    std::vector<SLineSend> sends;
    const auto order = Plan({late}, 500, 3, &sends);
    // With neither loss nor duplication there is exactly one send per number; a wrong count would
    // make the checks below misleading.
    ASSERT_EQ(sends.size(), 500U);
    bool overtaken = false;
    for (size_t i = 0; i < sends.size(); ++i)
    {
        // Worked out from the number itself, not from its place in the output, since the jitter
        // may have moved it.
        const int64_t base = static_cast<int64_t>(sends[i].sequence) * kSpacingNs;
        EXPECT_GE(sends[i].dueNs, base);
        EXPECT_LE(sends[i].dueNs, base + 50000);
        // One step down between neighbours is enough. Number 1 delayed by 40 us is due at 50000
        // and falls behind number 2, due at 20000 if not delayed.
        overtaken = overtaken || (i > 0 && sends[i].sequence < sends[i - 1].sequence);
    }
    EXPECT_TRUE(overtaken) << "a jitter above the spacing reorders";
}

// The fields after ok are compared only when the text should parse; in the refused rows they are
// fillers.
struct TargetCase
{
    const char* name;
    std::string text;
    bool ok;
    std::string group;
    uint16_t port;
    std::string iface;
    std::string source;
};

void PrintTo(const TargetCase& row, std::ostream* os)
{
    *os << row.name;
}

class LineTargetTest : public ::testing::TestWithParam<TargetCase>
{
};

TEST_P(LineTargetTest, ParsesGroupPortInterfaceAndSource)
{
    const TargetCase& row = GetParam();
    vornmd::SSendTarget target;
    std::string error;
    // An ASSERT, because the fields of the target mean nothing if the outcome is not the expected
    // one.
    ASSERT_EQ(vornmd::ParseLineTarget(row.text, target, error), row.ok) << error;
    if (row.ok)
    {
        EXPECT_EQ(target.group, row.group);
        EXPECT_EQ(target.port, row.port);
        EXPECT_EQ(target.iface, row.iface);
        EXPECT_EQ(target.source, row.source);
    }
    else
    {
        EXPECT_NE(error.find(row.text), std::string::npos) << "the message names the option: " << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LineTargetTest,
    ::testing::Values(
        TargetCase{"GroupAndPort", "239.1.1.1:1234", true, "239.1.1.1", 1234, "127.0.0.1", ""},
        TargetCase{"WithInterface", "239.1.1.1:1234@192.0.2.1", true, "239.1.1.1", 1234, "192.0.2.1", ""},
        TargetCase{"WithSource", "239.1.1.1:1234,127.0.0.2", true, "239.1.1.1", 1234, "127.0.0.1", "127.0.0.2"},
        TargetCase{"All", "239.1.1.1:9@127.0.0.1,127.0.0.3", true, "239.1.1.1", 9, "127.0.0.1", "127.0.0.3"},
        TargetCase{"NoPort", "239.1.1.1", false, "", 0, "", ""},
        TargetCase{"PortZero", "239.1.1.1:0", false, "", 0, "", ""},
        TargetCase{"PortTooBig", "239.1.1.1:65536", false, "", 0, "", ""},
        TargetCase{"UnicastGroup", "10.1.1.1:1234", false, "", 0, "", ""},
        TargetCase{"BadInterface", "239.1.1.1:1234@eth0", false, "", 0, "", ""},
        TargetCase{"BadSource", "239.1.1.1:1234,somewhere", false, "", 0, "", ""}),
    [](const ::testing::TestParamInfo<TargetCase>& info) { return info.param.name; });

}  // namespace

// The sequence numbers of a feed on one or two lines: a table of arrival patterns against the exact
// datagrams delivered, the counts per line and merged, and the gaps and resets told, in order.
#include "src/lines/LineSequencer.h"

#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using Vorn_Lx8::CLineSequencer;
using Vorn_Lx8::kMergedLine;
using Vorn_Lx8::SSeqField;

// Lines are numbered from 0, and the same number indexes the row's counts in won.
constexpr int32_t kA = 0;
constexpr int32_t kB = 1;
// The test looks for this before it builds a datagram, so the value never reaches Accept and the
// step's number is ignored.
constexpr int32_t kPoll = -2;   // a step without a datagram, at the arrival's time
// Free to serve as a mark because the real numbers in the table are not negative. It also stands
// in the delivered list for a datagram passed on without a number.
constexpr int64_t kShort = -1;  // a datagram one byte too short to hold the number
// Long against the few nanoseconds between arrivals in the table, so a hole stays open until a
// step is placed beyond it on purpose.
constexpr int64_t kTimeoutNs = 1000;

// One step of a pattern, handed to the sequencer in the order written.
struct Arrival
{
    int32_t line;
    int64_t number;  // kShort: unnumbered
    // The time is passed in and no clock is read, so a timeout can be crossed exactly and each run
    // gives the same result.
    int64_t atNs;
};

// Gaps and resets share one type so that a single vector can hold both and keep the order between
// them, which two vectors would lose.
struct Event
{
    char kind;  // 'g' gap, 'r' reset
    int32_t line;
    // The meaning of a and b hangs on kind. {'g', kA, 0xffffffff, 2} says that two numbers from
    // 0xffffffff on did not come, which in a four-byte field are 0xffffffff and 0.
    uint64_t a;  // gap: first; reset: from
    uint64_t b;  // gap: count; reset: to
    // Needed by the comparison of the two event vectors, which goes element by element; all four
    // members count.
    bool operator==(const Event& other) const
    {
        return kind == other.kind && line == other.line && a == other.a && b == other.b;
    }
};

// GoogleTest uses this to print the elements when two event vectors differ.
std::ostream& operator<<(std::ostream& os, const Event& e)
{
    return os << e.kind << "(line " << e.line << ", " << e.a << ", " << e.b << ")";
}

// Stands in for the receiver of the sequencer's events and appends each one as it is called, so
// the vector's order is the order of the calls.
class CRecorder : public Vorn_Lx8::CSeqEvents
{
public:
    void OnGap(int32_t line, uint64_t first, uint64_t count) noexcept override
    {
        events.push_back({'g', line, first, count});
    }
    // In the Reset row A jumps from 10000 to 5, which arrives here as from 10000 and to 5.
    void OnReset(int32_t line, uint64_t from, uint64_t to) noexcept override
    {
        events.push_back({'r', line, from, to});
    }
    std::vector<Event> events;
};

// The counts expected over all lines together. Rows fill it by position, so the order of the
// members must not change without the table: {3, 3, 0, 0, 0, 0, 0} is three delivered and three
// duplicates.
struct Merged
{
    // Everything passed on, including late and unnumbered datagrams, and duplicates when not
    // arbitrating: the arrivals 1, 2, 2, 3 give 4 here with one duplicate.
    uint64_t delivered;
    uint64_t duplicates;
    // Late datagrams are part of delivered, not added to it: 1, 3, 2 gives three delivered and one
    // late.
    uint64_t late;
    // Counts only the restarts of the merged sequence. The Reset row tells three events, for A,
    // merged and B, but expects 1.
    uint64_t resets;
    // Counts runs, while missing counts the numbers in them: from 0xfffffffe to 1 is one gap and
    // two missing. Neither is taken back when a number comes after its gap was told.
    uint64_t gaps;
    uint64_t missing;
    uint64_t unnumbered;
};

// A pattern of arrivals with all that must follow from it. The field, the mode and the number of
// lines go into Reset, the arrivals into Accept and Poll, and the rest is compared at the end.
struct PatternCase
{
    const char* name;
    SSeqField field;
    // Decides what becomes of a second copy: held back when true, delivered but still counted as a
    // duplicate when false.
    bool arbitrate;
    std::vector<Arrival> arrivals;
    std::vector<int64_t> delivered;  // numbers in the order the callback would get them
    Merged merged;
    // Its size is also the number of lines given to Reset, so a line that wins nothing still needs
    // its 0: {3, 0} is two lines, {3} is one. Unnumbered datagrams and second copies win nothing,
    // even when delivered.
    std::vector<uint64_t> won;  // first copies per line, A then B
    std::vector<Event> events;
};

void PrintTo(const PatternCase& row, std::ostream* os)
{
    *os << row.name;
}

// Offset, size and byte order. The big-endian fields start at byte 8, so a reader that ignored the
// offset would take filler for the number.
constexpr SSeqField kLittle4{0, 4, false};
constexpr SSeqField kLittle8{0, 8, false};
constexpr SSeqField kBig4At8{8, 4, true};
constexpr SSeqField kBig8At8{8, 8, true};

// A datagram exactly as long as it must be: a read past its end is a read outside the allocation.
std::vector<char> Datagram(const SSeqField& field, int64_t number)
{
    // One past the number's last byte: kBig4At8 gives 12, so its short datagram has 11 bytes.
    const size_t end = field.offset + field.size;
    if (number == kShort)
    {
        return std::vector<char>(end - 1, '\x5a');
    }
    // The filler is not zero, so a byte read from the wrong place changes the number instead of
    // passing as a leading zero.
    std::vector<char> bytes(end, '\x5a');
    // Unsigned, so that the shifts below work on plain bits.
    const auto value = static_cast<uint64_t>(number);
    for (uint32_t i = 0; i < field.size; ++i)
    {
        // Big-endian puts the highest byte first: with size 4 the shifts run 24, 16, 8, 0, and
        // little-endian runs 0, 8, 16, 24. The number 1 thus ends in the last byte or the first.
        const uint32_t shift = field.bigEndian ? 8 * (field.size - 1 - i) : 8 * i;
        // The shift binds tighter than the mask, so this takes one byte of the shifted value. Bits
        // above the field's size are dropped, so a row's number has to fit its field.
        bytes[field.offset + i] = static_cast<char>(value >> shift & 0xff);
    }
    return bytes;
}

// Empty, since the recorder and the sequencer are locals of the test and no row sees the state of
// another.
class LineSequencerPatternTest : public ::testing::TestWithParam<PatternCase>
{
};

// Plays the arrivals in order, keeps the numbers for which Accept returned true, closes the open
// holes with a last Poll and only then compares.
TEST_P(LineSequencerPatternTest, DeliversAndCountsExactly)
{
    const PatternCase& row = GetParam();
    CRecorder recorder;
    // Declared after the recorder and so destroyed before it: the pointer given to Reset stays
    // valid for the sequencer's whole life.
    CLineSequencer sequencer;
    const int32_t lines = static_cast<int32_t>(row.won.size());
    ASSERT_EQ(sequencer.Reset(row.field, lines, row.arbitrate, kTimeoutNs, &recorder), 0);

    std::vector<int64_t> delivered;
    // Time of the latest step, polls included, from which the closing Poll is reckoned.
    int64_t last = 0;
    for (const Arrival& arrival : row.arrivals)
    {
        last = arrival.atNs;
        if (arrival.line == kPoll)
        {
            sequencer.Poll(arrival.atNs);
            continue;
        }
        // Built anew for each arrival and sized exactly, so the bytes handed to Accept live only
        // until the end of this step.
        const std::vector<char> bytes = Datagram(row.field, arrival.number);
        if (sequencer.Accept(arrival.line, bytes.data(), static_cast<uint32_t>(bytes.size()), arrival.atNs))
        {
            // The number comes from the row and not from the bytes, which lets a short datagram be
            // noted as kShort.
            delivered.push_back(arrival.number);
        }
    }
    // Without this, a hole at the end of a pattern would still be waiting. In
    // Wrap32LostAcrossTheWrap the last arrival is at 1 ns and the timeout is 1000 ns, so the
    // merged gap can only be told by this call, at 10001 ns.
    sequencer.Poll(last + 10 * kTimeoutNs);  // every hole judged

    EXPECT_EQ(delivered, row.delivered) << "the datagrams the callback would have had";
    EXPECT_EQ(recorder.events, row.events) << "gaps and resets, in the order told";
    // Delivered and unnumbered are taken from Merged() and the other five from this object, so a
    // new count has to be compared with the right one of the two.
    const Vorn_Lx8::SSeqCounts& merged = sequencer.MergedWindow();
    EXPECT_EQ(sequencer.Merged().delivered, row.merged.delivered) << "delivered";
    EXPECT_EQ(merged.duplicates, row.merged.duplicates) << "duplicates";
    EXPECT_EQ(merged.late, row.merged.late) << "late";
    EXPECT_EQ(merged.resets, row.merged.resets) << "resets";
    EXPECT_EQ(merged.gaps, row.merged.gaps) << "gaps on every line";
    EXPECT_EQ(merged.missing, row.merged.missing) << "numbers missing on every line";
    EXPECT_EQ(sequencer.Merged().unnumbered, row.merged.unnumbered) << "unnumbered";
    for (int32_t line = 0; line < lines; ++line)
    {
        EXPECT_EQ(sequencer.Line(line).won, row.won[static_cast<size_t>(line)]) << "first copies of line " << line;
    }
}

// The rows fix when a hole becomes a gap and when a jump back becomes a reset. After A's 3 at 1
// ns, the poll at 1001 ns tells 2 as a merged gap; a copy at 3 ns instead fills the hole, though
// A's own gap remains. Going from 5000 to 905 is 4095 back and late, while 10000 to 5 is 9995 back
// and a reset. Datagrams are not held to restore the order: 3 goes out before 2.
INSTANTIATE_TEST_SUITE_P(
    Patterns, LineSequencerPatternTest,
    ::testing::Values(PatternCase{"InOrderOnBoth",
                                  kLittle4,
                                  true,
                                  {{kA, 1, 0}, {kB, 1, 1}, {kA, 2, 2}, {kB, 2, 3}, {kA, 3, 4}, {kB, 3, 5}},
                                  {1, 2, 3},
                                  {3, 3, 0, 0, 0, 0, 0},
                                  {3, 0},
                                  {}},
                      // B fills in what A lost: a gap of A alone, none merged
                      PatternCase{"OneLostOnA",
                                  kLittle4,
                                  true,
                                  {{kA, 1, 0}, {kB, 1, 1}, {kB, 2, 2}, {kA, 3, 3}, {kB, 3, 4}},
                                  {1, 2, 3},
                                  {3, 2, 0, 0, 0, 0, 0},
                                  {2, 1},
                                  {{'g', kA, 2, 1}}},
                      PatternCase{"OneLostOnBoth",
                                  kLittle4,
                                  true,
                                  {{kA, 1, 0}, {kB, 1, 1}, {kA, 3, 2}, {kB, 3, 3}},
                                  {1, 3},
                                  {2, 2, 0, 0, 1, 1, 0},
                                  {2, 0},
                                  {{'g', kA, 2, 1}, {'g', kB, 2, 1}, {'g', kMergedLine, 2, 1}}},
                      // B's copy of 2 comes after A's 3, inside the timeout: delivered when it comes, no gap
                      PatternCase{"LateWithinTheTimeout",
                                  kLittle4,
                                  true,
                                  {{kA, 1, 0}, {kB, 1, 1}, {kA, 3, 2}, {kB, 2, 3}, {kB, 3, 4}},
                                  {1, 3, 2},
                                  {3, 2, 1, 0, 0, 0, 0},
                                  {2, 1},
                                  {{'g', kA, 2, 1}}},
                      // told as a gap when the timeout passed, delivered and counted late when it came after all
                      PatternCase{"LateAfterTheGapWasTold",
                                  kLittle4,
                                  true,
                                  {{kA, 1, 0}, {kA, 3, 1}, {kPoll, 0, 1 + kTimeoutNs}, {kA, 2, 2 + kTimeoutNs}},
                                  {1, 3, 2},
                                  {3, 0, 1, 0, 1, 1, 0},
                                  {3},
                                  {{'g', kA, 2, 1}, {'g', kMergedLine, 2, 1}}},
                      PatternCase{"DuplicateOnTheSameLineArbitrated",
                                  kLittle4,
                                  true,
                                  {{kA, 1, 0}, {kA, 2, 1}, {kA, 2, 2}, {kA, 3, 3}},
                                  {1, 2, 3},
                                  {3, 1, 0, 0, 0, 0, 0},
                                  {3},
                                  {}},
                      PatternCase{"DuplicateOnTheSameLineMerged",
                                  kLittle4,
                                  false,
                                  {{kA, 1, 0}, {kA, 2, 1}, {kA, 2, 2}, {kA, 3, 3}},
                                  {1, 2, 2, 3},
                                  {4, 1, 0, 0, 0, 0, 0},
                                  {3},
                                  {}},
                      // a jump back by more than the window on A: A and merged start again; B's copy is a duplicate
                      PatternCase{"Reset",
                                  kLittle4,
                                  true,
                                  {{kA, 10000, 0}, {kB, 10000, 1}, {kA, 5, 2}, {kB, 5, 3}, {kA, 6, 4}, {kB, 6, 5}},
                                  {10000, 5, 6},
                                  {3, 3, 0, 1, 0, 0, 0},
                                  {3, 0},
                                  {{'r', kA, 10000, 5}, {'r', kMergedLine, 10000, 5}, {'r', kB, 10000, 5}}},
                      // a jump back inside the window is late, not a reset
                      PatternCase{"JumpBackInsideTheWindowIsNoReset",
                                  kLittle4,
                                  true,
                                  {{kA, 5000, 0}, {kA, 5000 - 4095, 1}},
                                  {5000, 5000 - 4095},
                                  {2, 0, 1, 0, 0, 0, 0},
                                  {2},
                                  {}},
                      PatternCase{"Wrap32InOrder",
                                  kLittle4,
                                  true,
                                  {{kA, 0xfffffffe, 0}, {kA, 0xffffffff, 1}, {kA, 0, 2}, {kA, 1, 3}},
                                  {0xfffffffe, 0xffffffff, 0, 1},
                                  {4, 0, 0, 0, 0, 0, 0},
                                  {4},
                                  {}},
                      PatternCase{"Wrap32LostAcrossTheWrap",
                                  kLittle4,
                                  true,
                                  {{kA, 0xfffffffe, 0}, {kA, 1, 1}},
                                  {0xfffffffe, 1},
                                  {2, 0, 0, 0, 1, 2, 0},
                                  {2},
                                  {{'g', kA, 0xffffffff, 2}, {'g', kMergedLine, 0xffffffff, 2}}},
                      // eight bytes do not wrap at 2^32
                      PatternCase{"SixtyFourBitsPast2To32",
                                  kLittle8,
                                  true,
                                  {{kA, 0xffffffff, 0}, {kA, 0x100000000, 1}, {kA, 0x100000002, 2}},
                                  {0xffffffff, 0x100000000, 0x100000002},
                                  {3, 0, 0, 0, 1, 1, 0},
                                  {3},
                                  {{'g', kA, 0x100000001, 1}, {'g', kMergedLine, 0x100000001, 1}}},
                      PatternCase{"BigEndianFourBytes",
                                  kBig4At8,
                                  true,
                                  {{kA, 1, 0}, {kA, 2, 1}, {kA, 4, 2}},
                                  {1, 2, 4},
                                  {3, 0, 0, 0, 1, 1, 0},
                                  {3},
                                  {{'g', kA, 3, 1}, {'g', kMergedLine, 3, 1}}},
                      PatternCase{"BigEndianEightBytes",
                                  kBig8At8,
                                  true,
                                  {{kA, 0x0102030405060708, 0}, {kA, 0x010203040506070a, 1}},
                                  {0x0102030405060708, 0x010203040506070a},
                                  {2, 0, 0, 0, 1, 1, 0},
                                  {2},
                                  {{'g', kA, 0x0102030405060709, 1}, {'g', kMergedLine, 0x0102030405060709, 1}}},
                      // delivered as it is, on both lines, and nothing read past its end
                      PatternCase{"TooShortToHoldTheNumber",
                                  kBig4At8,
                                  true,
                                  {{kA, 1, 0}, {kA, kShort, 1}, {kB, kShort, 2}, {kA, 2, 3}},
                                  {1, kShort, kShort, 2},
                                  {4, 0, 0, 0, 0, 0, 2},
                                  {2, 0},
                                  {}}),
    [](const ::testing::TestParamInfo<PatternCase>& info) { return info.param.name; });

// Reset answers -1 to a setup it refuses and 0 to one it takes. The calls share one object, so the
// last also shows that a refusal does not spoil a later start.
TEST(LineSequencerTest, RefusesWhatItCannotServe)
{
    CLineSequencer sequencer;
    // A default-made field means that none is configured, and is refused rather than read as a
    // field at offset 0.
    EXPECT_EQ(sequencer.Reset(SSeqField{}, 1, false, 0, nullptr), -1) << "no field configured";
    EXPECT_EQ(sequencer.Reset(kLittle4, 0, false, 0, nullptr), -1) << "no line";
    EXPECT_EQ(sequencer.Reset(kLittle4, CLineSequencer::kMaxLines + 1, false, 0, nullptr), -1) << "too many lines";
    // The bound itself is allowed. A null event receiver and a timeout of 0 are no grounds for
    // refusal either.
    EXPECT_EQ(sequencer.Reset(kLittle4, CLineSequencer::kMaxLines, false, 0, nullptr), 0);
}

// A second start begins with nothing remembered: the first number after it is no duplicate.
TEST(LineSequencerTest, ResetForgetsTheLastRun)
{
    CLineSequencer sequencer;
    // Arbitration is on because only then does Accept return false for a second copy, which is
    // what shows that the number was remembered.
    ASSERT_EQ(sequencer.Reset(kLittle4, 1, true, kTimeoutNs, nullptr), 0);
    const std::vector<char> seven = Datagram(kLittle4, 7);
    ASSERT_TRUE(sequencer.Accept(0, seven.data(), 4, 0));
    // Makes sure there is something to forget; otherwise the second start would prove nothing.
    ASSERT_FALSE(sequencer.Accept(0, seven.data(), 4, 1));
    ASSERT_EQ(sequencer.Reset(kLittle4, 1, true, kTimeoutNs, nullptr), 0);
    EXPECT_TRUE(sequencer.Accept(0, seven.data(), 4, 2));
    // One and not three: the counts of the line start again together with its memory of numbers.
    EXPECT_EQ(sequencer.Line(0).datagrams, 1U);
    EXPECT_EQ(sequencer.MergedWindow().duplicates, 0U);
}

}  // namespace

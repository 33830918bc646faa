// The sequence keys as the library and `vornmd check` read them: a field only when all three are
// given and sound; arbitrate and the gap timeout refused without one; each problem named.
#include "src/options/LineOptions.h"

#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "public/config/IniReader.h"

namespace
{

using namespace Vorn_Lx8;

// One row of the table: the lines added to section config of an ini file, and what
// ReadLx8LineOptions has to leave in its result. The test writes the file, reads it back through
// CIniReader and compares member by member, so a new row needs no new code.
struct OptionsCase
{
    const char* name;
    std::string text;
    // True as soon as one of the keys is in the file, even if it is refused: lines_mode or
    // gap_timeout_us alone sets it. Only the row without these keys expects false.
    bool anyKey;
    // Left as {} in each row whose field is refused. A partly sound field is not kept in parts:
    // offset 0 with size 2 gives {}, not {0, 2, false}.
    SSeqField field;
    bool arbitrate;
    // Judged apart from the field: 100 without a field is kept although kNeedsSeq is told, while
    // 60000001 is refused and the default stays. 0 is a value in range, not a missing one.
    int64_t gapTimeoutUs;
    // Bits joined with or, since one file can have several problems: size 3 with arbitrate gives
    // kSeqBadSize | kNeedsSeq.
    uint32_t problems;
};

// GoogleTest finds this by the argument's type and shows the row's name in a failure instead of
// its raw bytes.
void PrintTo(const OptionsCase& row, std::ostream* os)
{
    *os << row.name;
}

class ReadLx8LineOptionsTest : public ::testing::TestWithParam<OptionsCase>
{
protected:
    vorn_test::TempDir m_dir;
};

TEST_P(ReadLx8LineOptionsTest, TakesTheFieldOnlyWhenSound)
{
    const OptionsCase& row = GetParam();
    const std::string path = m_dir.File("md.ini");
    // The row's text comes last, so its keys fall into section config. The address before it shows
    // that a key of another kind does not set anyKey.
    vorn_test::WriteFile(path, "[config]\nmulticast_addr=239.1.1.1\n" + row.text);
    CIniReader reader;
    // An assertion, not an expectation: without a file read, the comparisons below would say
    // nothing about the keys.
    ASSERT_TRUE(reader.ReadConfig(path));
    Lx8LineOptions options;
    options.problems = 0xffff;  // stale, so that a field left unwritten shows
    ReadLx8LineOptions(reader, options);
    EXPECT_EQ(options.anyKey, row.anyKey);
    EXPECT_EQ(options.field.offset, row.field.offset);
    EXPECT_EQ(options.field.size, row.field.size);
    EXPECT_EQ(options.field.bigEndian, row.field.bigEndian);
    EXPECT_EQ(options.arbitrate, row.arbitrate);
    EXPECT_EQ(options.gapTimeoutUs, row.gapTimeoutUs);
    EXPECT_EQ(options.problems, row.problems);
}

// A sound field, {0, 8, true}, for rows that test another key. It ends in a newline so that the
// next key can be appended directly.
const std::string kSeq = "seq_offset=0\nseq_size=8\nseq_order=big\n";

// The offset is judged together with the size: eight bytes at 1016 end at 1024 and are taken, at
// 1017 they would end at 1025 and give kSeqBadOffset. Each name becomes part of a test name, so it
// must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadLx8LineOptionsTest,
    ::testing::Values(
        OptionsCase{"NoKeyIsNoCheck", "", false, {}, false, kDefaultGapTimeoutUs, 0},
        OptionsCase{"AllThree", kSeq, true, {0, 8, true}, false, kDefaultGapTimeoutUs, 0},
        OptionsCase{"LittleFourInTheHeader",
                    "seq_offset=4\nseq_size=4\nseq_order=little\n",
                    true,
                    {4, 4, false},
                    false,
                    kDefaultGapTimeoutUs,
                    0},
        OptionsCase{"Arbitrate", kSeq + "lines_mode=arbitrate\ngap_timeout_us=250\n", true, {0, 8, true}, true, 250, 0},
        OptionsCase{
            "MergeSaidOutright", kSeq + "lines_mode=merge\n", true, {0, 8, true}, false, kDefaultGapTimeoutUs, 0},
        OptionsCase{"ZeroTimeout", kSeq + "gap_timeout_us=0\n", true, {0, 8, true}, false, 0, 0},
        OptionsCase{"LastByteOfTheBuffer",
                    "seq_offset=1016\nseq_size=8\nseq_order=little\n",
                    true,
                    {1016, 8, false},
                    false,
                    kDefaultGapTimeoutUs,
                    0},
        // the order is not guessed either
        OptionsCase{
            "OrderMissing", "seq_offset=0\nseq_size=4\n", true, {}, false, kDefaultGapTimeoutUs, kSeqIncomplete},
        OptionsCase{"SizeNeitherFourNorEight",
                    "seq_offset=0\nseq_size=2\nseq_order=little\n",
                    true,
                    {},
                    false,
                    kDefaultGapTimeoutUs,
                    kSeqBadSize},
        OptionsCase{"OffsetPastTheBuffer",
                    "seq_offset=1017\nseq_size=8\nseq_order=little\n",
                    true,
                    {},
                    false,
                    kDefaultGapTimeoutUs,
                    kSeqBadOffset},
        OptionsCase{"OffsetNotANumber",
                    "seq_offset=8k\nseq_size=8\nseq_order=little\n",
                    true,
                    {},
                    false,
                    kDefaultGapTimeoutUs,
                    kSeqBadOffset},
        OptionsCase{"NegativeOffset",
                    "seq_offset=-1\nseq_size=8\nseq_order=little\n",
                    true,
                    {},
                    false,
                    kDefaultGapTimeoutUs,
                    kSeqBadOffset},
        OptionsCase{"OrderMisspelt",
                    "seq_offset=0\nseq_size=4\nseq_order=network\n",
                    true,
                    {},
                    false,
                    kDefaultGapTimeoutUs,
                    kSeqBadOrder},
        OptionsCase{
            "ArbitrateWithoutTheField", "lines_mode=arbitrate\n", true, {}, false, kDefaultGapTimeoutUs, kNeedsSeq},
        OptionsCase{"GapTimeoutWithoutTheField", "gap_timeout_us=100\n", true, {}, false, 100, kNeedsSeq},
        OptionsCase{"ArbitrateWithABadField",
                    "seq_offset=0\nseq_size=3\nseq_order=big\nlines_mode=arbitrate\n",
                    true,
                    {},
                    false,
                    kDefaultGapTimeoutUs,
                    kSeqBadSize | kNeedsSeq},
        OptionsCase{
            "ModeMisspelt", kSeq + "lines_mode=first\n", true, {0, 8, true}, false, kDefaultGapTimeoutUs, kModeBad},
        OptionsCase{"TimeoutAboveItsBound",
                    kSeq + "gap_timeout_us=60000001\n",
                    true,
                    {0, 8, true},
                    false,
                    kDefaultGapTimeoutUs,
                    kGapBad}),
    [](const ::testing::TestParamInfo<OptionsCase>& info) { return info.param.name; });

}  // namespace

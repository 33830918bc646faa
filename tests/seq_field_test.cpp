// Reading the configured number: both orders and sizes, at the datagram's end and one byte short
// (nothing read), and the distance of two numbers across the wrap of their width.
#include "src/lines/SeqField.h"

#include <cstdint>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using Vorn_Lx8::SSeqField;

struct ReadCase
{
    const char* name;
    SSeqField field;
    std::vector<unsigned char> bytes;  // the whole datagram, allocated to its exact length
    bool read;
    uint64_t number;
};

void PrintTo(const ReadCase& row, std::ostream* os)
{
    *os << row.name;
}

class SeqFieldReadTest : public ::testing::TestWithParam<ReadCase>
{
};

TEST_P(SeqFieldReadTest, ReadsOnlyWhatTheDatagramHolds)
{
    const ReadCase& row = GetParam();
    const std::vector<char> datagram(row.bytes.begin(), row.bytes.end());
    uint64_t number = 0x5a5a;
    EXPECT_EQ(row.field.Read(datagram.data(), static_cast<uint32_t>(datagram.size()), number), row.read);
    EXPECT_EQ(number, row.read ? row.number : 0x5a5a) << "a refused read leaves the number alone";
}

INSTANTIATE_TEST_SUITE_P(
    Fields, SeqFieldReadTest,
    ::testing::Values(
        ReadCase{"LittleFour", {0, 4, false}, {1, 2, 3, 4}, true, 0x04030201},
        ReadCase{"BigFour", {0, 4, true}, {1, 2, 3, 4}, true, 0x01020304},
        ReadCase{"LittleEightAtTheEnd", {2, 8, false}, {9, 9, 1, 2, 3, 4, 5, 6, 7, 0x80}, true, 0x8007060504030201},
        ReadCase{"BigEightAtTheEnd", {2, 8, true}, {9, 9, 1, 2, 3, 4, 5, 6, 7, 0x80}, true, 0x0102030405060780},
        ReadCase{"OneByteShort", {2, 4, false}, {9, 9, 1, 2, 3}, false, 0},
        ReadCase{"ShorterThanTheField", {0, 8, false}, {1, 2, 3}, false, 0},
        ReadCase{"Empty", {0, 4, false}, {}, false, 0},
        // an offset near the top of 32 bits must not wrap the bound and pass it
        ReadCase{"OffsetThatWouldWrap", {0xfffffffe, 4, false}, {1, 2, 3, 4, 5, 6}, false, 0},
        ReadCase{"NotConfigured", {0, 0, false}, {1, 2, 3, 4}, false, 0}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(SeqFieldTest, DistanceFollowsTheWidthsWrap)
{
    const SSeqField four{0, 4, false};
    const SSeqField eight{0, 8, false};
    EXPECT_EQ(four.Distance(0, 0xffffffff), 1) << "0 follows 2^32-1 in four bytes";
    EXPECT_EQ(four.Distance(0xffffffff, 0), -1);
    EXPECT_EQ(four.Distance(0x80000000, 0), INT32_MIN) << "half the circle away reads as behind";
    EXPECT_EQ(eight.Distance(0x100000000, 0xffffffff), 1) << "eight bytes do not wrap at 2^32";
    EXPECT_EQ(eight.Distance(0, UINT64_MAX), 1);
    EXPECT_EQ(four.Add(0xffffffff, 2), 1U);
    EXPECT_EQ(eight.Add(0xffffffff, 2), 0x100000001U);
}

}  // namespace

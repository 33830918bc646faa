/*
 * Pins down the byte-level behaviour of CVekCharArray, a fixed-size text buffer: truncation, NUL
 * filling, termination, clearing and conversion. Most checks use an 8-byte buffer and compare its
 * whole contents, so stray writes and leftovers show up as well as wrong text.
 */
#include "public/string/vek_string_base.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "include/DateType.h"

using namespace std::string_literals;
using Vorn_Lx8::CVekCharArray;

namespace
{

constexpr std::size_t kSize = 8;
using CSmall = CVekCharArray<kSize>;

std::string Bytes(const CSmall& buffer)
{
    // The explicit length keeps NULs and whatever follows them, which building from a C string
    // would lose.
    return std::string(buffer.m_value, kSize);
}

// Names each generated test after its row.
template <typename T>
std::string RowName(const ::testing::TestParamInfo<T>& info)
{
    return info.param.name;
}

struct CopyCase
{
    const char* name;
    const char* source;
    std::string expected;  // all kSize bytes after the copy
};

std::ostream& operator<<(std::ostream& os, const CopyCase& row)
{
    return os << row.name;
}

class UnSafeCopyFromTest : public ::testing::TestWithParam<CopyCase>
{
};

TEST_P(UnSafeCopyFromTest, CopiesAtMostNMinusOneAndTerminates)
{
    const CopyCase& row = GetParam();
    CSmall buffer;
    // Filler that no source contains, so untouched bytes stand out from copied or zeroed ones.
    std::memset(buffer.m_value, 'Z', kSize);

    CSmall& result = buffer.UnSafeCopyFrom(row.source);

    EXPECT_EQ(&result, &buffer) << "must return the buffer itself";
    EXPECT_EQ(Bytes(buffer), row.expected) << "bytes of the buffer after the copy";
}

// The s suffix keeps embedded NULs in the expected text. Eight characters lose their last one, as
// the eighth byte is reserved for the terminator.
const CopyCase kCopyCases[] = {
    {"NullLeavesBuffer", nullptr, "ZZZZZZZZ"},
    {"EmptyFillsWithNul", "", std::string(kSize, '\0')},
    {"ShortFillsRestWithNul", "ab", "ab\0\0\0\0\0\0"s},
    {"NMinusOneFits", "abcdefg", "abcdefg\0"s},
    {"NIsCut", "abcdefgh", "abcdefg\0"s},
    {"LongerIsCut", "abcdefghijklmnop", "abcdefg\0"s},
};

INSTANTIATE_TEST_SUITE_P(Sources, UnSafeCopyFromTest, ::testing::ValuesIn(kCopyCases), RowName<CopyCase>);

TEST(VekCharArrayTest, DefaultConstructionIsEmptyText)
{
    const CSmall buffer;
    EXPECT_EQ(buffer.m_value[0], '\0');
    EXPECT_STREQ(static_cast<const char*>(buffer), "");
}

TEST(VekCharArrayTest, ClearEndsTextAtFirstByte)
{
    CSmall buffer;
    buffer.UnSafeCopyFrom("abc");
    buffer.Clear();
    // The old "bc" stays behind the new terminator, so clearing does not wipe the contents.
    EXPECT_EQ(Bytes(buffer), "\0bc\0\0\0\0\0"s) << "Clear sets the first byte only";
}

TEST(VekCharArrayTest, ConversionYieldsTheFieldItself)
{
    CSmall buffer;
    buffer.UnSafeCopyFrom("abc");
    EXPECT_EQ(static_cast<const char*>(buffer), buffer.m_value);
}

TEST(VekCharArrayTest, ConvertingConstructorCopiesArrayToFront)
{
    // The character after the NUL shows that the whole array is copied, not just its text.
    const char shorter[4] = {'a', 'b', '\0', 'c'};
    const CSmall front(shorter);
    EXPECT_EQ(std::string(front.m_value, sizeof shorter), std::string(shorter, sizeof shorter))
        << "all bytes of the array, the NUL among them, must land at the front";

    const char full[kSize] = {'0', '1', '2', '3', '4', '5', '6', '\0'};
    const CSmall whole(full);
    EXPECT_EQ(Bytes(whole), std::string(full, kSize));
}

TEST(VekCharArrayTest, AddressTypeKeeps255Bytes)
{
    Vorn_Lx8::CIPType address;
    // Longer than the buffer, so 45 of the 300 characters must be cut.
    const std::string text(300, '7');
    address.UnSafeCopyFrom(text.c_str());
    EXPECT_EQ(std::strlen(address), 255u) << "a 256-byte buffer holds 255 characters and the NUL";
    EXPECT_EQ(std::string(address), text.substr(0, 255));
}

}  // namespace

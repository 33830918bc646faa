/*
 * Writes INI text to a temporary file, loads it through the reader and looks keys up again, so
 * parsing and conversion are tested together through the public calls. Tables of rows drive the
 * syntax, integer and floating-point tests, each row becoming a named test of its own. The
 * remaining tests cover defaults, failed loads, repeated loads and noisy input. They all share one
 * fixture that owns the directory and the reader, and a lookup means something only after a load,
 * since each load replaces what the one before it stored.
 */
#include "public/config/IniReader.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "TestSupport.h"

using namespace std::string_literals;
using Vorn_Lx8::CIniReader;

namespace
{

// Two defaults that no row stores, so that a lookup tells absence from any stored value.
const char* const kAbsentA = "\001absent-a";
const char* const kAbsentB = "\001absent-b";

// Names each generated test after its row.
template <typename T>
std::string RowName(const ::testing::TestParamInfo<T>& info)
{
    // The test framework accepts only letters, digits and underscores here and wants each name
    // once per suite, so row names must keep to that.
    return info.param.name;
}

// One reader lives through a whole test, so a test that loads twice checks what the second load
// does to the state left by the first. Each test gets a fresh fixture.
class IniReaderTest : public ::testing::Test
{
protected:
    bool Load(const std::string& text)
    {
        // The same path is written again on every call, so a second Load changes the content and
        // not the file name.
        const std::string path = m_dir.File("test.ini");
        vorn_test::WriteFile(path, text);
        return m_reader.ReadConfig(path);
    }

    vorn_test::TempDir m_dir;
    CIniReader m_reader;
};

// ---- Syntax: one file per row, one lookup, present or not and the value stored.

struct SyntaxCase
{
    const char* name;
    // A std::string and not a character pointer, since some rows hold NUL bytes. Those rows need
    // the s suffix on their literals; without it the text would end at the first NUL.
    std::string text;
    std::string section;
    std::string key;
    bool present;
    std::string value;
};

// Lets a failure print the row's name. Without it the framework would dump the raw bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const SyntaxCase& row)
{
    return os << row.name;
}

class IniSyntaxTest : public IniReaderTest, public ::testing::WithParamInterface<SyntaxCase>
{
};

// Looks the key up twice with different defaults, then compares the value only if the row says the
// key is present.
TEST_P(IniSyntaxTest, LookupFindsWhatTheLineMeans)
{
    const SyntaxCase& row = GetParam();
    ASSERT_TRUE(Load(row.text)) << "an existing file must read";

    const std::string a = m_reader.ReadString(row.section.c_str(), row.key.c_str(), kAbsentA);
    const std::string b = m_reader.ReadString(row.section.c_str(), row.key.c_str(), kAbsentB);
    // An absent key returns both defaults, so both comparisons are false. A stored value can equal
    // at most one of the two, so at least one comparison is true, even for a value that happens to
    // match a default.
    const bool present = a != kAbsentA || b != kAbsentB;
    ASSERT_EQ(present, row.present) << "[" << row.section << "] " << row.key << (row.present ? " missing" : " found")
                                    << (present ? " with value '" + a + "'" : "");
    if (row.present)
    {
        EXPECT_EQ(a, row.value) << "value of [" << row.section << "] " << row.key;
    }
}

// Lines have no length limit; the whole file has, at 1 MiB.
const std::string kLongValue(1000 * 1024, 'v');

// Rows that look alike pin down the order of the parsing steps. A bracket pair makes a header even
// in a value or a trailing comment, so "k=[other]" opens the section other and stores no k, while
// a line starting with # is skipped first. Only the first CR of a line goes, and after the
// trimming: "k=v  \r" keeps its two blanks, and "a\rb\r" becomes "ab\r". The long rows hold
// 1,024,000 bytes of value, which leaves 24,576 below the file limit. kLongValue must stay defined
// above this table, which copies it during initialization.
const SyntaxCase kSyntaxCases[] = {
    {"EmptyFile", "", "config", "k", false, ""},
    {"CommentsOnly", "# k=1\n#[config]\n#\n", "config", "k", false, ""},
    {"PlainKey", "[config]\nk=v\n", "config", "k", true, "v"},
    {"DuplicateKeyLaterWins", "[config]\nk=1\nk=2\n", "config", "k", true, "2"},
    {"CommentAfterValue", "[config]\nk=abc \t # note\n", "config", "k", true, "abc"},
    {"HashRightAfterEqual", "[config]\nk=#note\n", "config", "k", true, ""},
    {"NothingAfterEqual", "[config]\nk=\n", "config", "k", true, ""},
    {"BlanksOnlyValue", "[config]\nk= \t \n", "config", "k", true, ""},
    {"KeyAndValueTrimmed", "[config]\n \tk \t=  v \t\n", "config", "k", true, "v"},
    {"FurtherEqualKept", "[config]\nk=a=b\n", "config", "k", true, "a=b"},
    {"InnerBlanksKept", "[config]\nmy key = a \t b\n", "config", "my key", true, "a \t b"},
    {"LineStartingWithEqual", "[config]\n=v\n", "config", "", false, ""},
    {"BlanksThenEqual", "[config]\n \t =v\n", "config", "", false, ""},
    {"LineWithoutEqual", "[config]\nk\n", "config", "k", false, ""},
    {"BlankLineBetween", "[config]\n \t \n\nk=v\n", "config", "k", true, "v"},
    {"IndentedComment", "[config]\n  # k=v\n", "config", "# k", false, ""},
    {"HashInsideKey", "[config]\nk#x=v\n", "config", "k#x", false, ""},
    {"HeaderBlanksOutside", "  [config]  \nk=v\n", "config", "k", true, "v"},
    {"HeaderCommentAfter", "[config] # main\nk=v\n", "config", "k", true, "v"},
    {"HeaderBlanksInsideNotTrimmed", "[ config ]\nk=v\n", "config", "k", false, ""},
    {"HeaderBlanksInsideKept", "[ config ]\nk=v\n", " config ", "k", true, "v"},
    {"EmptyBrackets", "[]\nk=v\n", "", "k", true, "v"},
    {"CloseBeforeOpen", "]name[\nk=v\n", "name", "k", true, "v"},
    {"FirstBracketsOnly", "[a]b]\nk=v\n", "a", "k", true, "v"},
    {"BracketsInValueMakeHeader", "[config]\nk=[other]\nx=1\n", "other", "x", true, "1"},
    {"BracketsInValueLoseKey", "[config]\nk=[other]\n", "config", "k", false, ""},
    {"BracketsInCommentMakeHeader", "[config]\nk=v # see [other]\nx=1\n", "other", "x", true, "1"},
    {"BracketsInCommentLineIgnored", "[config]\n#[other]\nx=1\n", "config", "x", true, "1"},
    {"CrlfHeaderAndKey", "[config]\r\nk=v\r\n", "config", "k", true, "v"},
    {"CrlfBlanksBeforeCrStay", "[config]\r\nk=v  \r\n", "config", "k", true, "v  "},
    {"CrlfNothingAfterEqual", "[config]\r\nk=\r\n", "config", "k", true, ""},
    {"CrlfCommentAfterValue", "[config]\r\nk=v # c\r\n", "config", "k", true, "v"},
    {"OnlyFirstCrRemoved", "[config]\nk=a\rb\r\n", "config", "k", true, "ab\r"},
    {"LoneCrLineIgnored", "[config]\r\n\r\nk=v\r\n", "config", "k", true, "v"},
    {"LastLineWithoutLf", "[config]\nk=v", "config", "k", true, "v"},
    {"LastLineCrWithoutLf", "[config]\r\nk=v\r", "config", "k", true, "v"},
    {"SectionCaseSensitive", "[Config]\nk=v\n", "config", "k", false, ""},
    {"KeyCaseSensitive", "[config]\nKey=v\n", "config", "key", false, ""},
    {"KeyBeforeAnySectionDropped", "k=v\n[config]\n", "config", "k", false, ""},
    {"KeyBeforeAnySectionNotUnnamed", "k=v\n[config]\n", "", "k", false, ""},
    {"RepeatedSectionKeepsEarlierKeys", "[config]\na=1\n[other]\nb=2\n[config]\nc=3\n", "config", "a", true, "1"},
    {"RepeatedSectionAddsKeys", "[config]\na=1\n[other]\nb=2\n[config]\nc=3\n", "config", "c", true, "3"},
    {"RepeatedSectionLaterWins", "[config]\na=1\n[config]\na=2\n", "config", "a", true, "2"},
    {"OtherSectionSeparate", "[config]\na=1\n[other]\na=2\n", "config", "a", true, "1"},
    {"NulInsideValue", "[config]\nk=a\0b\nz=1\n"s, "config", "k", true, "a\0b"s},
    {"NulLineThenKey", "[config]\n\0\0=\0\nk=v\n"s, "config", "k", true, "v"},
    {"NulBeforeHash", "[config]\nk=a\0#b\n"s, "config", "k", true, "a\0"s},
    {"LongValue", "[config]\nk=" + kLongValue + "\n", "config", "k", true, kLongValue},
    {"KeyAfterLongComment", "[config]\n#" + kLongValue + "\nk=v\n", "config", "k", true, "v"},
};

// The row name ends the test name, as in Lines/IniSyntaxTest.LookupFindsWhatTheLineMeans/PlainKey,
// which can be used to run one row alone.
INSTANTIATE_TEST_SUITE_P(Lines, IniSyntaxTest, ::testing::ValuesIn(kSyntaxCases), RowName<SyntaxCase>);

// ---- Conversions: the value of one key through every integer reader.

struct IntegerCase
{
    const char* name;
    std::string value;
    // The full conversion; the three narrower fields are its low 32 or 16 bits, read as signed or
    // unsigned.
    int64_t asInt64;
    int32_t asInt32;
    uint16_t asUInt16;
    uint32_t asUInt32;
};

std::ostream& operator<<(std::ostream& os, const IntegerCase& row)
{
    return os << row.name;
}

class IniIntegerTest : public IniReaderTest, public ::testing::WithParamInterface<IntegerCase>
{
};

// Narrow readers cut the 64-bit result instead of clamping it: 65536 has its low 16 bits zero and
// reads as 0 through ReadUInt16, and -7 reads as 65536 - 7 = 65529.
TEST_P(IniIntegerTest, ConvertsLikeStrtolThenKeepsLowBits)
{
    const IntegerCase& row = GetParam();
    ASSERT_TRUE(Load("[config]\nk=" + row.value + "\n"));
    // Separates a parsing fault from a conversion fault. It also limits the rows: a value with a
    // #, or with a space or tab at either end, would not come back as written.
    ASSERT_EQ(m_reader.ReadString("config", "k", kAbsentA), row.value) << "the value must be stored as written";

    // No row expects 99, so a reader that wrongly falls back to the default shows up in every row.
    EXPECT_EQ(m_reader.ReadInt64("config", "k", 99), row.asInt64) << "ReadInt64";
    EXPECT_EQ(m_reader.ReadInt32("config", "k", 99), row.asInt32) << "ReadInt32";
    EXPECT_EQ(m_reader.ReadUInt16("config", "k", 99), row.asUInt16) << "ReadUInt16";
    EXPECT_EQ(m_reader.ReadUInt32("config", "k", 99), row.asUInt32) << "ReadUInt32";
}

// Saturation happens at 64 bits, before the cut. Too large a number becomes INT64_MAX, whose low
// bits are all ones, so it reads as -1 through ReadInt32 and 65535 through ReadUInt16; too small a
// one becomes INT64_MIN and reads as 0 in the narrow types. "0x10" gives 0 because base ten stops
// at the x. The NUL rows use a character list, which keeps the bytes after the NUL.
const IntegerCase kIntegerCases[] = {
    {"Plain", "42", 42, 42, 42, 42},
    {"LeadingZeros", "007", 7, 7, 7, 7},
    {"DigitsThenLetters", "12abc", 12, 12, 12, 12},
    {"DigitsThenBlank", "1 2", 1, 1, 1, 1},
    {"DecimalPoint", "1.9", 1, 1, 1, 1},
    {"LettersOnly", "abc", 0, 0, 0, 0},
    {"Empty", "", 0, 0, 0, 0},
    {"MinusOnly", "-", 0, 0, 0, 0},
    {"PlusOnly", "+", 0, 0, 0, 0},
    {"TwoSigns", "+-5", 0, 0, 0, 0},
    {"BlankAfterSign", "- 5", 0, 0, 0, 0},
    {"HexPrefix", "0x10", 0, 0, 0, 0},
    {"Plus", "+7", 7, 7, 7, 7},
    {"Minus", "-7", -7, -7, 65529, 4294967289u},
    {"MinusOne", "-1", -1, -1, 65535, 4294967295u},
    {"OtherWhiteSpaceSkipped", "\v\f \v12", 12, 12, 12, 12},
    {"UInt16Max", "65535", 65535, 65535, 65535, 65535},
    {"OneAboveUInt16", "65536", 65536, 65536, 0, 65536},
    {"Int32Max", "2147483647", INT32_MAX, INT32_MAX, 65535, 2147483647u},
    {"OneAboveInt32", "2147483648", 2147483648LL, INT32_MIN, 0, 2147483648u},
    {"UInt32Max", "4294967295", 4294967295LL, -1, 65535, 4294967295u},
    {"OneAboveUInt32", "4294967296", 4294967296LL, 0, 0, 0},
    {"Int32Min", "-2147483648", INT32_MIN, INT32_MIN, 0, 2147483648u},
    {"Int64Max", "9223372036854775807", INT64_MAX, -1, 65535, 4294967295u},
    {"Int64MaxSaturates", "9223372036854775808", INT64_MAX, -1, 65535, 4294967295u},
    {"HugeSaturates", "99999999999999999999999999abc", INT64_MAX, -1, 65535, 4294967295u},
    {"Int64Min", "-9223372036854775808", INT64_MIN, 0, 0, 0},
    {"HugeNegativeSaturates", "-99999999999999999999999", INT64_MIN, 0, 0, 0},
    {"NulEndsNumber", std::string{'7', '\0', '8'}, 7, 7, 7, 7},
    {"NulFirst", std::string{'\0', '5'}, 0, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Values, IniIntegerTest, ::testing::ValuesIn(kIntegerCases), RowName<IntegerCase>);

struct FloatCase
{
    const char* name;
    std::string value;
    double expected;
};

std::ostream& operator<<(std::ostream& os, const FloatCase& row)
{
    return os << row.name;
}

class IniFloatTest : public IniReaderTest, public ::testing::WithParamInterface<FloatCase>
{
};

// ReadFloat is checked against the row's double narrowed to float. Both comparisons allow a few
// units in the last place, and no row expects the default 99.
TEST_P(IniFloatTest, ConvertsLikeStrtod)
{
    const FloatCase& row = GetParam();
    ASSERT_TRUE(Load("[config]\nk=" + row.value + "\n"));

    EXPECT_DOUBLE_EQ(m_reader.ReadDouble("config", "k", 99.0), row.expected) << "ReadDouble";
    EXPECT_FLOAT_EQ(m_reader.ReadFloat("config", "k", 99.0f), static_cast<float>(row.expected)) << "ReadFloat";
}

// As with the integers, the longest numeric start counts and the rest is ignored: "3.5x" gives
// 3.5. Text with no number at the start gives 0 and not the default.
const FloatCase kFloatCases[] = {
    {"Plain", "1.5", 1.5},
    {"Exponent", "-2.25e3", -2250.0},
    {"Integer", "42", 42.0},
    {"NumberThenLetters", "3.5x", 3.5},
    {"LettersOnly", "abc", 0.0},
    {"Empty", "", 0.0},
    {"NulEndsNumber", std::string{'1', '\0', '2'}, 1.0},
};

INSTANTIATE_TEST_SUITE_P(Values, IniFloatTest, ::testing::ValuesIn(kFloatCases), RowName<FloatCase>);

// ---- Defaults and the life of the map.

TEST_F(IniReaderTest, AbsentSectionOrKeyGivesEveryDefault)
{
    ASSERT_TRUE(Load("[config]\nk=5\n"));
    // Covers both ways to miss: a known section without the key, and an unknown section whose key
    // name exists elsewhere. The second would fail if keys were looked up without their section.
    for (const auto& [section, key] : {std::pair{"config", "missing"}, std::pair{"missing", "k"}})
    {
        SCOPED_TRACE(std::string("[") + section + "] " + key);
        EXPECT_EQ(m_reader.ReadString(section, key, "dflt"), "dflt");
        EXPECT_EQ(m_reader.ReadInt32(section, key, -3), -3);
        EXPECT_EQ(m_reader.ReadUInt16(section, key, 1234), 1234);
        EXPECT_EQ(m_reader.ReadInt64(section, key, -5), -5);
        EXPECT_EQ(m_reader.ReadUInt32(section, key, 7u), 7u);
        EXPECT_FLOAT_EQ(m_reader.ReadFloat(section, key, 2.5f), 2.5f);
        EXPECT_DOUBLE_EQ(m_reader.ReadDouble(section, key, 3.5), 3.5);
    }
}

// Presence of the key decides about the default, not its content, so "k=" converts the empty text
// to 0 in each numeric reader.
TEST_F(IniReaderTest, EmptyValueGivesZeroNotTheDefault)
{
    ASSERT_TRUE(Load("[config]\nk=\n"));
    EXPECT_EQ(m_reader.ReadString("config", "k", "dflt"), "");
    EXPECT_EQ(m_reader.ReadInt32("config", "k", -3), 0);
    EXPECT_EQ(m_reader.ReadUInt16("config", "k", 1234), 0);
    EXPECT_EQ(m_reader.ReadInt64("config", "k", -5), 0);
    EXPECT_EQ(m_reader.ReadUInt32("config", "k", 7u), 0u);
    EXPECT_FLOAT_EQ(m_reader.ReadFloat("config", "k", 2.5f), 0.0f);
    EXPECT_DOUBLE_EQ(m_reader.ReadDouble("config", "k", 3.5), 0.0);
}

TEST_F(IniReaderTest, MissingFileFailsAndEmptiesAnEarlierMap)
{
    ASSERT_TRUE(Load("[config]\nk=v\n"));
    ASSERT_EQ(m_reader.ReadString("config", "k", "dflt"), "v");

    // The reader does not keep old settings after a failed load; a caller that wants them must
    // hold its own copy.
    EXPECT_FALSE(m_reader.ReadConfig(m_dir.File("no-such.ini"))) << "a missing file must fail";
    EXPECT_EQ(m_reader.ReadString("config", "k", "dflt"), "dflt") << "the earlier map must be gone";
}

TEST_F(IniReaderTest, DirectoryFailsLikeAMissingFile)
{
    ASSERT_TRUE(Load("[config]\nk=v\n"));
    const std::string dir = m_dir.File("dir.ini");
    // On Linux a directory can be opened for reading and fails only at the first read, so a
    // successful open alone does not prove that there is a file.
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);

    EXPECT_FALSE(m_reader.ReadConfig(dir)) << "a directory has no lines to read";
    EXPECT_EQ(m_reader.ReadString("config", "k", "dflt"), "dflt");
}

// The first file's key old must be gone, which shows that the second load replaces the map and
// does not merge into it.
TEST_F(IniReaderTest, SecondReadReplacesEverything)
{
    ASSERT_TRUE(Load("[config]\nold=1\nk=1\n"));
    ASSERT_TRUE(Load("[config]\nk=2\n"));
    EXPECT_EQ(m_reader.ReadInt32("config", "old", -1), -1) << "a key of the first file survived";
    EXPECT_EQ(m_reader.ReadInt32("config", "k", -1), 2);
}

TEST_F(IniReaderTest, ArbitraryBytesReadWithoutHarm)
{
    // Every byte value, the syntax's own signs densely mixed in, lines of all lengths.
    std::string text;
    // A fixed seed with wrapping 32-bit arithmetic gives the same bytes on each run, so a failure
    // can be repeated.
    uint32_t state = 12345;
    for (int i = 0; i < 200000; ++i)
    {
        state = state * 1103515245u + 12345u;
        const uint32_t pick = (state >> 16) % 16;
        const char signs[] = "[]#=\r\n \t";
        // pick runs from 0 to 15, so half of the bytes are one of the eight signs; the index stays
        // below 8 and never reaches the literal's closing NUL. The other half take the top eight
        // bits of the state, which pick does not use.
        text += pick < 8 ? signs[pick] : static_cast<char>(state >> 24);
    }
    // The leading newline ends whatever line the noise left open, so the header stands on its own
    // line. Being last, k=v also wins over any k the noise may have stored.
    text += "\n[config]\nk=v";
    ASSERT_TRUE(Load(text));
    EXPECT_EQ(m_reader.ReadString("config", "k", "dflt"), "v") << "the line after the noise was lost";
}

}  // namespace

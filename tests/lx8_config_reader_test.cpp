// The receiver's settings as ReadLx8ConfigInfo and ReadLx8ReceiveOptions take them from a file: keys,
// defaults for absent keys only, conversions and cutting; the optional keys' ranges. The library and
// `vornmd check` share these functions.
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "public/config/IniReader.h"
#include "src/options/Lx8ConfigReader.h"

namespace
{

// One row: a whole ini file and the five settings that ReadLx8ConfigInfo must store from it. The
// same text goes through CIniReader and the conversion, so a row fixes the two together.
struct ConfigCase
{
    const char* name;
    std::string text;
    // Held as a plain number because the setting is a mask, not one of a list of levels: 255 is
    // stored as it stands.
    int32_t logLevel;
    int32_t cpucore;
    std::string multicastAddr;
    // Sixteen bits, as in the setting, so numbers outside the range wrap: -1 becomes 65535 and
    // 65536 becomes 0.
    uint16_t multicastPort;
    std::string localAddr;
};

void PrintTo(const ConfigCase& row, std::ostream* os)
{
    *os << row.name;
}

class ReadLx8ConfigInfoTest : public ::testing::TestWithParam<ConfigCase>
{
protected:
    vorn_test::TempDir m_dir;
};

TEST_P(ReadLx8ConfigInfoTest, StoresEveryField)
{
    const ConfigCase& row = GetParam();
    const std::string path = m_dir.File("md.ini");
    // Written without anything added, so that a row can leave out the section, misspell it or give
    // an empty file.
    vorn_test::WriteFile(path, row.text);
    Vorn_Lx8::CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig(path));

    // stale values everywhere, so a field that is not stored shows
    Vorn_Lx8::Lx8ConfigInfo info;
    // None of the values set here is expected by a row, so a setting that was skipped cannot match
    // by chance.
    info.log_level = static_cast<Vorn_Lx8::ELOGLEVEL>(0x5a5a);
    info.cpucore = 77;
    info.multicast_addr.UnSafeCopyFrom("stale.addr");
    info.local_addr.UnSafeCopyFrom("stale.local");
    info.multicast_port = 4321;
    Vorn_Lx8::ReadLx8ConfigInfo(reader, info);

    EXPECT_EQ(static_cast<int32_t>(info.log_level), row.logLevel);
    EXPECT_EQ(info.cpucore, row.cpucore);
    // Turned into strings so that the text is compared. For the local address the expected text is
    // often empty, which also proves that the old text was cleared.
    EXPECT_EQ(std::string(info.multicast_addr), row.multicastAddr);
    EXPECT_EQ(info.multicast_port, row.multicastPort);
    EXPECT_EQ(std::string(info.local_addr), row.localAddr);
}

// Parentheses choose the constructor that takes a count and a character; braces would be read as a
// list of characters. At 300 it is well over the 255 bytes that are kept.
const std::string kLong300(300, '7');

// A default stands in only for a key that is not there: without log_level the mask is 15, with an
// empty log_level it is 0. Text that does not start with a number gives 0 as well, and 0x10 gives
// 0 because reading stops at the x.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadLx8ConfigInfoTest,
    ::testing::Values(
        ConfigCase{"AllFiveSet",
                   "[config]\nlog_level=7\ncpucore=3\nmulticast_addr=239.1.2.3\nmulticast_port=5000\n"
                   "local_addr=10.0.0.1\n",
                   7, 3, "239.1.2.3", 5000, "10.0.0.1"},
        ConfigCase{"EmptyFileGivesDefaults", "", 15, -1, "239.6.7.8", 1234, ""},
        ConfigCase{"OtherSectionIsNotSeen", "[other]\nlog_level=1\ncpucore=2\n", 15, -1, "239.6.7.8", 1234, ""},
        ConfigCase{"SectionNameIsCaseSensitive", "[Config]\nlog_level=1\n", 15, -1, "239.6.7.8", 1234, ""},
        ConfigCase{"KeyIsCaseSensitive", "[config]\nLOG_LEVEL=1\nCpuCore=2\n", 15, -1, "239.6.7.8", 1234, ""},
        ConfigCase{"PresentButEmptyIsNotDefaulted",
                   "[config]\nlog_level=\ncpucore=\nmulticast_addr=\nmulticast_port=\nlocal_addr=\n", 0, 0, "", 0, ""},
        ConfigCase{"NonNumbersGiveZero", "[config]\nlog_level=high\ncpucore=x1\nmulticast_port=0x10\n", 0, 0,
                   "239.6.7.8", 0, ""},
        ConfigCase{"MaskTakesAnyValue", "[config]\nlog_level=255\n", 255, -1, "239.6.7.8", 1234, ""},
        ConfigCase{"PortMinusOneWraps", "[config]\nmulticast_port=-1\n", 15, -1, "239.6.7.8", 65535, ""},
        ConfigCase{"PortAboveRangeWraps", "[config]\nmulticast_port=65536\n", 15, -1, "239.6.7.8", 0, ""},
        ConfigCase{"AddressCutTo255Bytes", "[config]\nmulticast_addr=" + kLong300 + "\nlocal_addr=" + kLong300 + "\n",
                   15, -1, kLong300.substr(0, 255), 1234, kLong300.substr(0, 255)},
        ConfigCase{"LaterDuplicateWins", "[config]\ncpucore=1\ncpucore=2\n", 15, 2, "239.6.7.8", 1234, ""}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

// --- the optional keys of the receive path ---------------------------------------------------

struct KeyExpected
{
    // True for a key that is in the section, even with nothing after the equals sign.
    bool present;
    // Tells that value had to be moved to a bound. It stays false for a key that is absent or
    // empty, even where value is not the number read.
    bool outOfRange;
    // The number before it is fitted to the range, wide enough to show what the file said:
    // 2147483648 is kept here, and 99999999999999999999 stops at INT64_MAX.
    int64_t number;
    // What the receiver is to use, after fitting: recv_batch=65 has the number 65 and the value
    // 64.
    int32_t value;
};

constexpr KeyExpected kAbsent{false, false, 0, 0};
// A batch has at least one datagram, so the value without the key is 1, while the other two keys
// give 0.
constexpr KeyExpected kBatchAbsent{false, false, 0, 1};

struct ReceiveCase
{
    const char* name;
    // Added after two keys of that section, so it starts inside it; a row may open another section
    // further down.
    std::string lines;  // of section config
    KeyExpected rcvbuf;
    KeyExpected busyPollUs;
    KeyExpected recvBatch;
};

void PrintTo(const ReceiveCase& row, std::ostream* os)
{
    *os << row.name;
}

class ReadLx8ReceiveOptionsTest : public ::testing::TestWithParam<ReceiveCase>
{
protected:
    vorn_test::TempDir m_dir;
};

// Shared by the three keys, hence the name in each message. These are expectations and not
// assertions, so one wrong member does not hide the others.
void ExpectKey(const Vorn_Lx8::Lx8ReceiveKey& key, const KeyExpected& expected, const char* name)
{
    EXPECT_EQ(key.present, expected.present) << name << ": present";
    EXPECT_EQ(key.outOfRange, expected.outOfRange) << name << ": out of range";
    EXPECT_EQ(key.number, expected.number) << name << ": the number read";
    EXPECT_EQ(key.value, expected.value) << name << ": the value taken";
}

TEST_P(ReadLx8ReceiveOptionsTest, TakesEachKeyWithinItsRange)
{
    const ReceiveCase& row = GetParam();
    const std::string path = m_dir.File("md.ini");
    // The addresses are there as in an ordinary file and have no part in the expected values.
    vorn_test::WriteFile(path, "[config]\nmulticast_addr=239.1.2.3\nlocal_addr=127.0.0.1\n" + row.lines);
    Vorn_Lx8::CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig(path));

    // stale values everywhere, so a field that is not stored shows
    Vorn_Lx8::Lx8ReceiveOptions options;
    // Both flags start as true and both numbers as 7, which no row expects, so even an absent key
    // has to be written in full.
    options.rcvbuf = {true, true, 7, 7};
    options.busy_poll_us = {true, true, 7, 7};
    options.recv_batch = {true, true, 7, 7};
    Vorn_Lx8::ReadLx8ReceiveOptions(reader, options);

    ExpectKey(options.rcvbuf, row.rcvbuf, "rcvbuf");
    ExpectKey(options.busy_poll_us, row.busyPollUs, "busy_poll_us");
    ExpectKey(options.recv_batch, row.recvBatch, "recv_batch");
}

// The ranges are 0 to INT32_MAX for rcvbuf and busy_poll_us and 1 to 64 for recv_batch, bounds
// included. An empty recv_batch and recv_batch=0 both read as 0 and give 1, but only the second is
// out of range. With rcvbuf=64k the leading 64 is taken and the k is not a factor.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadLx8ReceiveOptionsTest,
    ::testing::Values(
        ReceiveCase{"NoneOfThemIsOff", "", kAbsent, kAbsent, kBatchAbsent},
        ReceiveCase{"OtherSectionOrCaseIsNotSeen", "RCVBUF=5\nRecv_Batch=8\n[other]\nbusy_poll_us=50\n", kAbsent,
                    kAbsent, kBatchAbsent},
        ReceiveCase{"AllThreeSet",
                    "rcvbuf=67108864\nbusy_poll_us=50\nrecv_batch=32\n",
                    {true, false, 67108864, 67108864},
                    {true, false, 50, 50},
                    {true, false, 32, 32}},
        ReceiveCase{"EmptyValuesAreOffWithoutAWarning",
                    "rcvbuf=\nbusy_poll_us=\nrecv_batch=\n",
                    {true, false, 0, 0},
                    {true, false, 0, 0},
                    {true, false, 0, 1}},
        ReceiveCase{"BoundsAreInRange",
                    "rcvbuf=2147483647\nbusy_poll_us=0\nrecv_batch=64\n",
                    {true, false, INT32_MAX, INT32_MAX},
                    {true, false, 0, 0},
                    {true, false, 64, 64}},
        ReceiveCase{"OneBatchIsTheSingleStep", "recv_batch=1\n", kAbsent, kAbsent, {true, false, 1, 1}},
        ReceiveCase{"BelowTheRangesTakeTheLowBound",
                    "rcvbuf=-1\nbusy_poll_us=-50\nrecv_batch=0\n",
                    {true, true, -1, 0},
                    {true, true, -50, 0},
                    {true, true, 0, 1}},
        ReceiveCase{"AboveTheRangesTakeTheHighBound",
                    "rcvbuf=2147483648\nbusy_poll_us=99999999999999999999\nrecv_batch=65\n",
                    {true, true, 2147483648LL, INT32_MAX},
                    {true, true, INT64_MAX, INT32_MAX},
                    {true, true, 65, 64}},
        // read as the other keys are: the leading number, or 0; a 0 batch is out of range, not off
        ReceiveCase{"MalformedNumbers",
                    "rcvbuf=64k\nbusy_poll_us=fifty\nrecv_batch=0x20\n",
                    {true, false, 64, 64},
                    {true, false, 0, 0},
                    {true, true, 0, 1}},
        ReceiveCase{"LaterDuplicateWins", "recv_batch=8\nrecv_batch=16\n", kAbsent, kAbsent, {true, false, 16, 16}}),
    [](const ::testing::TestParamInfo<ReceiveCase>& info) { return info.param.name; });

}  // namespace

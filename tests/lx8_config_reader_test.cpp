// The receiver's five settings as ReadLx8ConfigInfo takes them from a file: keys, defaults for absent
// keys only, conversions and cutting. The library and `vornmd check` share this function.
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "public/config/IniReader.h"
#include "src/Lx8ConfigReader.h"

namespace
{

struct ConfigCase
{
    const char* name;
    std::string text;
    int32_t logLevel;
    int32_t cpucore;
    std::string multicastAddr;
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
    vorn_test::WriteFile(path, row.text);
    Vorn_Lx8::CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig(path));

    // stale values everywhere, so a field that is not stored shows
    Vorn_Lx8::Lx8ConfigInfo info;
    info.log_level = static_cast<Vorn_Lx8::ELOGLEVEL>(0x5a5a);
    info.cpucore = 77;
    info.multicast_addr.UnSafeCopyFrom("stale.addr");
    info.local_addr.UnSafeCopyFrom("stale.local");
    info.multicast_port = 4321;
    Vorn_Lx8::ReadLx8ConfigInfo(reader, info);

    EXPECT_EQ(static_cast<int32_t>(info.log_level), row.logLevel);
    EXPECT_EQ(info.cpucore, row.cpucore);
    EXPECT_EQ(std::string(info.multicast_addr), row.multicastAddr);
    EXPECT_EQ(info.multicast_port, row.multicastPort);
    EXPECT_EQ(std::string(info.local_addr), row.localAddr);
}

const std::string kLong300(300, '7');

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

}  // namespace

// Bad configuration files through the reader and the configuration step (static runtime): garbage,
// a line of nearly the whole 1 MiB bound, NUL bytes, no line feed, fifty thousand sections, and every key
// with empty, negative, huge and non-numeric values. Each file reads (true), gives known fields and stays
// in bounds; a file one byte above the bound is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>

#include "TestSupport.h"
#include "include/StructType.h"
#include "public/config/IniReader.h"
#include "src/options/Lx8ConfigReader.h"

namespace
{

using namespace std::string_literals;

struct Fields
{
    int32_t logLevel;
    int32_t cpucore;
    std::string multicastAddr;
    uint16_t multicastPort;
    std::string localAddr;
};

const Fields kDefaults{15, -1, "239.6.7.8", 1234, ""};

struct FileCase
{
    std::string name;
    std::string text;
    Fields expected;
};

void PrintTo(const FileCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string Garbage(size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char& b : bytes)
    {
        b = static_cast<char>(gen() & 0xff);
    }
    return bytes;
}

// As many sections as fit the 1 MiB bound with room to spare.
std::string FiftyThousandSections()
{
    std::string text;
    for (int i = 0; i < 50000; ++i)
    {
        text += "[s" + std::to_string(i) + "]\nk=v" + std::to_string(i) + "\n";
    }
    return text + "[config]\nmulticast_port=777\n";
}

Fields With(Fields f, int32_t Fields::*field, int32_t value)
{
    f.*field = value;
    return f;
}

std::vector<FileCase> FileCases()
{
    const std::string nearlyOneMiB(1000 * 1024, 'a');
    std::vector<FileCase> cases = {
        {"BinaryGarbage", Garbage(64 * 1024, 1), kDefaults},
        {"BinaryGarbageAfterTheSection", "[config]\ncpucore=3\n" + Garbage(64 * 1024, 2) + "\n[config]\ncpucore=4\n",
         With(kDefaults, &Fields::cpucore, 4)},
        {"ValueOfNearlyOneMiB",
         "[config]\nmulticast_addr=" + nearlyOneMiB + "\nmulticast_port=4321\n",
         {15, -1, std::string(255, 'a'), 4321, ""}},
        {"LineOfNearlyOneMiBWithoutEquals", "[config]\n" + nearlyOneMiB + "\ncpucore=2\n",
         With(kDefaults, &Fields::cpucore, 2)},
        {"NulBytes",
         "[config]\nmulticast_port=12\0"
         "34\nlocal_addr=1.2\0"
         "3\ncpu\0core=5\n"s,
         {15, -1, "239.6.7.8", 12, "1.2"}},
        {"NulBytesOnly", std::string(4096, '\0'), kDefaults},
        {"NoLineFeedKeyOnly", "multicast_port=99", kDefaults},
        {"NoLineFeedLastLine", "[config]\nmulticast_port=99", {15, -1, "239.6.7.8", 99, ""}},
        {"NoLineFeedOneMiBTheBound", std::string(1024 * 1024, 'x'), kDefaults},
        {"CarriageReturnsOnly", "[config]\rmulticast_port=99\rcpucore=1\r", kDefaults},
        {"FiftyThousandSections", FiftyThousandSections(), {15, -1, "239.6.7.8", 777, ""}},
    };

    // Every key with an empty, a negative, a huge and a non-numeric value; numbers convert as strtol does
    // and keep their low bits, texts are kept up to 255 bytes.
    struct ValueKind
    {
        const char* name;
        std::string text;
        int32_t asInt32;
        uint16_t asPort;
    };
    const ValueKind kinds[] = {
        {"Empty", "", 0, 0},
        {"Negative", "-5", -5, 65531},
        {"Huge", "99999999999999999999999", -1, 65535},      // saturates at INT64_MAX, low bits all ones
        {"HugeNegative", "-99999999999999999999999", 0, 0},  // INT64_MIN, low bits all zero
        {"NonNumeric", "abc", 0, 0},
        {"LongText", std::string(300, '7'), -1, 65535},
    };
    for (const ValueKind& kind : kinds)
    {
        const std::string kept = kind.text.substr(0, 255);
        const auto row = [&](const char* key, Fields expected)
        {
            cases.push_back(
                {std::string(key) + kind.name, "[config]\n" + std::string(key) + "=" + kind.text + "\n", expected});
        };
        row("log_level", With(kDefaults, &Fields::logLevel, kind.asInt32));
        row("cpucore", With(kDefaults, &Fields::cpucore, kind.asInt32));
        Fields port = kDefaults;
        port.multicastPort = kind.asPort;
        row("multicast_port", port);
        Fields group = kDefaults;
        group.multicastAddr = kept;
        row("multicast_addr", group);
        Fields local = kDefaults;
        local.localAddr = kept;
        row("local_addr", local);
    }
    return cases;
}

class BadConfigFile : public ::testing::TestWithParam<FileCase>
{
protected:
    vorn_test::TempDir m_dir;
};

TEST_P(BadConfigFile, ReadsAndGivesKnownFields)
{
    const FileCase& c = GetParam();
    const std::string path = m_dir.File("bad.ini");
    vorn_test::WriteFile(path, c.text);

    Vorn_Lx8::CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig(path)) << "a readable file, whatever it holds, reads";
    Vorn_Lx8::Lx8ConfigInfo info{};
    Vorn_Lx8::ReadLx8ConfigInfo(reader, info);

    EXPECT_EQ(static_cast<int32_t>(info.log_level), c.expected.logLevel) << "log_level";
    EXPECT_EQ(info.cpucore, c.expected.cpucore) << "cpucore";
    EXPECT_EQ(std::string(info.multicast_addr), c.expected.multicastAddr) << "multicast_addr";
    EXPECT_EQ(info.multicast_port, c.expected.multicastPort) << "multicast_port";
    EXPECT_EQ(std::string(info.local_addr), c.expected.localAddr) << "local_addr";
    EXPECT_EQ(info.multicast_addr.m_value[255], '\0') << "the group address text lost its terminator";
    EXPECT_EQ(info.local_addr.m_value[255], '\0') << "the local address text lost its terminator";
}

INSTANTIATE_TEST_SUITE_P(Files, BadConfigFile, ::testing::ValuesIn(FileCases()),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; });

TEST(BadConfigFileSections, FiftyThousandSectionsAreAllThere)
{
    vorn_test::TempDir dir;
    const std::string path = dir.File("many.ini");
    vorn_test::WriteFile(path, FiftyThousandSections());
    Vorn_Lx8::CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig(path));
    EXPECT_EQ(reader.ReadString("s0", "k", "<absent>"), "v0");
    EXPECT_EQ(reader.ReadString("s49999", "k", "<absent>"), "v49999");
    EXPECT_EQ(reader.ReadString("s50000", "k", "<absent>"), "<absent>");
}

// The bound counts bytes, whatever they hold: one byte more than 1 MiB is refused, and the map an
// earlier read filled is emptied as for a missing file.
TEST(BadConfigFileSize, OneByteAboveTheBoundIsRefused)
{
    vorn_test::TempDir dir;
    const std::string path = dir.File("big.ini");
    const std::string config = "[config]\ncpucore=3\n";
    vorn_test::WriteFile(path, config);
    Vorn_Lx8::CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig(path));
    ASSERT_EQ(reader.ReadInt32("config", "cpucore", -1), 3);

    vorn_test::WriteFile(path, config + std::string((size_t{1} << 20) + 1 - config.size(), '#'));
    EXPECT_FALSE(reader.ReadConfig(path)) << "a file of 1 MiB and one byte must be refused";
    EXPECT_EQ(reader.ReadInt32("config", "cpucore", -1), -1) << "the earlier map must be gone";
}

}  // namespace

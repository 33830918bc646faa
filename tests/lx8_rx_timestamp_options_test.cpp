// rx_timestamp as ReadLx8RxTimestampOptions takes it from a file: absent, off, the two sources, and
// the texts that are none of them (a warning in the library, and off).
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "public/config/IniReader.h"
#include "src/options/Lx8RxTimestampOptions.h"

namespace
{

using Vorn_Lx8::ERxTimestamp;

struct RxTimestampCase
{
    const char* name;
    // Appended after multicast_port, so the text stays in [config] unless it opens a section of
    // its own, as the OtherSection row does.
    std::string lines;  // of section [config]
    bool present;
    // True in the rows where the key is there but its text is none of the accepted ones. The mode
    // is Off then as well, so this flag is what tells a mistyped text from a deliberate off.
    bool unknown;
    ERxTimestamp mode;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RxTimestampCase.
void PrintTo(const RxTimestampCase& row, std::ostream* os)
{
    *os << row.name;
}

class ReadLx8RxTimestampOptionsTest : public ::testing::TestWithParam<RxTimestampCase>
{
protected:
    vorn_test::TempDir m_dir;
};

TEST_P(ReadLx8RxTimestampOptionsTest, TakesTheSourceOrOff)
{
    const RxTimestampCase& row = GetParam();
    const std::string path = m_dir.File("md.ini");
    vorn_test::WriteFile(path, "[config]\nmulticast_port=5000\n" + row.lines);
    Vorn_Lx8::CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig(path));
    // stale values, so that a field the reader leaves alone shows
    Vorn_Lx8::Lx8RxTimestampOptions options{true, true, "stale", ERxTimestamp::Hardware};
    Vorn_Lx8::ReadLx8RxTimestampOptions(reader, options);
    EXPECT_EQ(options.present, row.present);
    EXPECT_EQ(options.unknown, row.unknown);
    EXPECT_EQ(options.mode, row.mode);
}

// "rx_timestamp = hardware " checks that blanks around key and value are dropped, "Software" that
// letter case counts, and "1" that it does not mean on. Empty and Zero are present and not
// unknown, while OtherSection counts as absent.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReadLx8RxTimestampOptionsTest,
    ::testing::Values(RxTimestampCase{"Absent", "", false, false, ERxTimestamp::Off},
                      RxTimestampCase{"Empty", "rx_timestamp=\n", true, false, ERxTimestamp::Off},
                      RxTimestampCase{"Zero", "rx_timestamp=0\n", true, false, ERxTimestamp::Off},
                      RxTimestampCase{"Software", "rx_timestamp=software\n", true, false, ERxTimestamp::Software},
                      RxTimestampCase{"Hardware", "rx_timestamp = hardware \n", true, false, ERxTimestamp::Hardware},
                      RxTimestampCase{"CaseMatters", "rx_timestamp=Software\n", true, true, ERxTimestamp::Off},
                      RxTimestampCase{"One", "rx_timestamp=1\n", true, true, ERxTimestamp::Off},
                      RxTimestampCase{"OtherSection", "[other]\nrx_timestamp=software\n", false, false,
                                      ERxTimestamp::Off}),
    [](const ::testing::TestParamInfo<RxTimestampCase>& info) { return info.param.name; });

}  // namespace

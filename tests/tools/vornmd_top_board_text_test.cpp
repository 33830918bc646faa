// The board's text: whatever bytes a record's identifier holds, a line stays printable ASCII, so
// that no record can move the cursor or switch the terminal's modes.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "core/top/BoardText.h"

namespace
{

struct SIdCase
{
    const char* name;
    std::string id;
    std::string shown;
};

void PrintTo(const SIdCase& row, std::ostream* out)
{
    *out << row.name;
}

class TopIdText : public ::testing::TestWithParam<SIdCase>
{
};

TEST_P(TopIdText, ShowsUnprintableBytesAsHex)
{
    char id[sizeof(vornmd::top::SRow::id)] = {};
    std::memcpy(id, GetParam().id.data(), GetParam().id.size());
    char shown[4 * sizeof(vornmd::top::SRow::id)];
    vornmd::top::IdText(id, shown);
    EXPECT_EQ(std::string(shown), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Bytes, TopIdText,
                         ::testing::Values(SIdCase{"Plain", "cu2502", "cu2502"},
                                           SIdCase{"Escape", "a\x1b[2Jb", "a\\x1b[2Jb"},
                                           SIdCase{"Backslash", "a\\x41", "a\\x5cx41"},
                                           SIdCase{"HighBytes", "\xe9\xff", "\\xe9\\xff"},
                                           SIdCase{"SixteenControlBytes", std::string(16, '\x07'),
                                                   []
                                                   {
                                                       std::string all;
                                                       for (int i = 0; i < 16; ++i)
                                                       {
                                                           all += "\\x07";
                                                       }
                                                       return all;
                                                   }()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TopBoardText, RowLineOfExtremeValuesIsPrintable)
{
    vornmd::top::CBoard board(0);
    VornShfeMdType record{};
    std::memcpy(record.inst_id, "x\ty", 3);
    record.last_px = -2147483647 - 1;
    record.volume = 4294967295u;
    record.update_time = 4294967295u;
    board.Record(record, vornmd::top::kFullDatagram, 1);
    char row[vornmd::top::kLineSize];
    vornmd::top::RowLine(board.RowAt(0), vornmd::top::IdWidth(board), row);
    for (const char c : std::string(row))
    {
        EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << "byte " << static_cast<int>(c) << " in: " << row;
    }
    EXPECT_EQ(std::string(row).rfind("x\\x09y ", 0), 0u) << row;
    EXPECT_NE(std::string(row).find(" -2147483648 "), std::string::npos) << row;
    EXPECT_NE(std::string(row).find(" 4294967295.000"), std::string::npos) << "the time column was cut:\n" << row;
}

}  // namespace

// The board's text: whatever bytes a record's identifier holds, a line stays printable ASCII, so
// that no record can move the cursor or switch the terminal's modes, and the identifier's column
// stays within the record's field, so that no record can push the other columns off the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>

#include "core/top/BoardText.h"

namespace
{

// Shared by two suites: for TopIdText shown is the full escaped text, for TopIdCell it is the cell
// after a possible cut. An id may have at most 16 bytes, the size of the record's field, since
// TopIdText copies it without a limit.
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
    // The zeros behind the copied bytes end the identifier, as they do in a board's row.
    char id[sizeof(vornmd::top::SRow::id)] = {};
    std::memcpy(id, GetParam().id.data(), GetParam().id.size());
    // The worst case turns each byte into four characters, such as \x07, so four times the size of
    // the row's field leaves room for the terminator too.
    char shown[4 * sizeof(vornmd::top::SRow::id)];
    vornmd::top::IdText(id, shown);
    EXPECT_EQ(std::string(shown), GetParam().shown);
}

// An escape byte would start a terminal command: ESC [2J clears the screen. Once it is written as
// \x1b the rest is plain text. The backslash is escaped as well, so an identifier that really
// contains \x41 cannot be confused with an escaped byte, and so is the tilde, because it marks a
// cut.
INSTANTIATE_TEST_SUITE_P(Bytes, TopIdText,
                         ::testing::Values(SIdCase{"Plain", "cu2502", "cu2502"},
                                           SIdCase{"Escape", "a\x1b[2Jb", "a\\x1b[2Jb"},
                                           SIdCase{"Backslash", "a\\x41", "a\\x5cx41"},
                                           SIdCase{"CutMark", "cu~2502", "cu\\x7e2502"},
                                           SIdCase{"HighBytes", "\xe9\xff", "\\xe9\\xff"},
                                           SIdCase{"SixteenControlBytes", std::string(16, '\x07'),
                                                   []
                                                   {
                                                       std::string all;
                                                       // Sixteen bytes at four characters each give 64
                                                       // characters. IdText does not shorten them; the cut
                                                       // belongs to IdCell.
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
    // The smallest int32_t, written as a subtraction because 2147483648 does not fit an int as a
    // literal.
    record.last_px = -2147483647 - 1;
    record.volume = 4294967295u;
    record.update_time = 4294967295u;
    board.Record(record, vornmd::top::kFullDatagram, 1);
    char row[vornmd::top::kLineSize];
    vornmd::top::RowLine(board.RowAt(0), vornmd::top::IdWidth(board), row);
    // Where char is signed, bytes from 0x80 up are negative and fail the lower bound; where it is
    // unsigned, they fail the upper one. Either way only printable ASCII passes.
    for (const char c : std::string(row))
    {
        EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << "byte " << static_cast<int>(c) << " in: " << row;
    }
    // rfind with position 0 can match only at the start, so this checks the beginning of the line:
    // the tab is shown as \x09 and the column goes on with a space.
    EXPECT_EQ(std::string(row).rfind("x\\x09y ", 0), 0u) << row;
    EXPECT_NE(std::string(row).find(" -2147483648 "), std::string::npos) << row;
    // The update time is not a valid clock time here and is shown as the plain number. Finding it
    // whole shows that even the widest values fit into kLineSize.
    EXPECT_NE(std::string(row).find(" 4294967295.000"), std::string::npos) << "the time column was cut:\n" << row;
}

using vornmd::top::kMaxIdWidth;

// The values other than the identifier are the same in each record, so the lines of two boards can
// be compared character by character.
VornShfeMdType RecordOf(const std::string& id)
{
    VornShfeMdType record{};
    std::memcpy(record.inst_id, id.data(), std::min(id.size(), sizeof(record.inst_id)));
    record.last_px = 71000;
    record.bid1_px = 70990;
    record.bid1_vol = 12;
    record.ask1_px = 71010;
    record.ask1_vol = 34;
    record.volume = 5600;
    record.update_time = 93000;
    record.update_milli_sec = 250;
    return record;
}

// The copy is limited to the record's field, which leaves the last byte of the larger row field as
// a terminator. The cell needs kMaxIdWidth characters and one more for its own terminator.
std::string CellOf(const std::string& id)
{
    char field[sizeof(vornmd::top::SRow::id)] = {};
    std::memcpy(field, id.data(), std::min(id.size(), sizeof(VornShfeMdType::inst_id)));
    char cell[kMaxIdWidth + 1];
    vornmd::top::IdCell(field, cell);
    return cell;
}

class TopIdCell : public ::testing::TestWithParam<SIdCase>
{
};

// The cell as shown, and on a board beside an ordinary row: a column as wide as the widest cell,
// and the ordinary row's values where they are on a board of ordinary rows.
TEST_P(TopIdCell, FitsTheRecordsFieldWithACutMarked)
{
    EXPECT_EQ(CellOf(GetParam().id), GetParam().shown);

    // A board with cu2502 alone gives the reference line. Its column has the minimum width of 10.
    vornmd::top::CBoard plain(0);
    plain.Record(RecordOf("cu2502"), vornmd::top::kFullDatagram, 1);
    char expected[vornmd::top::kLineSize];
    vornmd::top::RowLine(plain.RowAt(0), vornmd::top::IdWidth(plain), expected);

    vornmd::top::CBoard board(0);
    board.Record(RecordOf("cu2502"), vornmd::top::kFullDatagram, 1);
    board.Record(RecordOf(GetParam().id), vornmd::top::kFullDatagram, 2);
    const int width = vornmd::top::IdWidth(board);
    // The column grows with the widest cell but never falls below 10: cu2502 alone has 6
    // characters and still gets 10, while a cell of 16 widens it to 16.
    EXPECT_EQ(width, std::max(10, static_cast<int>(GetParam().shown.size())));
    // The rows are sorted by identifier, so the case's own id decides whether cu2502 comes first
    // or second. When the id is cu2502 too, there is just one row, at index 0.
    const size_t row = std::string(board.RowAt(0).id) == "cu2502" ? 0 : 1;
    char line[vornmd::top::kLineSize];
    vornmd::top::RowLine(board.RowAt(row), width, line);
    // expected + 6 skips the identifier and keeps its padding to 10 columns. A wider column may
    // add only the difference: at width 16 there are 6 more spaces, and everything after them is
    // unchanged.
    EXPECT_EQ(std::string(line), "cu2502" + std::string(static_cast<size_t>(width) - 10, ' ') + (expected + 6))
        << "the ordinary row's values moved";
}

// A cell has 16 characters. With ab, one escape and ten letters it is exactly full and stays
// uncut; fourteen letters and an escape need 18, so the escape gives way to the mark. Of sixteen
// high bytes three fit, as 12 characters: a fourth would fill the cell and leave no place for the
// mark.
INSTANTIATE_TEST_SUITE_P(Ids, TopIdCell,
                         ::testing::Values(SIdCase{"Plain", "cu2502", "cu2502"},
                                           SIdCase{"WholeFieldPrintable", "abcdefghijklmnop", "abcdefghijklmnop"},
                                           SIdCase{"EscapeThatFits",
                                                   "ab\x01"
                                                   "cdefghijkl",
                                                   "ab\\x01cdefghijkl"},
                                           SIdCase{"OneCharacterTooMany", "abcdefghijklmn\x01", "abcdefghijklmn~"},
                                           // the escape would reach past the mark's place: it is left out whole
                                           SIdCase{"EscapeAcrossTheMark", "abcdefghijklm\x01", "abcdefghijklm~"},
                                           SIdCase{"SixteenHighBytes", std::string(16, '\xff'), "\\xff\\xff\\xff~"},
                                           SIdCase{"CutMarkInTheId", "cu2502~C750000", "cu2502\\x7eC7500~"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Garbage datagrams: records of random identifiers. The column never passes the field's width, so
// every row is as long as the title, and a cell is the identifier's text or its start and the mark.
TEST(TopBoardText, RandomIdsKeepTheColumnWithinTheField)
{
    // The fixed seed gives the same identifiers in each run, so a failure can be repeated.
    std::mt19937 random(17);
    vornmd::top::CBoard board(0);
    for (int i = 0; i < 500; ++i)
    {
        std::string id(16, '\0');
        // Values from 1 to 255. A zero byte would end the identifier early, so leaving it out
        // keeps all of them at the full 16 bytes.
        std::generate(id.begin(), id.end(), [&random] { return static_cast<char>(random() % 255 + 1); });
        board.Record(RecordOf(id), vornmd::top::kFullDatagram, i + 1);
    }
    const int width = vornmd::top::IdWidth(board);
    // With this many random bytes some cell fills the column completely, so the width reaches its
    // limit and must not pass it.
    EXPECT_EQ(width, kMaxIdWidth);
    char title[vornmd::top::kLineSize];
    vornmd::top::TitleLine(width, title);
    for (size_t i = 0; i < board.RowCount(); ++i)
    {
        char line[vornmd::top::kLineSize];
        vornmd::top::RowLine(board.RowAt(i), width, line);
        EXPECT_EQ(std::strlen(line), std::strlen(title)) << line;
        char text[4 * sizeof(vornmd::top::SRow::id)];
        vornmd::top::IdText(board.RowAt(i).id, text);
        const std::string cell = CellOf(board.RowAt(i).id);
        // A tilde at the end can only be the mark, because a tilde in the identifier itself is
        // shown as \x7e.
        const bool cut = cell.back() == vornmd::top::kCutMark;
        // A cut cell without its mark must be the beginning of the full text; an uncut one must
        // equal it.
        EXPECT_TRUE(cut ? std::string(text).rfind(cell.substr(0, cell.size() - 1), 0) == 0 : cell == text)
            << "cell " << cell << " of " << text;
    }
}

}  // namespace

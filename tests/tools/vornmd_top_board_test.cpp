// The board behind vornmd top: last values per instrument, short datagrams, rates over whole
// windows, an order that does not shuffle rows, and a bound on the rows a feed can make.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/top/Board.h"

namespace
{

using vornmd::top::CBoard;
using vornmd::top::ESortKey;

// The tests write their times as multiples of the window. Every board here starts at 0, so
// Tick(kSecond) is the earliest call that can close the first window.
constexpr int64_t kSecond = CBoard::kWindowNs;

// The other prices are derived from lastPx, so a test can tell which record a row was taken from:
// 7510 gives a bid of 7505 and an ask of 7515.
VornShfeMdType Record(const char* id, int32_t lastPx, uint32_t volume)
{
    VornShfeMdType record{};
    // Copies no terminator of its own. Shorter identifiers end in the zeros of the initialised
    // record, while one of 16 characters fills the field completely.
    std::memcpy(record.inst_id, id, std::min(std::strlen(id), sizeof(record.inst_id)));
    record.last_px = lastPx;
    record.volume = volume;
    record.bid1_px = lastPx - 5;
    record.bid1_vol = 3;
    record.ask1_px = lastPx + 5;
    record.ask1_vol = 4;
    record.update_time = 93000;
    record.update_milli_sec = 250;
    return record;
}

// Lists the identifiers in the board's current order. It reads each row's id as a C string, so the
// row must hold a terminator even where the record had none.
std::vector<std::string> Shown(const CBoard& board)
{
    std::vector<std::string> ids;
    for (size_t i = 0; i < board.RowCount(); ++i)
    {
        ids.emplace_back(board.RowAt(i).id);
    }
    return ids;
}

// n records of id spread over the current window
void Feed(CBoard& board, const char* id, int n, uint32_t volume, int64_t atNs)
{
    // All n records carry the same time, so they fall into one window and add n to its count. The
    // price rises with i, but the volume stays the same and is not summed up.
    for (int i = 0; i < n; ++i)
    {
        board.Record(Record(id, 100 + i, volume), vornmd::top::kFullDatagram, atNs);
    }
}

TEST(TopBoard, EachRowHoldsItsInstrumentsLastRecord)
{
    CBoard board(0);
    board.Record(Record("cu2502", 7500, 10), vornmd::top::kFullDatagram, 10);
    board.Record(Record("al2502", 2000, 5), vornmd::top::kFullDatagram, 20);
    board.Record(Record("cu2502", 7510, 12), vornmd::top::kFullDatagram, 30);
    // a 16-byte identifier has no terminator in the record
    board.Record(Record("abcdefghijklmnop", 1, 1), vornmd::top::kFullDatagram, 40);
    ASSERT_EQ(board.RowCount(), 3u);
    // Without a call to SetSortKey the rows are in identifier order and not in order of arrival,
    // which is why cu2502 is found at index 2 below.
    EXPECT_EQ(Shown(board), (std::vector<std::string>{"abcdefghijklmnop", "al2502", "cu2502"}));
    const auto& cu = board.RowAt(2);
    EXPECT_EQ(cu.lastPx, 7510);
    EXPECT_EQ(cu.volume, 12u);
    EXPECT_EQ(cu.bidPx, 7505);
    EXPECT_EQ(cu.askVol, 4u);
    EXPECT_EQ(cu.updateTime, 93000u);
    EXPECT_EQ(cu.updates, 2u) << "two records of cu2502";
    EXPECT_EQ(cu.lastNs, 30);
    EXPECT_EQ(board.Records(), 4u);
    // The latest record came at 40, from another instrument, so the result is 100 - 40. Measured
    // from cu2502's own last record at 30 it would be 70.
    EXPECT_EQ(board.QuietNs(100), 60) << "the time since the last record of any instrument";
}

// One datagram length and whether it has to be counted as short.
struct SLengthCase
{
    const char* name;
    int32_t length;
    bool isShort;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages.
// Without it the struct would be printed as raw bytes.
void PrintTo(const SLengthCase& row, std::ostream* out)
{
    *out << row.name;
}

class TopBoardLength : public ::testing::TestWithParam<SLengthCase>
{
};

// The limit is 184 bytes: 183 is short, 184 and anything longer is not. An unknown length must not
// be counted as short either. The record itself is counted in every case, whatever the length
// says.
TEST_P(TopBoardLength, CountsDatagramsShorterThanHeaderAndRecord)
{
    CBoard board(0);
    board.Record(Record("cu2502", 1, 1), GetParam().length, 1);
    EXPECT_EQ(board.ShortDatagrams(), GetParam().isShort ? 1u : 0u) << "datagram of " << GetParam().length;
    EXPECT_EQ(board.Records(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, TopBoardLength,
                         ::testing::Values(SLengthCase{"HeaderOnly", 8, true}, SLengthCase{"OneByteShort", 183, true},
                                           SLengthCase{"Exact", 184, false}, SLengthCase{"Longer", 1024, false},
                                           SLengthCase{"NotSeen", vornmd::top::kLengthUnknown, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TopBoard, RatesAreFiguresOfWholeWindows)
{
    CBoard board(0);
    Feed(board, "cu2502", 30, 1, kSecond / 2);
    Feed(board, "al2502", 10, 1, kSecond / 2);
    // A tick before the window's end must change nothing: it returns false, and the rate stays at
    // 0 although 40 records have already arrived.
    EXPECT_FALSE(board.Tick(kSecond - 1)) << "the window closed early";
    EXPECT_EQ(board.PerSecond(), 0.0);
    // This tick comes one window late. The counts are divided by the time that really passed, not
    // by the nominal window, so 40 records over 2 s give 20 per second and not 40.
    ASSERT_TRUE(board.Tick(2 * kSecond));
    EXPECT_DOUBLE_EQ(board.PerSecond(), 20.0) << "40 records in 2 s";
    EXPECT_DOUBLE_EQ(board.RowAt(1).perSecond, 15.0) << "cu2502: 30 in 2 s";
    // Closing a window also starts the counts again. The 10 earlier records of al2502 no longer
    // matter, and 5 records in the 1 s up to the next tick give 5 per second.
    Feed(board, "al2502", 5, 1, 2 * kSecond + 1);
    ASSERT_TRUE(board.Tick(3 * kSecond));
    EXPECT_DOUBLE_EQ(board.RowAt(0).perSecond, 5.0) << "al2502: only the last window counts";
    EXPECT_DOUBLE_EQ(board.RowAt(1).perSecond, 0.0) << "cu2502 went quiet";
}

// In rate order the rows are sorted only by a successful Tick. Between ticks the order stands
// still however many records arrive, so rows do not jump while someone reads them.
TEST(TopBoard, RateOrderMovesRowsOnlyWhenAWindowCloses)
{
    CBoard board(0);
    board.SetSortKey(ESortKey::Rate);
    Feed(board, "zn2502", 1, 1, 1);
    Feed(board, "cu2502", 3, 1, 1);
    Feed(board, "al2502", 2, 1, 1);
    EXPECT_EQ(Shown(board), (std::vector<std::string>{"zn2502", "cu2502", "al2502"}))
        << "new rows wait at the end, in arrival order, until the window closes";
    // The first window holds 3 records of cu2502, 2 of al2502 and 1 of zn2502.
    ASSERT_TRUE(board.Tick(kSecond));
    EXPECT_EQ(Shown(board), (std::vector<std::string>{"cu2502", "al2502", "zn2502"}));
    // With 9 records zn2502 already leads in the open window, yet it must stay last until that
    // window closes.
    Feed(board, "zn2502", 9, 1, kSecond + 1);
    EXPECT_EQ(Shown(board), (std::vector<std::string>{"cu2502", "al2502", "zn2502"})) << "rows moved between windows";
    // equal rates: each keeps its place from the last order, whatever the identifiers say
    Feed(board, "cu2502", 4, 1, kSecond + 1);
    Feed(board, "al2502", 4, 1, kSecond + 1);
    // zn2502 moves to the front with 9. The other two tie at 4 and keep their order, cu2502 before
    // al2502, although sorting by identifier would swap them.
    ASSERT_TRUE(board.Tick(2 * kSecond));
    EXPECT_EQ(Shown(board), (std::vector<std::string>{"zn2502", "cu2502", "al2502"}));
    ASSERT_TRUE(board.Tick(3 * kSecond));
    EXPECT_EQ(Shown(board), (std::vector<std::string>{"zn2502", "cu2502", "al2502"}))
        << "all rates 0: a tie throughout, and no row may move";
}

// A sort key and the order it must give for the three instruments that OrdersByTheKey feeds.
struct SSortCase
{
    const char* name;
    ESortKey key;
    std::vector<std::string> order;
};

void PrintTo(const SSortCase& row, std::ostream* out)
{
    *out << row.name;
}

class TopBoardSort : public ::testing::TestWithParam<SSortCase>
{
};

TEST_P(TopBoardSort, OrdersByTheKey)
{
    CBoard board(0);
    // The arguments after the identifier are the number of records and the volume. The rates
    // become 1, 4 and 2 per second and the volumes are 500, 20 and 900, so au2502 leads by rate
    // but comes last by volume.
    Feed(board, "rb2505", 1, 500, 1);
    Feed(board, "au2502", 4, 20, 1);
    Feed(board, "cu2502", 2, 900, 1);
    // The rates exist only once a window has closed, so the tick has to come before the order is
    // checked.
    ASSERT_TRUE(board.Tick(kSecond));
    // Choosing a key sorts the rows at once. No further tick is needed before the order is read.
    board.SetSortKey(GetParam().key);
    EXPECT_EQ(Shown(board), GetParam().order);
    // a new instrument with a lower identifier than every other one
    Feed(board, "ag2502", 1, 1000, kSecond + 1);
    // Under the other two keys the place of a new row is not checked at this point, because it may
    // depend on the next tick.
    if (GetParam().key == ESortKey::Instrument)
    {
        EXPECT_EQ(Shown(board).front(), "ag2502") << "a new row takes its place among the identifiers at once";
    }
    // Returning to identifier order must also put the new row in its place, wherever it stood
    // under the previous key.
    board.SetSortKey(ESortKey::Instrument);
    EXPECT_EQ(Shown(board), (std::vector<std::string>{"ag2502", "au2502", "cu2502", "rb2505"}));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, TopBoardSort,
    ::testing::Values(SSortCase{"Instrument", ESortKey::Instrument, {"au2502", "cu2502", "rb2505"}},
                      SSortCase{"Rate", ESortKey::Rate, {"au2502", "cu2502", "rb2505"}},
                      SSortCase{"Volume", ESortKey::Volume, {"cu2502", "rb2505", "au2502"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TopBoard, SortKeysCycleThroughAllThree)
{
    ESortKey key = ESortKey::Instrument;
    std::vector<std::string> names;
    // Four steps over three keys: the fourth name has to be the first one again, which proves that
    // the cycle closes.
    for (int i = 0; i < 4; ++i)
    {
        names.emplace_back(vornmd::top::SortKeyName(key));
        key = vornmd::top::NextSortKey(key);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"instrument", "updates/s", "volume", "instrument"}));
}

TEST(TopBoard, RowsStopAtTheBoundAndTheirRecordsStillCount)
{
    CBoard board(0);
    char id[17];
    // The <= is deliberate: it makes kMaxRows + 1 different identifiers, one more than the board
    // may hold.
    for (size_t i = 0; i <= vornmd::top::kMaxRows; ++i)
    {
        // The zero padding makes the order of the texts equal to the order of the numbers, so
        // x00000 is the first row when RowAt(0) is read below.
        std::snprintf(id, sizeof(id), "x%05zu", i);
        board.Record(Record(id, 1, 1), vornmd::top::kFullDatagram, 1);
    }
    // Sent when the board is already full. The bound stops new rows from being made but must not
    // stop updates to existing ones.
    board.Record(Record("x00000", 2, 2), vornmd::top::kFullDatagram, 2);
    EXPECT_EQ(board.RowCount(), vornmd::top::kMaxRows);
    EXPECT_EQ(board.Untracked(), 1u) << "the instrument beyond the bound";
    // kMaxRows + 1 records from the loop and one more for x00000. The record without a row is
    // included, so the total still tells how much the feed sent.
    EXPECT_EQ(board.Records(), vornmd::top::kMaxRows + 2);
    EXPECT_EQ(board.RowAt(0).lastPx, 2) << "rows made before the bound go on updating";
}

}  // namespace

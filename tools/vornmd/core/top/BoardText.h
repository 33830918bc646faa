// The board's lines as text, written into buffers the caller owns, so that a redraw allocates
// nothing. Every line is plain printable ASCII.
#ifndef VORNMD_TOP_BOARD_TEXT_H
#define VORNMD_TOP_BOARD_TEXT_H

#include <cstddef>
#include <cstdint>

#include "core/top/Board.h"

namespace vornmd::top
{

// Enough for any line the functions below write.
constexpr size_t kLineSize = 256;
// From this much silence on, the header says the feed is quiet, and the screen marks it.
constexpr int64_t kQuietNs = 2000000000;

// What the header shows beside the board's own figures.
struct SFeedStatus
{
    bool dropsKnown = false;
    uint64_t kernelDrops = 0;
};

// The identifier column is no wider than the record's field, so that one identifier of escapes (up
// to four times as wide) cannot push the other columns off the screen.
constexpr int kMaxIdWidth = static_cast<int>(sizeof(VornShfeMdType::inst_id));
// The last character of an identifier that was cut to fit its column; IdText escapes it.
constexpr char kCutMark = '~';

// The identifier as text: unprintable bytes, '\\' and kCutMark as \xHH, so that no byte of a record
// can move the cursor and the mark means a cut.
void IdText(const char* id, char (&out)[4 * sizeof(SRow::id)]) noexcept;
// The identifier as its column shows it: IdText when it fits kMaxIdWidth; otherwise as many of its
// characters and whole escapes as leave room for kCutMark, then the mark.
void IdCell(const char* id, char (&out)[kMaxIdWidth + 1]) noexcept;
// The width of the identifier column for these rows: the widest cell, at least the title's.
[[nodiscard]] int IdWidth(const CBoard& board) noexcept;

// "records 300  200.0/s  short 0  kernel drops 0  instruments 6"
void FiguresLine(const CBoard& board, const SFeedStatus& status, char (&out)[kLineSize]) noexcept;
// "last record 0.3 s ago", or "quiet for 12.0 s" once kQuietNs have passed; true when quiet.
bool QuietText(const CBoard& board, int64_t nowNs, char (&out)[kLineSize]) noexcept;
void TitleLine(int idWidth, char (&out)[kLineSize]) noexcept;
void RowLine(const SRow& row, int idWidth, char (&out)[kLineSize]) noexcept;

}  // namespace vornmd::top

#endif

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

// The identifier as shown: unprintable bytes as \xHH, so that no byte of a record can move the cursor.
void IdText(const char* id, char (&out)[4 * sizeof(SRow::id)]) noexcept;
// The width of the identifier column for these rows.
[[nodiscard]] int IdWidth(const CBoard& board) noexcept;

// "records 300  200.0/s  short 0  kernel drops 0  instruments 6"
void FiguresLine(const CBoard& board, const SFeedStatus& status, char (&out)[kLineSize]) noexcept;
// "last record 0.3 s ago", or "quiet for 12.0 s" once kQuietNs have passed; true when quiet.
bool QuietText(const CBoard& board, int64_t nowNs, char (&out)[kLineSize]) noexcept;
void TitleLine(int idWidth, char (&out)[kLineSize]) noexcept;
void RowLine(const SRow& row, int idWidth, char (&out)[kLineSize]) noexcept;

}  // namespace vornmd::top

#endif

/*
 * Board values become fixed-size lines here, with identifiers made printable first and cut to
 * their column second. IdWidth measures the cells that IdCell produces, and its result must go to
 * both TitleLine and RowLine of one redraw, or the titles and values no longer line up. Nothing is
 * kept between calls.
 */
#include "core/top/BoardText.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace vornmd::top
{
namespace
{

// The length of the title "instrument" in TitleLine; the two must change together.
constexpr int kMinIdWidth = 10;

}  // namespace

void IdText(const char* id, char (&out)[4 * sizeof(SRow::id)]) noexcept
{
    static const char kDigits[] = "0123456789abcdef";
    size_t n = 0;
    // Each turn needs room for an escape of four and the terminator. The buffer has four places
    // for each byte of the row's id, terminator included, so an identifier made only of escapes
    // still fits.
    for (const char* c = id; *c != '\0' && n + 5 <= sizeof(out); ++c)
    {
        // Unsigned, because a negative char would give a negative index into kDigits. Byte 0x0a is
        // written as \x0a.
        const auto byte = static_cast<unsigned char>(*c);
        if (byte >= 0x20 && byte <= 0x7e && byte != '\\' && byte != kCutMark)
        {
            out[n++] = *c;
            continue;
        }
        out[n++] = '\\';
        out[n++] = 'x';
        out[n++] = kDigits[byte >> 4];
        out[n++] = kDigits[byte & 0xf];
    }
    out[n] = '\0';
}

void IdCell(const char* id, char (&out)[kMaxIdWidth + 1]) noexcept
{
    char text[4 * sizeof(SRow::id)] = {};
    IdText(id, text);
    const size_t length = std::strlen(text);
    constexpr auto kMax = static_cast<size_t>(kMaxIdWidth);
    if (length <= kMax)
    {
        std::memcpy(out, text, length + 1);
        return;
    }
    // whole pieces: a character, or an escape of four (every '\\' in text starts one)
    const auto piece = [&text](size_t at) noexcept { return text[at] == '\\' ? size_t{4} : size_t{1}; };
    size_t n = 0;
    // The strict comparison keeps one place for the mark. With a width of 8, five plain characters
    // followed by an escape would reach 9, so the five stay and the mark comes sixth.
    while (n + piece(n) < kMax)
    {
        n += piece(n);
    }
    std::memcpy(out, text, n);
    out[n] = kCutMark;
    out[n + 1] = '\0';
}

int IdWidth(const CBoard& board) noexcept
{
    int width = kMinIdWidth;
    char cell[kMaxIdWidth + 1];
    // All rows are measured, not just those on screen, so scrolling does not shift the columns.
    for (size_t i = 0; i < board.RowCount(); ++i)
    {
        IdCell(board.RowAt(i).id, cell);
        width = std::max(width, static_cast<int>(std::strlen(cell)));
    }
    return width;
}

void FiguresLine(const CBoard& board, const SFeedStatus& status, char (&out)[kLineSize]) noexcept
{
    char drops[32] = "-";
    if (status.dropsKnown)
    {
        std::snprintf(drops, sizeof(drops), "%" PRIu64, status.kernelDrops);
    }
    int n = std::snprintf(out, sizeof(out),
                          "records %" PRIu64 "  %.1f/s  short %" PRIu64 "  kernel drops %s  instruments %zu",
                          board.Records(), board.PerSecond(), board.ShortDatagrams(), drops, board.RowCount());
    // snprintf returns the length it wanted to write, so the check keeps the remaining size below
    // from wrapping around.
    if (board.Untracked() != 0 && n > 0 && static_cast<size_t>(n) < sizeof(out))
    {
        std::snprintf(out + n, sizeof(out) - static_cast<size_t>(n), " (+%" PRIu64 " records beyond %zu rows)",
                      board.Untracked(), kMaxRows);
    }
}

bool QuietText(const CBoard& board, int64_t nowNs, char (&out)[kLineSize]) noexcept
{
    const int64_t quietNs = board.QuietNs(nowNs);
    const double seconds = static_cast<double>(quietNs) / 1e9;
    const bool quiet = quietNs >= kQuietNs;
    if (quiet)
    {
        std::snprintf(out, sizeof(out), board.Records() == 0 ? "no record for %.1f s" : "quiet for %.1f s", seconds);
    }
    else
    {
        std::snprintf(out, sizeof(out), board.Records() == 0 ? "no record yet" : "last record %.1f s ago", seconds);
    }
    return quiet;
}

void TitleLine(int idWidth, char (&out)[kLineSize]) noexcept
{
    std::snprintf(out, sizeof(out), "%-*s %9s %9s %5s %9s %5s %8s %6s %10s", idWidth, "instrument", "last", "bid",
                  "vol", "ask", "vol", "volume", "upd/s", "time");
}

void RowLine(const SRow& row, int idWidth, char (&out)[kLineSize]) noexcept
{
    char id[kMaxIdWidth + 1];
    IdCell(row.id, id);
    // The widths match those in TitleLine. An updateTime of 93005 with 7 milliseconds prints as
    // 093005.007, which fills the ten places of the time column.
    std::snprintf(out, sizeof(out),
                  "%-*s %9" PRId32 " %9" PRId32 " %5" PRIu32 " %9" PRId32 " %5" PRIu32 " %8" PRIu32 " %6.1f %06" PRIu32
                  ".%03u",
                  idWidth, id, row.lastPx, row.bidPx, row.bidVol, row.askPx, row.askVol, row.volume, row.perSecond,
                  row.updateTime, static_cast<unsigned>(row.updateMilliSec));
}

}  // namespace vornmd::top

// The sequence numbers of every line of one feed: a window per line (what that line alone lost,
// repeated, brought late) and one over all lines together (what every line lost), and, to arbitrate,
// the first copy of each number delivered and later copies dropped. Never holds a datagram back.
// The windows are allocated by Reset, at start-up; Accept and Poll allocate nothing.
#ifndef VORN_LINE_SEQUENCER_H
#define VORN_LINE_SEQUENCER_H

#include <cstdint>
#include <memory>

#include "src/lines/SeqField.h"
#include "src/lines/SeqWindow.h"

namespace Vorn_Lx8
{

struct SLineCounts
{
    uint64_t datagrams = 0;   // every datagram of the line, numbered or not
    uint64_t unnumbered = 0;  // too short to hold the number
    uint64_t won = 0;         // first copies of a number that came on this line
};

struct SMergedCounts
{
    uint64_t datagrams = 0;
    uint64_t delivered = 0;
    uint64_t unnumbered = 0;
};

class CLineSequencer
{
public:
    static constexpr int32_t kMaxLines = 16;

    CLineSequencer() noexcept;
    ~CLineSequencer();
    CLineSequencer(const CLineSequencer&) = delete;
    CLineSequencer& operator=(const CLineSequencer&) = delete;

    // 0 ready for `lines` lines (1 to kMaxLines) with every count at zero; -1 for another number of
    // lines, a field that is not configured, or no memory. `events` may be null.
    [[nodiscard]] int32_t Reset(const SSeqField& field, int32_t lines, bool arbitrate, int64_t gapTimeoutNs,
                                CSeqEvents* events) noexcept;

    // Whether the datagram of `line` (0-based) goes to the callback: always in merge; in arbitrate
    // unless its number was delivered already. An unnumbered datagram is always delivered.
    [[nodiscard]] bool Accept(int32_t line, const char* data, uint32_t length, int64_t nowNs) noexcept;
    // Reports the holes of every window whose timeout has passed.
    void Poll(int64_t nowNs) noexcept;

    int32_t Lines() const noexcept { return m_lines; }
    const SLineCounts& Line(int32_t line) const noexcept { return m_lineCounts[line]; }
    const SMergedCounts& Merged() const noexcept { return m_merged; }
    // After a successful Reset: the numbers of `line` alone, and of every line together (a gap there
    // is missing on every line).
    const SSeqCounts& LineWindow(int32_t line) const noexcept;
    const SSeqCounts& MergedWindow() const noexcept;

private:
    struct SMemory;

    std::unique_ptr<SMemory> m_memory;
    SSeqField m_field;
    int32_t m_lines = 0;
    bool m_arbitrate = false;
    SMergedCounts m_merged;
    SLineCounts m_lineCounts[kMaxLines];
};

}  // namespace Vorn_Lx8

#endif

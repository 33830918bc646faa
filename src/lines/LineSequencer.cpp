/*
 * Passes each numbered datagram through two windows: its own line's, which serves only the counts
 * and events of that line, and the merged one, whose verdict decides delivery. Reset must succeed
 * before Accept or the window getters are used, since they reach into the memory it allocates.
 */
#include "src/lines/LineSequencer.h"

#include <new>

namespace Vorn_Lx8
{

struct CLineSequencer::SMemory
{
    CSeqWindow merged;
    CSeqWindow lines[kMaxLines];
};

CLineSequencer::CLineSequencer() noexcept = default;

CLineSequencer::~CLineSequencer() = default;

int32_t CLineSequencer::Reset(const SSeqField& field, int32_t lines, bool arbitrate, int64_t gapTimeoutNs,
                              CSeqEvents* events) noexcept
{
    // Cleared before any check, so that after a failed Reset Poll does nothing.
    m_lines = 0;
    if (lines < 1 || lines > kMaxLines || !field.Configured())
    {
        return -1;
    }
    if (!m_memory)
    {
        m_memory.reset(new (std::nothrow) SMemory());
        if (!m_memory)
        {
            return -1;
        }
    }
    m_field = field;
    m_arbitrate = arbitrate;
    m_lines = lines;
    m_merged = SMergedCounts{};
    m_memory->merged.Reset(field, gapTimeoutNs, kMergedLine, events);
    for (int32_t i = 0; i < kMaxLines; ++i)
    {
        m_lineCounts[i] = SLineCounts{};
        m_memory->lines[i].Reset(field, gapTimeoutNs, i, events);
    }
    return 0;
}

bool CLineSequencer::Accept(int32_t line, const char* data, uint32_t length, int64_t nowNs) noexcept
{
    SLineCounts& counts = m_lineCounts[line];
    ++counts.datagrams;
    ++m_merged.datagrams;
    uint64_t number = 0;
    if (!m_field.Read(data, length, number))
    {
        // nothing to judge it by: no copy of it can be told from another
        ++counts.unnumbered;
        ++m_merged.unnumbered;
        ++m_merged.delivered;
        return true;
    }
    CSeqWindow& own = m_memory->lines[line];
    // The verdict is dropped on purpose: a number new to this line may still be a copy of another
    // line's.
    static_cast<void>(own.Observe(number, nowNs));
    const bool first = m_memory->merged.Observe(number, nowNs) != ESeqVerdict::kDuplicate;
    counts.won += first ? 1 : 0;
    const bool deliver = first || !m_arbitrate;
    m_merged.delivered += deliver ? 1 : 0;
    return deliver;
}

void CLineSequencer::Poll(int64_t nowNs) noexcept
{
    if (m_lines == 0)
    {
        return;
    }
    // the lines first, so that a number lost everywhere is told per line before it is told merged
    for (int32_t i = 0; i < m_lines; ++i)
    {
        m_memory->lines[i].Poll(nowNs);
    }
    m_memory->merged.Poll(nowNs);
}

const SSeqCounts& CLineSequencer::LineWindow(int32_t line) const noexcept
{
    return m_memory->lines[line].Counts();
}

const SSeqCounts& CLineSequencer::MergedWindow() const noexcept
{
    return m_memory->merged.Counts();
}

}  // namespace Vorn_Lx8

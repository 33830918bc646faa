/*
 * Copies the feed lines' counts into the shared section so that a reader can tell a whole copy
 * from one under way. Arm binds the section and the lines, clears what an earlier set left and
 * writes names and addresses; it ends by calling Publish, which later calls repeat to refresh the
 * numbers. Both bracket their stores with a CSeqWrite. With numbers checked the counts come from
 * the line sequencer, otherwise from the per-line datagram counts alone. m_seen keeps each line's
 * count at the last copy, to find the lines that received something since.
 */
#include "src/stats/LinesSection.h"

#include <algorithm>
#include <iterator>

#include "src/lines/FeedLines.h"
#include "src/stats/StatsBlock.h"

static_assert(Vorn_Lx8::kMaxFeedLines == VORN_STATS_MAX_LINES, "the section has room for every line");

namespace
{

// Odd while the fields change; a reader that saw it odd, or saw it change, reads again.
class CSeqWrite
{
public:
    // Takes seq from even to odd, say 4 to 5, and the destructor takes it on to 6. It needs a
    // single writer and no nesting: a second CSeqWrite inside the first would make seq even while
    // fields still change.
    explicit CSeqWrite(uint32_t& refSeq) noexcept : m_seq(refSeq)
    {
        // The fence keeps the field stores behind this one, so that a reader that orders its loads
        // to match cannot take a new field for one of the old, even seq.
        __atomic_store_n(&m_seq, m_seq + 1, __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_RELEASE);
    }
    ~CSeqWrite() { __atomic_store_n(&m_seq, m_seq + 1, __ATOMIC_RELEASE); }
    CSeqWrite(const CSeqWrite&) = delete;
    CSeqWrite& operator=(const CSeqWrite&) = delete;

private:
    uint32_t& m_seq;
};

void StoreCounts(VornStatsLine& line, const Vorn_Lx8::SLineCounts& counts, const Vorn_Lx8::SSeqCounts& window) noexcept
{
    CStatsBlock::Store(line.datagrams, counts.datagrams);
    CStatsBlock::Store(line.unnumbered, counts.unnumbered);
    CStatsBlock::Store(line.won, counts.won);
    CStatsBlock::Store(line.duplicates, window.duplicates);
    CStatsBlock::Store(line.gaps, window.gaps);
    CStatsBlock::Store(line.missing, window.missing);
    CStatsBlock::Store(line.late, window.late);
    CStatsBlock::Store(line.resets, window.resets);
}

void StoreMerged(VornStatsLines& section, const Vorn_Lx8::SMergedCounts& counts,
                 const Vorn_Lx8::SSeqCounts& window) noexcept
{
    CStatsBlock::Store(section.datagrams, counts.datagrams);
    CStatsBlock::Store(section.delivered, counts.delivered);
    CStatsBlock::Store(section.unnumbered, counts.unnumbered);
    CStatsBlock::Store(section.gaps, window.gaps);
    CStatsBlock::Store(section.missing, window.missing);
    CStatsBlock::Store(section.late, window.late);
    CStatsBlock::Store(section.duplicates, window.duplicates);
    CStatsBlock::Store(section.resets, window.resets);
}

}  // namespace

void CLinesSection::Arm(VornStatsLines* pSection, const CFeedLines* pLines, int64_t realtimeNs) noexcept
{
    m_section = pSection;
    // A set without lines counts as none: mode 0, and Publish has nothing to copy.
    m_lines = pLines != nullptr && pLines->LineCount() > 0 ? pLines : nullptr;
    // From 0, a line that counted before Arm gets realtimeNs in the Publish below, while a line
    // still at 0 keeps last_datagram_ns at 0.
    std::fill(std::begin(m_seen), std::end(m_seen), 0);
    if (m_section == nullptr)
    {
        return;
    }
    {
        // Its scope closes before Publish opens a CSeqWrite of its own.
        const CSeqWrite write(m_section->seq);
        const int32_t count = m_lines != nullptr ? m_lines->LineCount() : 0;
        CStatsBlock::Store(m_section->line_count, static_cast<uint32_t>(count));
        CStatsBlock::Store(m_section->mode, m_lines == nullptr      ? 0U
                                            : m_lines->Arbitrates() ? static_cast<uint32_t>(VORN_STATS_LINES_ARBITRATE)
                                                                    : static_cast<uint32_t>(VORN_STATS_LINES_MERGE));
        CStatsBlock::Store(m_section->numbers_checked, m_lines != nullptr && m_lines->Checked() ? 1U : 0U);
        StoreMerged(*m_section, {}, {});
        // Runs over the whole table, not just up to count: slots beyond it lose the names and
        // counts of an earlier set.
        for (int32_t i = 0; i < VORN_STATS_MAX_LINES; ++i)
        {
            VornStatsLine& line = m_section->line[i];
            const Vorn_Lx8::Lx8Line* config = i < count ? &m_lines->LineConfig(i) : nullptr;
            CStatsBlock::CopyText(line.name, sizeof line.name, config != nullptr ? config->section.c_str() : "");
            CStatsBlock::CopyText(line.multicast_addr, sizeof line.multicast_addr,
                                  config != nullptr ? config->multicastAddr.c_str() : "");
            CStatsBlock::CopyText(line.local_addr, sizeof line.local_addr,
                                  config != nullptr ? config->localAddr.c_str() : "");
            CStatsBlock::CopyText(line.source_addr, sizeof line.source_addr,
                                  config != nullptr ? config->source.text.c_str() : "");
            CStatsBlock::Store(line.multicast_port, config != nullptr ? config->multicastPort : 0U);
            CStatsBlock::Store(line.stale, 0U);
            StoreCounts(line, {}, {});
            CStatsBlock::Store(line.last_datagram_ns, int64_t{0});
        }
    }
    Publish(realtimeNs);
}

void CLinesSection::Publish(int64_t realtimeNs) noexcept
{
    if (m_section == nullptr || m_lines == nullptr)
    {
        return;
    }
    const CSeqWrite write(m_section->seq);
    const Vorn_Lx8::CLineSequencer& sequencer = m_lines->Sequencer();
    const bool checked = m_lines->Checked();
    uint64_t all = 0;
    for (int32_t i = 0; i < m_lines->LineCount(); ++i)
    {
        VornStatsLine& line = m_section->line[i];
        CStatsBlock::Store(line.stale, m_lines->Stale(i) ? 1U : 0U);
        if (!checked)
        {
            // Stores just the datagram count and its time; the sequencer's fields stay as Arm left
            // them.
            _StoreUnchecked(i, realtimeNs);
            all += m_lines->LineDatagrams(i);
            continue;
        }
        const Vorn_Lx8::SLineCounts& counts = sequencer.Line(i);
        StoreCounts(line, counts, sequencer.LineWindow(i));
        // The time is that of this copy, so it can be later than the datagram by the gap between
        // two copies.
        if (counts.datagrams != m_seen[i])
        {
            m_seen[i] = counts.datagrams;
            CStatsBlock::Store(line.last_datagram_ns, realtimeNs);
        }
    }
    if (checked)
    {
        StoreMerged(*m_section, sequencer.Merged(), sequencer.MergedWindow());
        return;
    }
    // merge without numbers delivers every datagram of every line
    CStatsBlock::Store(m_section->datagrams, all);
    // Two lines with 300 and 200 datagrams show 500 received and 500 delivered.
    CStatsBlock::Store(m_section->delivered, all);
}

// Without numbers a line's datagrams are all there is to count.
void CLinesSection::_StoreUnchecked(int32_t line, int64_t realtimeNs) noexcept
{
    const uint64_t datagrams = m_lines->LineDatagrams(line);
    CStatsBlock::Store(m_section->line[line].datagrams, datagrams);
    if (datagrams != m_seen[line])
    {
        m_seen[line] = datagrams;
        CStatsBlock::Store(m_section->line[line].last_datagram_ns, realtimeNs);
    }
}

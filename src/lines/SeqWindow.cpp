/*
 * Tracks which of the latest kWindow numbers arrived, in a bitmap that ends at the highest one,
 * and queues the holes that jumps leave, with their opening times. Observe sorts a number by its
 * signed distance from the highest. A hole is judged when Poll finds it old enough or when
 * _Advance is about to push it out of the bitmap. Within a run, numbers before m_checked are
 * settled, so none is reported missing twice.
 */
#include "src/lines/SeqWindow.h"

#include <cstring>

namespace Vorn_Lx8
{

void CSeqWindow::Reset(const SSeqField& field, int64_t gapTimeoutNs, int32_t line, CSeqEvents* events) noexcept
{
    m_field = field;
    m_gapTimeoutNs = gapTimeoutNs;
    m_line = line;
    m_events = events;
    m_started = false;
    m_holeFirst = 0;
    m_holeCount = 0;
    m_counts = SSeqCounts{};
    std::memset(m_bits, 0, sizeof m_bits);
}

ESeqVerdict CSeqWindow::Observe(uint64_t number, int64_t nowNs) noexcept
{
    number &= m_field.Mask();
    ++m_counts.numbered;
    if (!m_started)
    {
        _Restart(number);
        return ESeqVerdict::kFirst;
    }
    // The distance survives the wrap: in 4 bytes, 0 after a highest of 0xffffffff is 1 ahead.
    const int64_t ahead = m_field.Distance(number, m_highest);
    if (ahead > 0)
    {
        _Advance(number, ahead, nowNs);
        Poll(nowNs);
        return ESeqVerdict::kFirst;
    }
    // Still inside the bitmap, so its bit tells a repeat from a late arrival. A late number
    // already reported missing stays in that count.
    if (ahead > -static_cast<int64_t>(kWindow))
    {
        if (_Received(number))
        {
            ++m_counts.duplicates;
            return ESeqVerdict::kDuplicate;
        }
        _Mark(number, true);
        ++m_counts.late;
        return ESeqVerdict::kLate;
    }
    // A number kWindow or more behind is taken as a new run starting there.
    ++m_counts.resets;
    if (m_events != nullptr)
    {
        m_events->OnReset(m_line, m_highest, number);
    }
    // what was still pending belongs to the run that ended
    _Restart(number);
    return ESeqVerdict::kReset;
}

void CSeqWindow::Poll(int64_t nowNs) noexcept
{
    // Holes queue in the order they opened, so the first is the oldest and the loop can stop at
    // one still too young.
    while (m_holeCount > 0 && nowNs - m_holes[m_holeFirst].openedNs >= m_gapTimeoutNs)
    {
        _Judge(m_holes[m_holeFirst].end);
        m_holeFirst = (m_holeFirst + 1) % kMaxHoles;
        --m_holeCount;
    }
}

void CSeqWindow::_Restart(uint64_t number) noexcept
{
    std::memset(m_bits, 0, sizeof m_bits);
    m_holeFirst = 0;
    m_holeCount = 0;
    m_started = true;
    m_highest = number;
    m_checked = m_field.Add(number, 1);
    _Mark(number, true);
}

void CSeqWindow::_Advance(uint64_t number, int64_t ahead, int64_t nowNs) noexcept
{
    // Numbers about to leave the bitmap are judged now, whatever their hole's age.
    const uint64_t keepFrom = m_field.Add(number, 1 - static_cast<uint64_t>(kWindow));
    // Must come before the slots are cleared below, as _Judge reads the bits of the numbers
    // leaving.
    if (m_field.Distance(keepFrom, m_checked) > 0)
    {
        _Judge(keepFrom);
        _DropJudgedHoles();
    }
    if (ahead >= static_cast<int64_t>(kWindow))
    {
        std::memset(m_bits, 0, sizeof m_bits);
    }
    else
    {
        // The slots of the numbers skipped still hold bits from kWindow numbers earlier; left set,
        // they would hide losses.
        for (int64_t i = 1; i <= ahead; ++i)
        {
            _Mark(m_field.Add(m_highest, static_cast<uint64_t>(i)), false);
        }
    }
    // with no hole open every number up to the highest has arrived or been reported
    const bool inOrder = ahead == 1 && m_holeCount == 0;
    // From a highest of 10 to 14, ahead is 4 and the hole ends at 14, leaving 11 to 13 awaited.
    if (ahead > 1)
    {
        _OpenHole(number, nowNs);
    }
    m_highest = number;
    _Mark(number, true);
    if (inOrder)
    {
        m_checked = m_field.Add(number, 1);
    }
}

// Settles the numbers from m_checked up to, not including, `end`, with one gap per unbroken run.
// From 11 to 14 with only 12 arrived, it reports 11 and 13 as two gaps of one number each.
void CSeqWindow::_Judge(uint64_t end) noexcept
{
    while (m_field.Distance(end, m_checked) > 0)
    {
        if (_Received(m_checked))
        {
            m_checked = m_field.Add(m_checked, 1);
            continue;
        }
        const uint64_t first = m_checked;
        uint64_t count = 0;
        while (m_field.Distance(end, m_checked) > 0 && !_Received(m_checked))
        {
            // Reached when _Advance judges before raising m_highest; without it a huge jump would
            // be walked number by number.
            if (m_field.Distance(m_checked, m_highest) > 0)
            {
                // past the highest number nothing has arrived: the rest of the range at once
                count += static_cast<uint64_t>(m_field.Distance(end, m_checked));
                m_checked = end;
                break;
            }
            ++count;
            m_checked = m_field.Add(m_checked, 1);
        }
        ++m_counts.gaps;
        m_counts.missing += count;
        if (m_events != nullptr)
        {
            m_events->OnGap(m_line, first, count);
        }
    }
}

void CSeqWindow::_OpenHole(uint64_t end, int64_t nowNs) noexcept
{
    // A hole stores only its end, its start following from m_checked, so moving the newest end
    // forward covers both.
    if (m_holeCount == kMaxHoles)
    {
        // the newest hole grows to take this one and its clock starts again: judged late, never early
        SHole& newest = m_holes[(m_holeFirst + m_holeCount - 1) % kMaxHoles];
        newest = SHole{end, nowNs};
        return;
    }
    m_holes[(m_holeFirst + m_holeCount) % kMaxHoles] = SHole{end, nowNs};
    ++m_holeCount;
}

void CSeqWindow::_DropJudgedHoles() noexcept
{
    // A hole whose end is not past m_checked has nothing left to report; one judged only in part
    // stays queued.
    while (m_holeCount > 0 && m_field.Distance(m_holes[m_holeFirst].end, m_checked) <= 0)
    {
        m_holeFirst = (m_holeFirst + 1) % kMaxHoles;
        --m_holeCount;
    }
}

bool CSeqWindow::_Received(uint64_t number) const noexcept
{
    const int64_t behind = m_field.Distance(m_highest, number);
    // Outside the window the slot belongs to another number, so its bit would mislead.
    if (behind < 0 || behind >= static_cast<int64_t>(kWindow))
    {
        return false;
    }
    const uint64_t slot = number & (kWindow - 1);
    return (m_bits[slot / 64] >> (slot % 64) & 1U) != 0;
}

void CSeqWindow::_Mark(uint64_t number, bool set) noexcept
{
    // The mask gives each number of a window its own slot only while kWindow is a power of two.
    const uint64_t slot = number & (kWindow - 1);
    const uint64_t bit = UINT64_C(1) << (slot % 64);
    m_bits[slot / 64] = set ? (m_bits[slot / 64] | bit) : (m_bits[slot / 64] & ~bit);
}

}  // namespace Vorn_Lx8

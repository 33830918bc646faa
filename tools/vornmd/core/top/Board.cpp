/*
 * Each instrument keeps one row at a fixed index in m_rows, and a separate list of indexes,
 * m_order, decides how the rows are shown. Record finds or makes the row and overwrites its last
 * values without moving it. Tick turns the counts since the previous window into rates and then
 * sorts, so values may run ahead of the order until the next sort. m_index, m_order and m_rank all
 * hold or are addressed by row indexes, so a new row must enter all of them.
 */
#include "core/top/Board.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vornmd::top
{

ESortKey NextSortKey(ESortKey key) noexcept
{
    switch (key)
    {
        case ESortKey::Instrument:
            return ESortKey::Rate;
        case ESortKey::Rate:
            return ESortKey::Volume;
        case ESortKey::Volume:
            break;
    }
    return ESortKey::Instrument;
}

const char* SortKeyName(ESortKey key) noexcept
{
    switch (key)
    {
        case ESortKey::Instrument:
            return "instrument";
        case ESortKey::Rate:
            return "updates/s";
        case ESortKey::Volume:
            break;
    }
    return "volume";
}

CBoard::CBoard(int64_t startNs) : m_windowStartNs(startNs), m_lastNs(startNs)
{
    // the rows never move once made, and making one never reallocates
    m_rows.reserve(kMaxRows);
    m_order.reserve(kMaxRows);
    m_rank.reserve(kMaxRows);
}

void CBoard::Record(const VornShfeMdType& record, int32_t datagramLength, int64_t nowNs)
{
    ++m_records;
    m_lastNs = nowNs;
    if (datagramLength != kLengthUnknown && datagramLength < kFullDatagram)
    {
        ++m_short;
    }
    SRow* row = RowOf(record);
    if (row == nullptr)
    {
        ++m_untracked;
        return;
    }
    row->lastPx = record.last_px;
    row->bidPx = record.bid1_px;
    row->bidVol = record.bid1_vol;
    row->askPx = record.ask1_px;
    row->askVol = record.ask1_vol;
    row->volume = record.volume;
    row->updateTime = record.update_time;
    row->updateMilliSec = record.update_milli_sec;
    ++row->updates;
    row->lastNs = nowNs;
}

SRow* CBoard::RowOf(const VornShfeMdType& record)
{
    // inst_id may fill its whole field without a terminator, so the length stops at the field's
    // end.
    const std::string_view id(record.inst_id, strnlen(record.inst_id, sizeof(record.inst_id)));
    const auto found = m_index.find(id);
    if (found != m_index.end())
    {
        return &m_rows[found->second];
    }
    // The lookup comes first, so a full board still updates the instruments it already has.
    if (m_rows.size() >= kMaxRows)
    {
        return nullptr;
    }
    const auto index = static_cast<uint32_t>(m_rows.size());
    m_index.emplace(std::string(id), index);
    // The new row starts with all fields zero, so its first rate counts from zero updates.
    SRow& row = m_rows.emplace_back();
    std::memcpy(row.id, id.data(), id.size());
    row.id[id.size()] = '\0';
    // The new index is higher than every rank given so far, so ranks stay distinct and a new row
    // loses ties to older ones.
    m_rank.push_back(index);
    Place(index);
    return &row;
}

// A new row goes to its place among the identifiers at once; under a changing key it waits at the
// end until the next sort, so that the rows already shown keep their places.
void CBoard::Place(uint32_t index)
{
    if (m_sortKey != ESortKey::Instrument)
    {
        m_order.push_back(index);
        return;
    }
    // The binary search needs m_order sorted by identifier already; it is, because identifiers
    // never change and SetSortKey sorts at once.
    const auto at = std::upper_bound(m_order.begin(), m_order.end(), index,
                                     [this](uint32_t a, uint32_t b) { return Before(a, b); });
    m_order.insert(at, index);
}

bool CBoard::Tick(int64_t nowNs) noexcept
{
    const int64_t elapsedNs = nowNs - m_windowStartNs;
    if (elapsedNs < kWindowNs)
    {
        return false;
    }
    // The real length of the window is the divisor: 250 updates in 1.25 s give 200.0, not 250.
    const double seconds = static_cast<double>(elapsedNs) / 1e9;
    for (SRow& row : m_rows)
    {
        row.perSecond = static_cast<double>(row.updates - row.updatesAtWindow) / seconds;
        row.updatesAtWindow = row.updates;
    }
    m_perSecond = static_cast<double>(m_records - m_recordsAtWindow) / seconds;
    m_recordsAtWindow = m_records;
    m_windowStartNs = nowNs;
    // Sorting comes after the rates are renewed, since Before reads them under the Rate key.
    Sort();
    return true;
}

void CBoard::SetSortKey(ESortKey key) noexcept
{
    m_sortKey = key;
    Sort();
}

void CBoard::Sort() noexcept
{
    // Before breaks ties by the ranks of the previous order, so m_rank must stay untouched until
    // the sort has finished.
    std::sort(m_order.begin(), m_order.end(), [this](uint32_t a, uint32_t b) { return Before(a, b); });
    for (size_t i = 0; i < m_order.size(); ++i)
    {
        m_rank[m_order[i]] = static_cast<uint32_t>(i);
    }
}

bool CBoard::Before(uint32_t a, uint32_t b) const noexcept
{
    const SRow& x = m_rows[a];
    const SRow& y = m_rows[b];
    switch (m_sortKey)
    {
        case ESortKey::Instrument:
            // identifiers are unique, so this order is total
            return std::strcmp(x.id, y.id) < 0;
        case ESortKey::Rate:
            if (x.perSecond != y.perSecond)
            {
                return x.perSecond > y.perSecond;
            }
            break;
        case ESortKey::Volume:
            if (x.volume != y.volume)
            {
                return x.volume > y.volume;
            }
            break;
    }
    return m_rank[a] < m_rank[b];
}

}  // namespace vornmd::top

// The model behind `vornmd top`: one row per instrument with its last values and its update rate,
// and the feed's own figures. It draws nothing, so it is tested without a terminal.
#ifndef VORNMD_TOP_BOARD_H
#define VORNMD_TOP_BOARD_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "VornNetShfeMdStruct.h"

namespace vornmd::top
{

// Rows beyond this many are not made: a feed of random identifiers must not grow the board without
// bound. Their records still count in the header.
constexpr size_t kMaxRows = 4096;
// A datagram shorter than the header and one record: the record's missing bytes read as zero.
constexpr int32_t kFullDatagram = 8 + static_cast<int32_t>(sizeof(VornShfeMdType));
// The datagram length when it could not be seen; such a record counts as a full one.
constexpr int32_t kLengthUnknown = -1;

struct SRow
{
    char id[sizeof(VornShfeMdType::inst_id) + 1];
    int32_t lastPx;
    int32_t bidPx;
    uint32_t bidVol;
    int32_t askPx;
    uint32_t askVol;
    uint32_t volume;
    uint32_t updateTime;
    uint16_t updateMilliSec;
    uint64_t updates;
    uint64_t updatesAtWindow;
    double perSecond;
    int64_t lastNs;
};

enum class ESortKey
{
    Instrument,  // identifier, ascending
    Rate,        // updates per second, highest first
    Volume,      // volume, highest first
};

[[nodiscard]] ESortKey NextSortKey(ESortKey key) noexcept;
[[nodiscard]] const char* SortKeyName(ESortKey key) noexcept;

class CBoard
{
public:
    // Rates are figures over windows of this length.
    static constexpr int64_t kWindowNs = 1000000000;

    explicit CBoard(int64_t startNs);

    // One record as the library hands it. Allocates only for an instrument not seen before.
    void Record(const VornShfeMdType& record, int32_t datagramLength, int64_t nowNs);
    // Closes the rate window once it has lasted kWindowNs, and sorts again; true when it did.
    bool Tick(int64_t nowNs) noexcept;
    void SetSortKey(ESortKey key) noexcept;

    [[nodiscard]] ESortKey SortKey() const noexcept { return m_sortKey; }
    [[nodiscard]] size_t RowCount() const noexcept { return m_rows.size(); }
    // The i-th row in the order shown.
    [[nodiscard]] const SRow& RowAt(size_t i) const noexcept { return m_rows[m_order[i]]; }

    [[nodiscard]] uint64_t Records() const noexcept { return m_records; }
    [[nodiscard]] double PerSecond() const noexcept { return m_perSecond; }
    [[nodiscard]] uint64_t ShortDatagrams() const noexcept { return m_short; }
    // Records of instruments that found no row (beyond kMaxRows).
    [[nodiscard]] uint64_t Untracked() const noexcept { return m_untracked; }
    // Time since the last record, or since the start when none came yet.
    [[nodiscard]] int64_t QuietNs(int64_t nowNs) const noexcept { return nowNs - m_lastNs; }

private:
    // The record's row, made when it is new; nullptr when the board is full.
    SRow* RowOf(const VornShfeMdType& record);
    void Place(uint32_t index);
    void Sort() noexcept;
    [[nodiscard]] bool Before(uint32_t a, uint32_t b) const noexcept;

    std::map<std::string, uint32_t, std::less<>> m_index;
    std::vector<SRow> m_rows;
    std::vector<uint32_t> m_order;
    // each row's place in the last order: ties keep it, so rows do not swap between sorts
    std::vector<uint32_t> m_rank;
    ESortKey m_sortKey = ESortKey::Instrument;
    uint64_t m_records = 0;
    uint64_t m_recordsAtWindow = 0;
    double m_perSecond = 0.0;
    uint64_t m_short = 0;
    uint64_t m_untracked = 0;
    int64_t m_windowStartNs;
    int64_t m_lastNs;
};

}  // namespace vornmd::top

#endif

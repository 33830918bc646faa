// The counters block's LINES section: the feed lines' per-line and merged counts copied in under
// its seq, off the step (with the heartbeat, at every start and at the exit), never per datagram.
#ifndef VORN_LINES_SECTION_H
#define VORN_LINES_SECTION_H

#include <cstdint>

#include "VornNetShfeMdStats.h"

class CFeedLines;

class CLinesSection
{
public:
    // The section (null: the block has none) shows `lines` (null: no lines, as after a failed start):
    // their names and addresses, every count at 0, then what they counted so far.
    void Arm(VornStatsLines* pSection, const CFeedLines* pLines, int64_t realtimeNs) noexcept;
    // Copies the counts; a line whose datagrams grew since the last copy gets realtimeNs as its last datagram's time.
    void Publish(int64_t realtimeNs) noexcept;

private:
    void _StoreUnchecked(int32_t line, int64_t realtimeNs) noexcept;
    VornStatsLines* m_section = nullptr;
    const CFeedLines* m_lines = nullptr;
    uint64_t m_seen[VORN_STATS_MAX_LINES] = {};
};

#endif

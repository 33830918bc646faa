// When each datagram of a run goes out: evenly at a rate (send, bench) or at the spacing of a
// capture (replay). The schedule is kept in absolute times from the start, so a late wake-up
// delays one datagram and not every one after it.
#ifndef VORNMD_CORE_FEED_PACER_H
#define VORNMD_CORE_FEED_PACER_H

#include <cstdint>

#include "core/sys/Clock.h"

namespace vornmd
{

class CPacer
{
public:
    // Datagram n (from 0) is due n / perSecond seconds after the start; 0 means no waiting.
    [[nodiscard]] static CPacer AtRate(CClock& clock, double perSecond) noexcept;
    // Each gap between two recorded timestamps, divided by speed and at most maxGapNs, is waited
    // out; a timestamp earlier than the one before (a new loop, a merged capture) waits nothing.
    // Speed 0 means no waiting.
    [[nodiscard]] static CPacer AsRecorded(CClock& clock, double speed, int64_t maxGapNs) noexcept;

    // Starts the schedule now; returns the clock's reading.
    int64_t Start() noexcept;
    [[nodiscard]] bool Waits() const noexcept { return m_rate > 0.0 || m_speed > 0.0; }
    // At a rate: when datagram index is due.
    [[nodiscard]] int64_t DueNs(uint64_t index) const noexcept;

    // At a rate: waits until datagram index is due. Returns the clock's reading then.
    int64_t WaitForIndex(uint64_t index) noexcept;
    // As recorded: waits out the gap from the previous datagram's timestamp to this one's.
    // Returns the clock's reading then.
    int64_t WaitForTimestamp(int64_t timestampNs) noexcept;
    // How many gaps were cut to maxGapNs.
    [[nodiscard]] uint64_t CappedGaps() const noexcept { return m_cappedGaps; }

private:
    CPacer(CClock& clock, double rate, double speed, int64_t maxGapNs) noexcept;

    CClock* m_clock;
    double m_rate;
    double m_speed;
    int64_t m_maxGapNs;
    int64_t m_startNs = 0;
    int64_t m_dueNs = 0;
    int64_t m_previousNs = 0;
    bool m_hasPrevious = false;
    uint64_t m_cappedGaps = 0;
};

}  // namespace vornmd

#endif

/*
 * Turns a datagram's index or recorded timestamp into a due time and waits for it on the clock.
 * Start sets the origin and clears the history, so it comes before the first wait of a run.
 */
#include "core/feed/Pacer.h"

#include <algorithm>
#include <cmath>

namespace vornmd
{

CPacer::CPacer(CClock& clock, double rate, double speed, int64_t maxGapNs) noexcept
    : m_clock(&clock), m_rate(rate), m_speed(speed), m_maxGapNs(maxGapNs)
{
}

CPacer CPacer::AtRate(CClock& clock, double perSecond) noexcept
{
    return CPacer(clock, perSecond, 0.0, 0);
}

CPacer CPacer::AsRecorded(CClock& clock, double speed, int64_t maxGapNs) noexcept
{
    return CPacer(clock, 0.0, speed, maxGapNs);
}

int64_t CPacer::Start() noexcept
{
    m_startNs = m_clock->NowNs();
    m_dueNs = m_startNs;
    m_hasPrevious = false;
    m_cappedGaps = 0;
    return m_startNs;
}

int64_t CPacer::DueNs(uint64_t index) const noexcept
{
    if (m_rate <= 0.0)
    {
        return m_startNs;
    }
    // from the start each time, so that rounding never adds up over a long run
    return m_startNs + std::llround(static_cast<double>(index) * static_cast<double>(kNsPerSecond) / m_rate);
}

int64_t CPacer::WaitForIndex(uint64_t index) noexcept
{
    return m_rate > 0.0 ? m_clock->WaitUntilNs(DueNs(index)) : m_clock->NowNs();
}

int64_t CPacer::WaitForTimestamp(int64_t timestampNs) noexcept
{
    const bool first = !m_hasPrevious;
    // A timestamp that goes backwards counts as a gap of 0 and becomes the new reference.
    const int64_t gap = std::max<int64_t>(timestampNs - m_previousNs, 0);
    m_previousNs = timestampNs;
    m_hasPrevious = true;
    if (m_speed <= 0.0 || first)
    {
        return m_clock->NowNs();
    }
    // compared before the conversion, which a huge gap at a slow speed would overflow
    const double scaled = static_cast<double>(gap) / m_speed;
    int64_t wait = m_maxGapNs;
    // The + 1.0 matches the truncation below: with a limit of 1000, 1000.9 becomes 1000 and is not
    // counted as capped, while 1001 is.
    if (scaled < static_cast<double>(m_maxGapNs) + 1.0)
    {
        wait = static_cast<int64_t>(scaled);
    }
    else
    {
        ++m_cappedGaps;
    }
    // Added to the previous due time and not to the current time, so lateness does not accumulate.
    m_dueNs += wait;
    return m_clock->WaitUntilNs(m_dueNs);
}

}  // namespace vornmd

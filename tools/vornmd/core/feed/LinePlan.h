// One feed sent on several lines, as an exchange's A and B lines: every datagram on every line, each
// line with its own seeded loss, reordering, duplication and delay jitter. The plan gives the sends
// in the order of their due times; the sender paces them (CPacer::AsRecorded) and sends.
#ifndef VORNMD_CORE_FEED_LINE_PLAN_H
#define VORNMD_CORE_FEED_LINE_PLAN_H

#include <cstdint>
#include <queue>
#include <string>
#include <vector>

#include "core/feed/MulticastSender.h"
#include "core/feed/Random.h"

namespace vornmd
{

// What one line does to the feed; each probability from 0 to 1.
struct SLineImpairment
{
    double loss = 0.0;     // the datagram is not sent on this line
    double reorder = 0.0;  // it goes out right after the next datagram of this line instead of before
    double dup = 0.0;      // it is sent twice
    int64_t jitterUs = 0;  // each send is late by 0 to this many microseconds, uniformly
};

struct SLineSend
{
    int64_t dueNs;
    uint32_t line;
    uint64_t sequence;
};

struct SLineTally
{
    uint64_t sent = 0;  // copies sent, duplicates included
    uint64_t lost = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
};

// GROUP:PORT[@IFACE][,SOURCE] as --line takes it; the interface defaults to 127.0.0.1, the source to
// none (the interface's address). True with `target` set, else false with the reason in `error`.
[[nodiscard]] bool ParseLineTarget(const std::string& text, SSendTarget& target, std::string& error);

class CLinePlan
{
public:
    // Line i draws from its own generator, seeded from `seed` and i: a line's losses do not depend
    // on what the other lines do.
    CLinePlan(const std::vector<SLineImpairment>& lines, uint64_t seed);

    // Datagram `sequence`, due at `baseNs` on every line; sequences come in order.
    void Add(uint64_t sequence, int64_t baseNs);
    // Releases what a reorder still holds back; call after the last Add.
    void Finish();
    // The earliest send due before `beforeNs`, removed from the plan: true with it.
    [[nodiscard]] bool Next(int64_t beforeNs, SLineSend& send);

    const SLineTally& Tally(uint32_t line) const { return m_tally[line]; }
    // Numbers that no line sent at all.
    uint64_t LostOnEveryLine() const noexcept { return m_lostOnEveryLine; }

private:
    struct SQueued
    {
        SLineSend send;
        uint64_t order;  // ties go out in the order planned
        bool operator>(const SQueued& other) const
        {
            return send.dueNs != other.send.dueNs ? send.dueNs > other.send.dueNs : order > other.order;
        }
    };
    struct SHeld
    {
        bool held = false;
        uint64_t sequence = 0;
    };

    [[nodiscard]] bool Chance(uint32_t line, double probability);
    int64_t Jitter(uint32_t line);
    void Push(uint32_t line, uint64_t sequence, int64_t dueNs);

    std::vector<SLineImpairment> m_lines;
    std::vector<CRandom> m_random;
    std::vector<SLineTally> m_tally;
    std::vector<SHeld> m_held;
    std::priority_queue<SQueued, std::vector<SQueued>, std::greater<>> m_queue;
    uint64_t m_order = 0;
    int64_t m_latestNs = 0;  // the latest due time planned
    uint64_t m_lostOnEveryLine = 0;
};

}  // namespace vornmd

#endif

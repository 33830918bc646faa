// One stream of sequence numbers judged as it arrives: first copies, duplicates, late arrivals,
// resets, and gaps (numbers still missing gap timeout after a later one arrived). A bitmap of the
// last kWindow numbers and a ring of kMaxHoles open holes, all inside the object: nothing is
// allocated, locked or logged while numbers arrive.
#ifndef VORN_SEQ_WINDOW_H
#define VORN_SEQ_WINDOW_H

#include <cstdint>

#include "src/lines/SeqField.h"

namespace Vorn_Lx8
{

// The line of a window that judges every line's numbers together.
constexpr int32_t kMergedLine = -1;

// Told on the receiving thread, from inside Observe and Poll.
class CSeqEvents
{
public:
    // `count` numbers from `first` on never arrived on `line` within the gap timeout (or before they
    // left the window).
    virtual void OnGap(int32_t line, uint64_t first, uint64_t count) noexcept = 0;
    // The numbers jumped back from `from` to `to` by more than the window: the window starts again.
    virtual void OnReset(int32_t line, uint64_t from, uint64_t to) noexcept = 0;

protected:
    CSeqEvents() = default;
    ~CSeqEvents() = default;
    CSeqEvents(const CSeqEvents&) = default;
    CSeqEvents& operator=(const CSeqEvents&) = default;
};

enum class ESeqVerdict : uint8_t
{
    kFirst,      // the highest so far, or the first after a start or a reset
    kLate,       // a missing number that came after a later one
    kDuplicate,  // a number already seen in the window
    kReset,      // a jump back by the window or more: the first of a new run
};

struct SSeqCounts
{
    uint64_t numbered = 0;    // numbers observed
    uint64_t duplicates = 0;  // of them, copies of a number already seen
    uint64_t late = 0;        // arrived after a later number
    uint64_t resets = 0;
    uint64_t gaps = 0;     // runs of missing numbers reported
    uint64_t missing = 0;  // numbers in those runs
};

class CSeqWindow
{
public:
    // Numbers the bitmap remembers: a copy older than this behind the highest number is a reset, and
    // a hole older than this is judged when it leaves, before its timeout. 512 bytes.
    static constexpr uint32_t kWindow = 4096;
    // Holes waiting for their timeout; one more joins the newest, which is then judged later, never early.
    static constexpr uint32_t kMaxHoles = 64;
    static_assert((kWindow & (kWindow - 1)) == 0, "the bitmap is indexed by the number's low bits");

    // Forgets every number. `events` may be null; `line` is what the events name.
    void Reset(const SSeqField& field, int64_t gapTimeoutNs, int32_t line, CSeqEvents* events) noexcept;

    [[nodiscard]] ESeqVerdict Observe(uint64_t number, int64_t nowNs) noexcept;
    // Reports the holes whose timeout has passed.
    void Poll(int64_t nowNs) noexcept;

    const SSeqCounts& Counts() const noexcept { return m_counts; }

private:
    struct SHole
    {
        uint64_t end;  // the number whose arrival opened the hole; the hole lies before it
        int64_t openedNs;
    };

    void _Restart(uint64_t number) noexcept;
    void _Advance(uint64_t number, int64_t ahead, int64_t nowNs) noexcept;
    // Reports every number from m_checked up to `end` (excluded) that has not arrived.
    void _Judge(uint64_t end) noexcept;
    void _OpenHole(uint64_t end, int64_t nowNs) noexcept;
    void _DropJudgedHoles() noexcept;
    bool _Received(uint64_t number) const noexcept;
    void _Mark(uint64_t number, bool set) noexcept;

    SSeqField m_field;
    int64_t m_gapTimeoutNs = 0;
    CSeqEvents* m_events = nullptr;
    int32_t m_line = kMergedLine;
    bool m_started = false;
    uint64_t m_highest = 0;
    uint64_t m_checked = 0;  // every number before it is received or reported
    uint32_t m_holeFirst = 0;
    uint32_t m_holeCount = 0;
    SSeqCounts m_counts;
    SHole m_holes[kMaxHoles] = {};
    uint64_t m_bits[kWindow / 64] = {};
};

}  // namespace Vorn_Lx8

#endif

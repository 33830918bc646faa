// Datagrams counted by their length with one instruction a datagram: a 32-bit word per length
// that grows by 2^20, so that its carry, every 4096th datagram of a length, leads to a slow path
// that keeps the rest. What the counters block shows (datagrams, empty, short, long, bytes) is
// derived from the lengths there, off the step.
#ifndef VORN_LENGTH_COUNTS_H
#define VORN_LENGTH_COUNTS_H

#include <cstdint>

// What the lengths add up to.
struct SLengthTotals
{
    uint64_t datagrams = 0;
    uint64_t empty = 0;
    uint64_t shortOnes = 0;  // 1 to 183 bytes
    uint64_t longOnes = 0;   // from kLongFrom on
    uint64_t bytes = 0;
};

template <uint32_t kLongest>
class CLengthCounts
{
public:
    static constexpr uint32_t kUnit = 1u << 20;
    static constexpr uint32_t kWrap = 4096;  // additions of kUnit that carry out of a word
    // A word that carries at the next addition: a length not yet seen, and 0 always.
    static constexpr uint32_t kArmed = 0u - kUnit;
    static constexpr uint32_t kShortEnd = 184;

    CLengthCounts() noexcept { Reset(); }

    // True when OnCarry must see the length: its first datagram, every 4096th, and every empty one.
    [[gnu::always_inline]] bool Add(uint64_t length) noexcept
    {
#if defined(__x86_64__)
        bool carry;
        asm("addl %2, %0" : "+m"(m_ticks[length]), "=@ccc"(carry) : "i"(kUnit));
        return carry;
#else
        return __builtin_add_overflow(m_ticks[length], kUnit, &m_ticks[length]);
#endif
    }

    // The slow half of Add's carry.
    void OnCarry(uint64_t length) noexcept
    {
        uint32_t& slot = m_slot[length];
        if (slot == 0)
        {
            m_seen[m_seenCount] = {static_cast<uint32_t>(length), 0};
            slot = ++m_seenCount;
            // the armed word carried into 0, which is where it counts from
            m_seen[slot - 1].base = 1;
        }
        else
        {
            m_seen[slot - 1].base += length == 0 ? 1 : kWrap;
        }
        if (length == 0)
        {
            m_ticks[0] = kArmed;
        }
    }

    // Adds every datagram counted so far to refTotals: from longFrom on a datagram is long, and it
    // counts at most bytesCap bytes (what the path can know of it).
    void AddTo(SLengthTotals& refTotals, uint64_t longFrom, uint64_t bytesCap) const noexcept
    {
        for (uint32_t i = 0; i < m_seenCount; ++i)
        {
            const uint32_t length = m_seen[i].length;
            const uint64_t count = m_seen[i].base + (length == 0 ? 0 : m_ticks[length] / kUnit);
            refTotals.datagrams += count;
            refTotals.empty += length == 0 ? count : 0;
            refTotals.shortOnes += length > 0 && length < kShortEnd ? count : 0;
            refTotals.longOnes += length >= longFrom ? count : 0;
            refTotals.bytes += count * (length < bytesCap ? length : bytesCap);
        }
    }

    void Reset() noexcept
    {
        for (uint32_t length = 0; length <= kLongest; ++length)
        {
            m_ticks[length] = kArmed;
            m_slot[length] = 0;
        }
        m_seenCount = 0;
    }

private:
    struct SSeen
    {
        uint32_t length;
        uint64_t base;  // datagrams of the length that the word no longer holds
    };

    uint32_t m_ticks[kLongest + 1];
    uint32_t m_slot[kLongest + 1];  // 1 + the index in m_seen, 0 while the length is not seen
    uint32_t m_seenCount = 0;
    SSeen m_seen[kLongest + 1] = {};
};

#endif

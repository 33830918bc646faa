// The simulated feed: per instrument a random walk of prices on the tick grid, a five-level book
// that is never crossed, and counters that only rise. The same seed and instruments give the same
// records in the same order. docs/simulator.md lists the conventions.
#ifndef VORNMD_CORE_FEED_RECORD_GENERATOR_H
#define VORNMD_CORE_FEED_RECORD_GENERATOR_H

#include <cstdint>
#include <string>
#include <vector>

#include "VornNetShfeMdStruct.h"
#include "core/feed/Random.h"

namespace vornmd
{

constexpr size_t kMaxInstruments = 10000;

const std::vector<std::string>& DefaultInstruments();

class CRecordGenerator
{
public:
    // Fills error and returns -1 for an empty list, an empty, too long or unprintable identifier, or a
    // repeated one.
    [[nodiscard]] int32_t Init(uint64_t seed, const std::vector<std::string>& instruments, std::string& error);

    // The next record of the feed; lastTick sets last_tick_flag.
    void Next(bool lastTick, VornShfeMdType& record) noexcept;

private:
    struct SInstrument
    {
        char id[16];
        int32_t tick;
        int32_t multiplier;
        int32_t lastPx;
        uint32_t volume;
        uint32_t changeNo;
        int64_t turnover;
        int64_t openInterest;
    };

    void Step(SInstrument& instrument) noexcept;
    void FillBook(const SInstrument& instrument, VornShfeMdType& record) noexcept;

    CRandom m_random{0};
    std::vector<SInstrument> m_instruments;
    uint64_t m_clockMs = 0;
};

}  // namespace vornmd

#endif

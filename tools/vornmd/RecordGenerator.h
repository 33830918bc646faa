// The simulated feed: per instrument a random walk of prices on the tick grid, a five-level book
// that is never crossed, and counters that only rise. The same seed and instruments give the same
// records in the same order. docs/simulator.md lists the conventions.
#ifndef VORNMD_RECORD_GENERATOR_H
#define VORNMD_RECORD_GENERATOR_H

#include <cstdint>
#include <string>
#include <vector>

#include "Random.h"
#include "VornNetShfeMdStruct.h"

namespace vornmd
{

constexpr size_t kMaxInstruments = 10000;
constexpr size_t kDatagramHeaderSize = 8;
constexpr size_t kDatagramSize = kDatagramHeaderSize + sizeof(VornShfeMdType);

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

    void _Step(SInstrument& instrument) noexcept;
    void _FillBook(const SInstrument& instrument, VornShfeMdType& record) noexcept;

    CRandom m_random{0};
    std::vector<SInstrument> m_instruments;
    uint64_t m_clockMs = 0;
};

// Writes the 8-byte header (the sequence number, little-endian) and the record into datagram.
void BuildDatagram(uint64_t sequence, const VornShfeMdType& record, unsigned char (&datagram)[kDatagramSize]) noexcept;

}  // namespace vornmd

#endif

// splitmix64: the same numbers for a seed on every platform and library, which the standard
// distributions do not promise.
#ifndef VORNMD_CORE_FEED_RANDOM_H
#define VORNMD_CORE_FEED_RANDOM_H

#include <cstdint>

namespace vornmd
{

class CRandom
{
public:
    explicit CRandom(uint64_t seed) noexcept : m_state(seed) {}

    [[nodiscard]] uint64_t Next() noexcept
    {
        uint64_t z = (m_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    // 0 to bound-1; the bias of the remainder is far below what a simulated feed can show
    [[nodiscard]] uint32_t Below(uint32_t bound) noexcept { return static_cast<uint32_t>(Next() % bound); }

private:
    uint64_t m_state;
};

}  // namespace vornmd

#endif

/*
 * Passes market data to an inner callback and files how long each call took in a histogram. Arm
 * must come first, since it stores the pointers OnShfeMarketData follows and calibrates the TSC.
 * The callback then runs between two TSC reads, or two clock reads when calibration gave 0, and
 * Record adds the duration; a callback that throws goes unrecorded.
 */
#include "src/stats/CallbackTimer.h"

#include <time.h>
#include <x86intrin.h>

#include <cstdio>
#include <cstring>

namespace
{

using UWide = __uint128_t;

uint64_t RawNs() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000U + static_cast<uint64_t>(now.tv_nsec);
}

// A TSC that runs at one rate in every power state and on every core.
bool InvariantTsc() noexcept
{
    FILE* const file = std::fopen("/proc/cpuinfo", "re");
    if (file == nullptr)
    {
        return false;
    }
    char line[4096];
    bool constant = false;
    bool nonstop = false;
    while (std::fgets(line, sizeof line, file) != nullptr && std::strncmp(line, "flags", 5) != 0)
    {
    }
    constant = std::strstr(line, " constant_tsc") != nullptr;
    nonstop = std::strstr(line, " nonstop_tsc") != nullptr;
    std::fclose(file);
    return constant && nonstop;
}

// ns per TSC tick << 32, from 2 ms of both clocks; 0 where the TSC cannot be trusted.
uint64_t MeasureTscToNs() noexcept
{
    if (!InvariantTsc())
    {
        return 0;
    }
    const uint64_t ns0 = RawNs();
    const uint64_t tsc0 = __rdtsc();
    uint64_t ns1 = ns0;
    while (ns1 - ns0 < 2000000)
    {
        ns1 = RawNs();
    }
    const uint64_t ticks = __rdtsc() - tsc0;
    // At 3 ticks per ns, 2000000 ns over 6000000 ticks give 1431655765, which is 2^32 / 3 rounded
    // down.
    return ticks == 0 ? 0 : static_cast<uint64_t>((static_cast<UWide>(ns1 - ns0) << 32) / ticks);
}

// A separate load and store, not an atomic add: readers see whole words, but two concurrent
// writers would lose counts.
void Bump(uint64_t& refWord, uint64_t by) noexcept
{
    __atomic_store_n(&refWord, __atomic_load_n(&refWord, __ATOMIC_RELAXED) + by, __ATOMIC_RELAXED);
}

}  // namespace

void CCallbackTimer::Arm(CVornNetShfeMdSpi& refInner, VornStatsHistogram* histogram, uint64_t slowNs) noexcept
{
    m_inner = &refInner;
    m_histogram = histogram;
    __atomic_store_n(&histogram->threshold_ns, slowNs, __ATOMIC_RELAXED);
    // A measured factor is kept; 0 is measured again on the next Arm.
    if (m_tscToNs == 0)
    {
        m_tscToNs = MeasureTscToNs();
    }
}

void CCallbackTimer::OnShfeMarketData(const VornShfeMdType* pMarketData)
{
    uint64_t ns;
    if (__builtin_expect(m_tscToNs != 0, true))
    {
        const uint64_t start = __rdtsc();
        m_inner->OnShfeMarketData(pMarketData);
        // 128 bits because the product outgrows 64 once a call lasts about 4.3 s; the shift drops
        // the 32 fraction bits.
        ns = static_cast<uint64_t>((static_cast<UWide>(__rdtsc() - start) * m_tscToNs) >> 32);
    }
    else
    {
        const uint64_t start = RawNs();
        m_inner->OnShfeMarketData(pMarketData);
        ns = RawNs() - start;
    }
    Record(*m_histogram, ns);
}

void CCallbackTimer::Record(VornStatsHistogram& refHistogram, uint64_t ns) noexcept
{
    Bump(refHistogram.count, 1);
    Bump(refHistogram.sum_ns, ns);
    if (ns > refHistogram.max_ns)
    {
        __atomic_store_n(&refHistogram.max_ns, ns, __ATOMIC_RELAXED);
    }
    const uint64_t threshold = refHistogram.threshold_ns;
    // A duration equal to the threshold is not counted.
    if (threshold != 0 && ns > threshold)
    {
        Bump(refHistogram.over_threshold, 1);
    }
    Bump(refHistogram.bucket[VornStatsBucketOf(ns)], 1);
}

// stats_timing=1: the caller's callback behind a callback of the library's that measures it, into
// the block's CALLBACK_TIME histogram. The clock is the TSC where it is invariant (two reads cost
// about 22 ns on the hosts measured, against 58 ns for two CLOCK_MONOTONIC_RAW reads), in ns by a
// factor measured against CLOCK_MONOTONIC_RAW at start; CLOCK_MONOTONIC_RAW elsewhere.
#ifndef VORN_CALLBACK_TIMER_H
#define VORN_CALLBACK_TIMER_H

#include <cstdint>

#include "VornNetShfeMdApi.h"
#include "VornNetShfeMdStats.h"

class CCallbackTimer final : public CVornNetShfeMdSpi
{
public:
    // The histogram to fill and the count of callbacks longer than slowNs (0: none counted).
    void Arm(CVornNetShfeMdSpi& refInner, VornStatsHistogram* histogram, uint64_t slowNs) noexcept;

    void OnShfeMarketData(const VornShfeMdType* pMarketData) override;

    // Whether the TSC is used, else CLOCK_MONOTONIC_RAW.
    [[nodiscard]] bool UsesTsc() const noexcept { return m_tscToNs != 0; }

    // A duration into the histogram: count, sum, maximum, the slow count and its bucket.
    static void Record(VornStatsHistogram& refHistogram, uint64_t ns) noexcept;

private:
    CVornNetShfeMdSpi* m_inner = nullptr;
    VornStatsHistogram* m_histogram = nullptr;
    uint64_t m_tscToNs = 0;  // ns per tick, << 32; 0 for CLOCK_MONOTONIC_RAW
};

#endif

// stats with rx_timestamp: a callback of the library's in front of the caller's that records, at
// its entry, how long ago the datagram was received, into the block's RECEIVE_LATENCY histogram.
// One CLOCK_REALTIME read per datagram that has a receive time (the receive time's own clock; the
// vDSO reads it without a system call); a datagram without a time is passed on, not counted.
#ifndef VORN_RECEIVE_LATENCY_H
#define VORN_RECEIVE_LATENCY_H

#include <cstdint>

#include "VornNetShfeMdApi.h"
#include "VornNetShfeMdStats.h"

class CReceiveLatency final : public CVornNetShfeMdSpi
{
public:
    void Arm(CVornNetShfeMdSpi& refInner, VornStatsHistogram* histogram) noexcept
    {
        m_inner = &refInner;
        m_histogram = histogram;
    }

    // Records nothing from here on, until the next Arm.
    void Disarm() noexcept { m_histogram = nullptr; }

    void OnShfeMarketData(const VornShfeMdType* pMarketData) override;

    // Entry minus receive time; 0 when the clock was stepped back past the receive time.
    [[nodiscard]] static uint64_t Elapsed(int64_t receivedNs, int64_t nowNs) noexcept
    {
        return nowNs > receivedNs ? static_cast<uint64_t>(nowNs - receivedNs) : 0;
    }

private:
    CVornNetShfeMdSpi* m_inner = nullptr;
    VornStatsHistogram* m_histogram = nullptr;
};

#endif

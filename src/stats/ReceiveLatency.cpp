/*
 * Measures a datagram's age from the receive info current at the call, then passes the record on,
 * so the time the inner callback takes is not part of the figure.
 */
#include "src/stats/ReceiveLatency.h"

#include <time.h>

#include "src/rxinfo/CurrentRxInfo.h"
#include "src/stats/CallbackTimer.h"

void CReceiveLatency::OnShfeMarketData(const VornShfeMdType* pMarketData)
{
    const SVornRxInfo* const info = Vorn_Lx8::g_currentRxInfo;
    if (m_histogram != nullptr && info != nullptr && info->source != EVornRxTimeSource::None)
    {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const int64_t nowNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        CCallbackTimer::Record(*m_histogram, Elapsed(info->timeNs, nowNs));
    }
    // Needs an earlier Arm: m_inner starts null.
    m_inner->OnShfeMarketData(pMarketData);
}

/*
 * Hands the running callback a copy of its datagram's receive information through this thread's
 * pointer; while no callback has set that pointer it is null, and the caller gets a
 * value-initialised SVornRxInfo instead.
 */
#include "src/rxinfo/CurrentRxInfo.h"

namespace Vorn_Lx8
{

__thread const SVornRxInfo* g_currentRxInfo = nullptr;

}  // namespace Vorn_Lx8

SVornRxInfo VornCurrentRxInfo() noexcept
{
    const SVornRxInfo* const current = Vorn_Lx8::g_currentRxInfo;
    return current != nullptr ? *current : SVornRxInfo{};
}

const char* VornRxTimeSourceName(EVornRxTimeSource source) noexcept
{
    switch (source)
    {
        case EVornRxTimeSource::Hardware:
            return "hardware";
        case EVornRxTimeSource::Software:
            return "software";
        case EVornRxTimeSource::ProgramClock:
            return "program-clock";
        case EVornRxTimeSource::None:
            break;
    }
    return "none";
}

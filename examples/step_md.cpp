// A consumer that drives the receive step itself: VornStart once, then VornRecv in its own loop,
// with other work between the steps, until the library says stop (-1, after SIGINT or SIGTERM)
// or one of the program's own bounds is reached.
//
//   step_md <config.ini> [max-records] [max-seconds]      (0 or absent: no bound)
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "VornNetShfeMdApi.h"

namespace
{

class CPrintSpi : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* pMarketData) override
    {
        // The record lives in the library's receive buffer only until this call returns:
        // print (or copy) what is needed now. inst_id has no terminator when all 16 bytes are used.
        std::printf("record %" PRIu64 ": inst_no=%u inst_id=%.16s update_time=%u.%03u last_px=%d volume=%u"
                    " change_no=%u\n",
                    ++m_records, pMarketData->inst_no, pMarketData->inst_id, pMarketData->update_time,
                    static_cast<unsigned>(pMarketData->update_milli_sec), pMarketData->last_px, pMarketData->volume,
                    pMarketData->change_no);
        std::fflush(stdout);
    }

    uint64_t Records() const { return m_records; }

private:
    uint64_t m_records = 0;
};

double NowSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4)
    {
        std::fprintf(stderr, "usage: %s <config.ini> [max-records] [max-seconds]\n", argv[0]);
        return 2;
    }
    const uint64_t maxRecords = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
    const double maxSeconds = argc > 3 ? std::strtod(argv[3], nullptr) : 0.0;

    CPrintSpi spi;
    CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();

    // Start on the thread that will run the steps: this is the thread that gets pinned.
    const int32_t started = api.VornStart(spi, argv[1]);
    if (started != 0)
    {
        std::fprintf(stderr, "step_md: VornStart returned %d; the log says why\n", started);
        CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
        return 1;
    }

    const double startTime = NowSeconds();
    const char* reason = "stop requested";
    uint64_t idleSteps = 0;
    for (;;)
    {
        const int32_t step = api.VornRecv();  // 1 delivered, 0 nothing waiting, -1 stop
        if (step < 0)
        {
            break;
        }
        if (maxRecords != 0 && spi.Records() >= maxRecords)
        {
            reason = "record bound reached";
            break;
        }
        if (step > 0)
        {
            continue;  // more may be waiting: drain before doing anything else
        }
        // Other work goes here, between steps. It delays the next receive, so keep each piece
        // short; this one only looks at the clock every 4096 empty polls.
        if (++idleSteps % 4096 == 0 && maxSeconds > 0.0 && NowSeconds() - startTime >= maxSeconds)
        {
            reason = "time bound reached";
            break;
        }
    }

    std::printf("step_md: %s after %" PRIu64 " records\n", reason, spi.Records());
    CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
    return 0;
}

// The smallest complete consumer: receive on this thread and print a few fields of every record,
// until SIGINT or SIGTERM.
//
//   print_md <config.ini>        (see demo.ini beside this file)
#include <cstdio>

#include "VornNetShfeMdApi.h"

class CPrintMdSpi : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* pMarketData) override
    {
        // pMarketData points into the library's receive buffer and is valid only during this call:
        // copy what you keep. inst_id has no terminator when all 16 bytes are used, hence %.16s.
        std::printf("%.16s last_px=%d volume=%u bid1=%d x %u ask1=%d x %u\n", pMarketData->inst_id,
                    pMarketData->last_px, pMarketData->volume, pMarketData->bid1_px, pMarketData->bid1_vol,
                    pMarketData->ask1_px, pMarketData->ask1_vol);
    }
};

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <config.ini>\n", argv[0]);
        return 2;
    }
    // one line per record also when the output goes to a pipe or a file
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    CPrintMdSpi spi;
    CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
    // Starts, then receives here until SIGINT or SIGTERM (0); -1 if the start failed (see the log).
    const int32_t rc = api.VornRecvStart(spi, argv[1]);
    CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
    return rc == 0 ? 0 : 1;
}

#include <cstdio>

#include "VornNetShfeMdApi.h"

class CPrintSpi : public CVornNetShfeMdSpi
{
public:
    void OnShfeMarketData(const VornShfeMdType* md) override
    {
        // md points into the library's receive buffer: copy what you keep
        std::printf("%.16s last_px=%d volume=%u\n", md->inst_id, md->last_px, md->volume);
        std::fflush(stdout);
    }
};

int main(int argc, char** argv)
{
    CPrintSpi spi;
    CVornNetShfeMdApi& api = CVornNetShfeMdApi::CreateVornShfeMdApi();
    // receives on this thread until SIGINT or SIGTERM; -1 when the start failed
    const int32_t rc = api.VornRecvStart(spi, argc > 1 ? argv[1] : "md.ini");
    CVornNetShfeMdApi::DestroyVornShfeMdApi(api);
    return rc == 0 ? 0 : 1;
}

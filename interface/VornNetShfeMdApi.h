// The library's whole public API: a factory, three operations and the callback they drive.
#ifndef VORN_NET_SHFE_MD_API_H
#define VORN_NET_SHFE_MD_API_H

#include <cstdint>

#include "VornNetShfeMdStruct.h"

#define VORN_MD_API __attribute__((visibility("default")))

// Implemented by the caller; the library calls OnShfeMarketData only, on the receiving thread.
// The record points into the receive buffer and is valid until the call returns.
class CVornNetShfeMdSpi
{
public:
    virtual void OnShfeMarketData(const VornShfeMdType* pMarketData) = 0;
    virtual ~CVornNetShfeMdSpi() = default;
};

// Obtain with CreateVornShfeMdApi, give back with DestroyVornShfeMdApi: never delete it.
struct VORN_MD_API CVornNetShfeMdApi
{
    // VornStart, then VornRecv until it returns -1. 0 once stopped, -1 if the start failed.
    virtual int32_t VornRecvStart(CVornNetShfeMdSpi& refVornShfeMdSpi, const char* lpConfig) = 0;
    // 0 ready, -1 lpConfig is null, -2 the start-up failed (the reason is in the log).
    virtual int32_t VornStart(CVornNetShfeMdSpi& refVornShfeMdSpi, const char* lpConfig) = 0;
    // 1 a record was delivered, 0 nothing arrived, -1 stop.
    virtual int32_t VornRecv() = 0;

    static CVornNetShfeMdApi& CreateVornShfeMdApi();
    static void DestroyVornShfeMdApi(CVornNetShfeMdApi& refVornShfeMdApi);
};

#endif

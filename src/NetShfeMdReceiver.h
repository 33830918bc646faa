// The one implementation of CVornNetShfeMdApi: start-up, CPU pinning, the receive step and its loop.
#ifndef VORN_NET_SHFE_MD_RECEIVER_H
#define VORN_NET_SHFE_MD_RECEIVER_H

#include <cstddef>
#include <cstdint>

#include "VornNetShfeMdApi.h"
#include "include/DateType.h"
#include "include/StructType.h"
#include "public/log/CommonLog.h"
#include "public/signal/SignalProcess.h"
#include "public/udp/UdpMultiReceiver.h"
#include "src/Lx8XdpOptions.h"
#include "src/XdpMultiReceiver.h"

class CNetShfeMdReceiver : public CVornNetShfeMdApi, public CSignalProcess
{
public:
    CNetShfeMdReceiver();
    // Virtual here although the interface's destructor is not: only DestroyVornShfeMdApi deletes.
    virtual ~CNetShfeMdReceiver();

    CNetShfeMdReceiver(const CNetShfeMdReceiver&) = delete;
    CNetShfeMdReceiver& operator=(const CNetShfeMdReceiver&) = delete;

    int32_t VornRecvStart(CVornNetShfeMdSpi& refVornShfeMdSpi, const char* lpConfig) override;
    int32_t VornStart(CVornNetShfeMdSpi& refVornShfeMdSpi, const char* lpConfig) override;
    int32_t VornRecv() override;

    static constexpr int32_t kUdpBufferSize = 1024;
    static constexpr int32_t kRecordOffset = 8;  // the feed's header comes first
    static constexpr int32_t kRecordEnd = kRecordOffset + static_cast<int32_t>(sizeof(VornShfeMdType));
    static_assert(kRecordEnd <= kUdpBufferSize, "a whole record fits the buffer");

protected:
    // 0 ready to receive, -2 after logging the failed step.
    int32_t Init();

private:
    // 0 with all five settings stored and logged, -1 (record untouched) if the file cannot be read.
    int32_t _ReadConfig();
    // 0 when the calling thread is pinned to cpucore, -1 otherwise (logged as a warning).
    int32_t _BindCpu();

    // One datagram of the socket: the whole step unless AF_XDP is in use.
    [[gnu::always_inline]] int32_t _RecvSocket();
    // The step when AF_XDP is in use: the next datagram of the rings, else of the socket when the
    // program left one to the kernel.
    [[gnu::noinline]] int32_t _RecvXdp();

    // Kept out of the receive step, which only branches to them.
    [[gnu::cold, gnu::noinline]] int32_t _StopOnExitFlag();
    [[gnu::cold, gnu::noinline]] int32_t _DropWithoutCallback();

    Vorn_Lx8::CVEKOptional<CVornNetShfeMdSpi> m_vornShfeMdSpiOptional;
    Vorn_Lx8::CConfigFileNameType m_configFileName;
    Vorn_Lx8::CCommonLog& m_logServer;
    CUdpMultiReceiver m_udpMultiReceiver;
    CXdpMultiReceiver m_xdpMultiReceiver;
    Vorn_Lx8::Lx8ConfigInfo m_lx8ConfigInfo;
    Vorn_Lx8::Lx8XdpOptions m_xdpOptions;
    // All zero between steps: a step clears only what its receive and its callback could have
    // written, so an empty poll costs no clear at all.
    alignas(64) char m_szUdpBuffer[kUdpBufferSize] = {};
};

#endif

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
    // Empty steps between two looks at errno: reading it at every step would cost more than the step's
    // own work, and at a few hundred nanoseconds a step a broken socket is still said within milliseconds.
    static constexpr uint32_t kRecvProbeInterval = 4096;

protected:
    // 0 ready to receive, -2 after logging the failed step.
    int32_t Init();

private:
    // 0 with all five settings stored and logged, -1 (record untouched) if the file cannot be read.
    int32_t _ReadConfig();
    // 0 when the calling thread is pinned to cpucore, -1 otherwise (logged as a warning).
    int32_t _BindCpu();

    // The delivering half of the step, apart so that an empty poll saves no registers for it.
    [[gnu::noinline]] int32_t _Deliver(int32_t received);
    // Kept out of the receive step, which only branches to them.
    [[gnu::cold, gnu::noinline]] int32_t _StopOnExitFlag();
    [[gnu::cold, gnu::noinline]] int32_t _DropWithoutCallback();
    // Reads errno of the step's failed receive; logs a receive error that is new. Returns 0.
    [[gnu::cold, gnu::noinline]] int32_t _ProbeRecvError(int32_t received);

    Vorn_Lx8::CVEKOptional<CVornNetShfeMdSpi> m_vornShfeMdSpiOptional;
    Vorn_Lx8::CConfigFileNameType m_configFileName;
    Vorn_Lx8::CCommonLog& m_logServer;
    CUdpMultiReceiver m_udpMultiReceiver;
    Vorn_Lx8::Lx8ConfigInfo m_lx8ConfigInfo;
    uint32_t m_recvProbeCountdown = kRecvProbeInterval;  // empty steps until the next look at errno
    // The receive error last logged; -1 while no start has opened the socket, when nothing is logged.
    int32_t m_recvErrno = -1;
    // Set while the callback runs: a step of this object from inside it must not receive.
    bool m_inCallback = false;
    // All zero between steps: a step clears only what its receive and its callback could have
    // written, so an empty poll costs no clear at all.
    alignas(64) char m_szUdpBuffer[kUdpBufferSize] = {};
};

#endif

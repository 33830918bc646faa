#include "src/NetShfeMdReceiver.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "public/config/IniReader.h"
#include "src/Lx8ConfigReader.h"
#include "src/XdpMessages.h"

using Vorn_Lx8::LOG_DEBUG;
using Vorn_Lx8::LOG_ERROR;
using Vorn_Lx8::LOG_INFO;
using Vorn_Lx8::LOG_WARNING;

std::atomic<bool> CSignalProcess::m_isExit{false};

namespace
{

// Static storage is zeroed before the copy, so the bytes after the text stay zero.
const Vorn_Lx8::CBufferType VORN_LX8_VERSION(__DATE__ " " __TIME__ " V1.1.1.1");

// glibc's fixed set is the 1024-CPU, 128-byte mask that the affinity call is given.
static_assert(sizeof(cpu_set_t) == 128, "cpu_set_t must hold 1024 CPUs");
constexpr int32_t kMaxCpu = 1023;

// Puts back the all-zero buffer: the datagram's bytes, and the whole record, which the callback
// may have written through a cast.
class CZeroOnExit
{
public:
    // The buffer is a 64-byte aligned member: saying so spares the clear its alignment fix-up.
    CZeroOnExit(char* buffer, int32_t received) noexcept
        : m_buffer(static_cast<char*>(__builtin_assume_aligned(buffer, 64))), m_received(received)
    {
    }
    ~CZeroOnExit()
    {
        std::memset(m_buffer, 0, CNetShfeMdReceiver::kRecordEnd);
        if (__builtin_expect(m_received > CNetShfeMdReceiver::kRecordEnd, false))
        {
            std::memset(m_buffer + CNetShfeMdReceiver::kRecordEnd, 0,
                        static_cast<size_t>(m_received - CNetShfeMdReceiver::kRecordEnd));
        }
    }
    CZeroOnExit(const CZeroOnExit&) = delete;
    CZeroOnExit& operator=(const CZeroOnExit&) = delete;

private:
    char* const m_buffer;
    const int32_t m_received;
};

}  // namespace

CNetShfeMdReceiver::CNetShfeMdReceiver() : m_logServer(Vorn_Lx8::CCommonLog::GetInstance())
{
    // Lx8ConfigInfo is trivially copyable; zeroed whole so the texts hold no stale bytes.
    std::memset(static_cast<void*>(&m_lx8ConfigInfo), 0, sizeof m_lx8ConfigInfo);
    m_lx8ConfigInfo.cpucore = 1;
}

CNetShfeMdReceiver::~CNetShfeMdReceiver() = default;

int32_t CNetShfeMdReceiver::VornRecvStart(CVornNetShfeMdSpi& refVornShfeMdSpi, const char* lpConfig)
{
    if (VornStart(refVornShfeMdSpi, lpConfig) != 0)
    {
        return -1;
    }
    while (VornRecv() != -1)
    {
    }
    return 0;
}

int32_t CNetShfeMdReceiver::VornStart(CVornNetShfeMdSpi& refVornShfeMdSpi, const char* lpConfig)
{
    if (lpConfig == nullptr)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] lpConfig is nullptr", __FILE__, __LINE__, __func__);
        return -1;
    }
    m_vornShfeMdSpiOptional = Vorn_Lx8::CVEKOptional<CVornNetShfeMdSpi>(refVornShfeMdSpi);
    m_configFileName.UnSafeCopyFrom(lpConfig);
    if (Init() != 0)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _Init error", __FILE__, __LINE__, __func__);
        return -2;
    }
    return 0;
}

inline int32_t CNetShfeMdReceiver::_RecvSocket()
{
    const int32_t received = m_udpMultiReceiver.Recv(m_szUdpBuffer, kUdpBufferSize);
    if (received <= 0)
    {
        return 0;
    }
    // Also when the callback throws: the next short datagram must find zeros beyond its end.
    const CZeroOnExit zero(m_szUdpBuffer, received);
    bool bSuccess = false;
    CVornNetShfeMdSpi* const pVornShfeMdSpi = m_vornShfeMdSpiOptional.GetData(bSuccess);
    if (__builtin_expect(!bSuccess, false))
    {
        return _DropWithoutCallback();
    }
    // The record is byte-packed, so any address in the buffer is suitably aligned for it.
    pVornShfeMdSpi->OnShfeMarketData(reinterpret_cast<const VornShfeMdType*>(m_szUdpBuffer + kRecordOffset));
    return 1;
}

int32_t CNetShfeMdReceiver::VornRecv()
{
    if (__builtin_expect(m_isExit.load(std::memory_order_acquire), false))
    {
        return _StopOnExitFlag();
    }
    if (__builtin_expect(m_xdpMultiReceiver.IsOpen(), false))
    {
        return _RecvXdp();
    }
    return _RecvSocket();
}

int32_t CNetShfeMdReceiver::_RecvXdp()
{
    SXdpDatagram datagram;
    if (!m_xdpMultiReceiver.Take(datagram))
    {
        // what the program left to the kernel, which may have delivered it to the socket
        return m_xdpMultiReceiver.SocketMayHold() ? _RecvSocket() : 0;
    }
    const CXdpGiveOnExit giveBack(m_xdpMultiReceiver, datagram);
    if (datagram.length == 0)
    {
        return 0;
    }
    bool bSuccess = false;
    CVornNetShfeMdSpi* const pVornShfeMdSpi = m_vornShfeMdSpiOptional.GetData(bSuccess);
    if (__builtin_expect(!bSuccess, false))
    {
        return _DropWithoutCallback();
    }
    if (datagram.length >= static_cast<uint32_t>(kRecordEnd))
    {
        // in place, in the frame the kernel filled
        pVornShfeMdSpi->OnShfeMarketData(reinterpret_cast<const VornShfeMdType*>(datagram.payload + kRecordOffset));
        return 1;
    }
    // A short datagram gets the socket's view: its bytes, then zeros.
    std::memcpy(m_szUdpBuffer, datagram.payload, datagram.length);
    const CZeroOnExit zero(m_szUdpBuffer, static_cast<int32_t>(datagram.length));
    pVornShfeMdSpi->OnShfeMarketData(reinterpret_cast<const VornShfeMdType*>(m_szUdpBuffer + kRecordOffset));
    return 1;
}

int32_t CNetShfeMdReceiver::Init()
{
    m_logServer.WriteLog(LOG_INFO, "[%s:%d] [%s] VORN_LX8_VERSION[%s]", __FILE__, __LINE__, __func__,
                         static_cast<const char*>(VORN_LX8_VERSION));
    static_cast<void>(InitSignal());
    if (_ReadConfig() != 0)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _ReadConfig failed", __FILE__, __LINE__, __func__);
        return -2;
    }
    m_logServer.SetLogLevel(m_lx8ConfigInfo.log_level);
    static_cast<void>(_BindCpu());
    m_xdpMultiReceiver.Close();  // goes with the socket it steered for
    if (m_udpMultiReceiver.InitUDP(m_lx8ConfigInfo.multicast_addr, m_lx8ConfigInfo.multicast_port,
                                   m_lx8ConfigInfo.local_addr) != 0)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] InitUDP failed", __FILE__, __LINE__, __func__);
        return -2;
    }
    // The socket stays joined beside it: the host keeps its membership, and what the program passes
    // on arrives there. A refusal leaves the socket alone in use.
    if (m_xdpOptions.xdp == 1)
    {
        static_cast<void>(m_xdpMultiReceiver.InitXDP(m_lx8ConfigInfo.multicast_addr, m_lx8ConfigInfo.multicast_port,
                                                     m_lx8ConfigInfo.local_addr));
    }
    return 0;
}

int32_t CNetShfeMdReceiver::_ReadConfig()
{
    Vorn_Lx8::CIniReader iniReader;
    if (!iniReader.ReadConfig(std::string(m_configFileName)))
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] ReadConfig %s failed", __FILE__, __LINE__, __func__,
                             static_cast<const char*>(m_configFileName));
        return -1;
    }
    Vorn_Lx8::ReadLx8ConfigInfo(iniReader, m_lx8ConfigInfo);
    Vorn_Lx8::ReadLx8XdpOptions(iniReader, m_xdpOptions);

    const Vorn_Lx8::Lx8ConfigInfo& info = m_lx8ConfigInfo;
    m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] log_level[%d]", __FILE__, __LINE__, __func__,
                         static_cast<int>(info.log_level));
    m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] cpucore[%d]", __FILE__, __LINE__, __func__, info.cpucore);
    m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] multicast_addr[%s]", __FILE__, __LINE__, __func__,
                         static_cast<const char*>(info.multicast_addr));
    m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] multicast_port[%d]", __FILE__, __LINE__, __func__,
                         static_cast<int>(info.multicast_port));
    m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] local_addr[%s]", __FILE__, __LINE__, __func__,
                         static_cast<const char*>(info.local_addr));
    if (m_xdpOptions.xdp != 0)
    {
        m_logServer.WriteLog(LOG_DEBUG, Vorn_Lx8::kXdpValueMessage, __FILE__, __LINE__, __func__, m_xdpOptions.xdp);
    }
    if (m_xdpOptions.xdp != 0 && m_xdpOptions.xdp != 1)
    {
        m_logServer.WriteLog(LOG_WARNING, Vorn_Lx8::kXdpBadValueMessage, __FILE__, __LINE__, __func__,
                             m_xdpOptions.xdp);
    }
    return 0;
}

int32_t CNetShfeMdReceiver::_BindCpu()
{
    const int32_t cpucore = m_lx8ConfigInfo.cpucore;
    if (cpucore == -1)
    {
        m_logServer.WriteLog(LOG_WARNING, "[%s:%d] [%s] could not set CPU[%d] affinity", __FILE__, __LINE__, __func__,
                             cpucore);
        return -1;
    }
    cpu_set_t cpuSet;
    CPU_ZERO(&cpuSet);
    if (cpucore >= 0 && cpucore <= kMaxCpu)
    {
        CPU_SET(static_cast<size_t>(cpucore), &cpuSet);
    }
    // pid 0 is the calling thread, not the whole process; an empty set is refused by the kernel.
    if (sched_setaffinity(0, sizeof cpuSet, &cpuSet) == -1)
    {
        m_logServer.WriteLog(LOG_WARNING, "[%s:%d] [%s] set CPU[%d] affinity failed.", __FILE__, __LINE__, __func__,
                             cpucore);
        return -1;
    }
    m_logServer.WriteLog(LOG_DEBUG, "[%s:%d] [%s] set CPU[%d] affinity successful.", __FILE__, __LINE__, __func__,
                         cpucore);
    return 0;
}

// The handler only queues its report; this step is the first safe place to write it.
int32_t CNetShfeMdReceiver::_StopOnExitFlag()
{
    m_xdpMultiReceiver.Close();
    WriteSignalReports();
    return -1;
}

int32_t CNetShfeMdReceiver::_DropWithoutCallback()
{
    m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] refMdSpi is nullptr", __FILE__, __LINE__, "VornRecv");
    return -1;
}

CVornNetShfeMdApi& CVornNetShfeMdApi::CreateVornShfeMdApi()
{
    CNetShfeMdReceiver* const pReceiver = new (std::nothrow) CNetShfeMdReceiver();
    if (pReceiver == nullptr)
    {
        // The result is a reference and cannot be empty, and a feed handler without its receiver
        // cannot go on: stop here, loudly, rather than hand out a reference to nothing.
        std::fputs("CreateVornShfeMdApi: out of memory for the receiver, aborting\n", stderr);
        std::abort();
    }
    return *pReceiver;
}

void CVornNetShfeMdApi::DestroyVornShfeMdApi(CVornNetShfeMdApi& refVornShfeMdApi)
{
    // A caller that dereferenced a null pointer gets here with a null address; reading it back
    // through volatile keeps the compiler from folding the test away as impossible.
    CVornNetShfeMdApi* volatile pVornShfeMdApi = &refVornShfeMdApi;
    if (pVornShfeMdApi == nullptr)
    {
        return;
    }
    delete static_cast<CNetShfeMdReceiver*>(pVornShfeMdApi);
}

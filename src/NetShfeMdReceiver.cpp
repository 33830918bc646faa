#include "src/NetShfeMdReceiver.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "public/config/IniReader.h"
#include "public/udp/ReceiveMessages.h"
#include "src/options/Lx8ConfigReader.h"
#include "src/rxinfo/CurrentRxInfo.h"
#include "src/timestamp/RxTimestampMessages.h"
#include "src/timestamp/TaiOffset.h"
#include "src/xdp/XdpMessages.h"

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
static_assert(CNetShfeMdReceiver::kMaxCpu == CPU_SETSIZE - 1, "cpucore is bounded by the fixed set");

// The step's gates besides the exit flag: never cleared, so every step leaves the default path,
// for the batch, for AF_XDP or, while the callback runs, for the refusal of a step from inside it.
const std::atomic<bool> g_batchStepGate{true};
const std::atomic<bool> g_xdpStepGate{true};
const std::atomic<bool> g_inCallbackGate{true};
const std::atomic<bool> g_stampedStepGate{true};
const std::atomic<bool> g_stampedBatchStepGate{true};

// Turns the step's gate to g_inCallbackGate while the callback runs, and back, also when it throws.
class CInCallback
{
public:
    explicit CInCallback(const std::atomic<bool>*& gate) noexcept : m_gate(gate), m_saved(gate)
    {
        m_gate = &g_inCallbackGate;
    }
    ~CInCallback() { m_gate = m_saved; }
    CInCallback(const CInCallback&) = delete;
    CInCallback& operator=(const CInCallback&) = delete;

private:
    const std::atomic<bool>*& m_gate;
    const std::atomic<bool>* const m_saved;
};

// The same, back to the gate the path keeps between steps, read after the callback rather than held
// in a register across it: the delivering step saves one register fewer.
class CInCallbackOf
{
public:
    CInCallbackOf(const std::atomic<bool>*& gate, const std::atomic<bool>* const& between) noexcept
        : m_gate(gate), m_between(between)
    {
        m_gate = &g_inCallbackGate;
    }
    ~CInCallbackOf() { m_gate = m_between; }
    CInCallbackOf(const CInCallbackOf&) = delete;
    CInCallbackOf& operator=(const CInCallbackOf&) = delete;

private:
    const std::atomic<bool>*& m_gate;
    const std::atomic<bool>* const& m_between;
};

}  // namespace

CNetShfeMdReceiver::CNetShfeMdReceiver()
    : m_logServer(Vorn_Lx8::CCommonLog::GetInstance()), m_pStepGate(&m_isExit), m_pGateBetweenSteps(&m_isExit)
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
    if (Vorn_Lx8::CopyConfigPath(lpConfig, m_configFileName))
    {
        m_logServer.WriteLog(LOG_WARNING, "[%s:%d] [%s] lpConfig longer than 255 bytes, cut to %s", __FILE__, __LINE__,
                             __func__, static_cast<const char*>(m_configFileName));
    }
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
    if (received > 0)
    {
        return _Deliver(received);
    }
    // errno is looked at every kRecvProbeInterval-th time only: reading it costs more than this step
    return __builtin_expect(--m_recvProbeCountdown == 0, false) ? _ProbeRecvError(received) : 0;
}

int32_t CNetShfeMdReceiver::_Deliver(int32_t received)
{
    // Also when the callback throws: the next short datagram must find zeros beyond its end.
    m_rxInfo.length = received;
    const Vorn_Lx8::CZeroOnExitOf<CNetShfeMdReceiver> zero(*this);
    bool bSuccess = false;
    CVornNetShfeMdSpi* const pVornShfeMdSpi = m_vornShfeMdSpiOptional.GetData(bSuccess);
    if (__builtin_expect(!bSuccess, false))
    {
        return _DropWithoutCallback();
    }
    const CInCallbackOf inCallback(m_pStepGate, m_pGateBetweenSteps);
    const Vorn_Lx8::CCurrentRxInfo current(m_rxInfo);
    pVornShfeMdSpi->OnShfeMarketData(Vorn_Lx8::RecordIn(m_szUdpBuffer));
    return 1;
}

int32_t CNetShfeMdReceiver::VornRecv()
{
    // The exit flag, or a set flag in batch mode, with AF_XDP and inside the callback, which leads to
    // the other paths; there the exit flag comes first.
    if (__builtin_expect(m_pStepGate->load(std::memory_order_acquire), false))
    {
        return _StepOffTheDefaultPath();
    }
    return _RecvSocket();
}

int32_t CNetShfeMdReceiver::_RecvXdp()
{
    SXdpDatagram datagram;
    if (!m_xdpMultiReceiver.Take(datagram))
    {
        // what the program left to the kernel, which may have delivered it to the socket
        if (!m_xdpMultiReceiver.SocketMayHold())
        {
            return 0;
        }
        // the socket beside the rings gives no time: not the last frame's
        m_rxInfo.timeNs = 0;
        m_rxInfo.source = EVornRxTimeSource::None;
        return _RecvSocket();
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
    m_rxInfo.length = static_cast<int32_t>(datagram.length < static_cast<uint32_t>(kUdpBufferSize)
                                               ? datagram.length
                                               : static_cast<uint32_t>(kUdpBufferSize));
    const bool stamped = m_xdpStamped && datagram.programTaiNs != 0;
    m_rxInfo.timeNs = stamped ? static_cast<int64_t>(datagram.programTaiNs) - m_taiAheadOfRealtimeNs : 0;
    m_rxInfo.source = stamped ? EVornRxTimeSource::ProgramClock : EVornRxTimeSource::None;
    const Vorn_Lx8::CCurrentRxInfo current(m_rxInfo);
    const CInCallback inCallback(m_pStepGate);
    if (datagram.length >= static_cast<uint32_t>(kRecordEnd))
    {
        // in place, in the frame the kernel filled
        pVornShfeMdSpi->OnShfeMarketData(reinterpret_cast<const VornShfeMdType*>(datagram.payload + kRecordOffset));
        return 1;
    }
    // A short datagram gets the socket's view: its bytes, then zeros.
    std::memcpy(m_szUdpBuffer, datagram.payload, datagram.length);
    const Vorn_Lx8::CZeroOnExit zero(m_szUdpBuffer, static_cast<int32_t>(datagram.length));
    pVornShfeMdSpi->OnShfeMarketData(Vorn_Lx8::RecordIn(m_szUdpBuffer));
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
    _ArmBatch();
    UdpSocketOptions socketOptions;
    socketOptions.rcvbuf = m_receiveOptions.rcvbuf.value;
    socketOptions.busyPollUs = m_receiveOptions.busy_poll_us.value;
    m_recvErrno = -1;
    m_xdpMultiReceiver.Close();  // goes with the socket it steered for
    if (m_udpMultiReceiver.InitUDP(m_lx8ConfigInfo.multicast_addr, m_lx8ConfigInfo.multicast_port,
                                   m_lx8ConfigInfo.local_addr, socketOptions) != 0)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] InitUDP failed", __FILE__, __LINE__, __func__);
        return -2;
    }
    m_recvErrno = 0;  // a new socket: its errors are new
    // The socket stays joined beside it: the host keeps its membership, and what the program passes
    // on arrives there. A refusal leaves the socket alone in use.
    if (m_xdpOptions.xdp == 1 &&
        m_xdpMultiReceiver.InitXDP(m_lx8ConfigInfo.multicast_addr, m_lx8ConfigInfo.multicast_port,
                                   m_lx8ConfigInfo.local_addr) == 0)
    {
        _SetStepGate(&g_xdpStepGate);
    }
    _ArmRxTimestamps();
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
    Vorn_Lx8::ReadLx8ReceiveOptions(iniReader, m_receiveOptions);
    Vorn_Lx8::ReadLx8XdpOptions(iniReader, m_xdpOptions);
    Vorn_Lx8::ReadLx8RxTimestampOptions(iniReader, m_rxTimestampOptions);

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
    _LogReceiveOptions(__func__);
    if (m_xdpOptions.xdp != 0)
    {
        m_logServer.WriteLog(LOG_DEBUG, Vorn_Lx8::kXdpValueMessage, __FILE__, __LINE__, __func__, m_xdpOptions.xdp);
    }
    if (m_xdpOptions.xdp != 0 && m_xdpOptions.xdp != 1)
    {
        m_logServer.WriteLog(LOG_WARNING, Vorn_Lx8::kXdpBadValueMessage, __FILE__, __LINE__, __func__,
                             m_xdpOptions.xdp);
    }
    // empty and 0 log nothing: a file that turns the key off logs as one without it
    if (m_rxTimestampOptions.mode != Vorn_Lx8::ERxTimestamp::Off)
    {
        m_logServer.WriteLog(LOG_DEBUG, Vorn_Lx8::kMsgRxTimestamp, __FILE__, __LINE__, __func__,
                             m_rxTimestampOptions.text.c_str());
    }
    if (m_rxTimestampOptions.unknown)
    {
        m_logServer.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgRxTimestampUnknown, __FILE__, __LINE__, __func__,
                             m_rxTimestampOptions.text.c_str());
    }
    return 0;
}

// Only the keys the file holds: a file without them logs exactly the five lines above.
void CNetShfeMdReceiver::_LogReceiveOptions(const char* function)
{
    const Vorn_Lx8::Lx8ReceiveOptions& options = m_receiveOptions;
    if (options.rcvbuf.present)
    {
        m_logServer.WriteLog(LOG_DEBUG, Vorn_Lx8::kMsgRcvbuf, __FILE__, __LINE__, function, options.rcvbuf.value);
    }
    if (options.busy_poll_us.present)
    {
        m_logServer.WriteLog(LOG_DEBUG, Vorn_Lx8::kMsgBusyPollUs, __FILE__, __LINE__, function,
                             options.busy_poll_us.value);
    }
    if (options.recv_batch.present)
    {
        m_logServer.WriteLog(LOG_DEBUG, Vorn_Lx8::kMsgRecvBatch, __FILE__, __LINE__, function,
                             options.recv_batch.value);
    }
    _WarnIfOutOfRange(function, Vorn_Lx8::kRcvbufRule, options.rcvbuf);
    _WarnIfOutOfRange(function, Vorn_Lx8::kBusyPollUsRule, options.busy_poll_us);
    _WarnIfOutOfRange(function, Vorn_Lx8::kRecvBatchRule, options.recv_batch);
}

void CNetShfeMdReceiver::_WarnIfOutOfRange(const char* function, const Vorn_Lx8::Lx8ReceiveKeyRule& rule,
                                           const Vorn_Lx8::Lx8ReceiveKey& key)
{
    if (key.outOfRange)
    {
        m_logServer.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgOutOfRange, __FILE__, __LINE__, function, rule.name,
                             static_cast<long long>(key.number), rule.low, rule.high, key.value);
    }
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

void CNetShfeMdReceiver::_ArmBatch()
{
    // a new start drops what an earlier one left queued, as a new socket drops the old one's queue
    static_cast<void>(m_recvBatch.Discard());
    _SetStepGate(&m_isExit);
    const int32_t size = m_receiveOptions.recv_batch.value;
    if (size <= Vorn_Lx8::kRecvBatchRule.off)
    {
        return;
    }
    if (m_recvBatch.Reset(size) != 0)
    {
        m_logServer.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgBatchNoMemory, __FILE__, __LINE__, __func__, size);
        return;
    }
    _SetStepGate(&g_batchStepGate);
}

int32_t CNetShfeMdReceiver::_StepOffTheDefaultPath()
{
    if (m_pStepGate == &g_inCallbackGate)
    {
        // From inside this object's callback: a receive would overwrite the record under it.
        return m_isExit.load(std::memory_order_acquire) ? -1 : 0;
    }
    if (m_isExit.load(std::memory_order_acquire))
    {
        return _StopOnExitFlag();
    }
    if (m_pStepGate != &g_batchStepGate)
    {
        return _StepOnTheOtherPaths();
    }
    return _StepBatch<false>();
}

int32_t CNetShfeMdReceiver::_StepOnTheOtherPaths()
{
    if (m_pStepGate == &g_xdpStepGate)
    {
        return _RecvXdp();
    }
    if (m_pStepGate == &g_stampedStepGate)
    {
        return _RecvSocketStamped();
    }
    return _StepBatch<true>();
}

template <bool kStamped>
inline int32_t CNetShfeMdReceiver::_StepBatch()
{
    bool bSuccess = false;
    CVornNetShfeMdSpi* const pVornShfeMdSpi = m_vornShfeMdSpiOptional.GetData(bSuccess);
    // Only a start arms batch mode, and every start has stored its callback first.
    const CInCallbackOf inCallback(m_pStepGate, m_pGateBetweenSteps);
    const int32_t delivered = kStamped ? m_recvBatch.StepStamped(m_udpMultiReceiver, *pVornShfeMdSpi)
                                       : m_recvBatch.Step(m_udpMultiReceiver, *pVornShfeMdSpi);
    if (delivered == 0 && m_recvBatch.LastReceiveFailed() && --m_recvProbeCountdown == 0)
    {
        return _ProbeRecvError(-1);
    }
    return delivered;
}

void CNetShfeMdReceiver::_ArmRxTimestamps()
{
    m_rxInfo.timeNs = 0;
    m_rxInfo.source = EVornRxTimeSource::None;
    m_xdpStamped = false;
    if (m_rxTimestampOptions.mode == Vorn_Lx8::ERxTimestamp::Off)
    {
        return;
    }
    if (m_pStepGate == &g_xdpStepGate)
    {
        // the program's clock is TAI, which keeps a fixed distance to CLOCK_REALTIME between leap seconds
        m_taiAheadOfRealtimeNs = Vorn_Lx8::TaiAheadOfRealtimeNs();
        m_xdpStamped = true;
        m_logServer.WriteLog(LOG_INFO, Vorn_Lx8::kMsgRxTimestampSource, __FILE__, __LINE__, __func__,
                             "program-clock (the kernel's clock in the steering program, as CLOCK_REALTIME)",
                             "AF_XDP (the socket's datagrams beside it: none)");
        if (m_rxTimestampOptions.mode == Vorn_Lx8::ERxTimestamp::Hardware)
        {
            m_logServer.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgRxTimestampXdp, __FILE__, __LINE__, __func__,
                                 m_rxTimestampOptions.text.c_str());
        }
        return;
    }
    const char* const path = _IsBatched() ? "socket, batch mode (recvmmsg)" : "socket (recvmsg)";
    if (CRxStampedSocket::Arm(m_udpMultiReceiver, m_rxTimestampOptions.mode, m_lx8ConfigInfo.local_addr, path,
                              m_logServer) == kRxStampNone)
    {
        return;
    }
    _SetStepGate(_IsBatched() ? &g_stampedBatchStepGate : &g_stampedStepGate);
}

int32_t CNetShfeMdReceiver::_RecvSocketStamped()
{
    const int32_t received = m_stampedSocket.Recv(m_udpMultiReceiver, m_szUdpBuffer, kUdpBufferSize, m_rxInfo);
    if (received > 0)
    {
        return _Deliver(received);
    }
    return --m_recvProbeCountdown == 0 ? _ProbeRecvError(received) : 0;
}

void CNetShfeMdReceiver::_SetStepGate(const std::atomic<bool>* gate) noexcept
{
    m_pStepGate = gate;
    m_pGateBetweenSteps = gate;
}

bool CNetShfeMdReceiver::_IsBatched() const noexcept
{
    return m_pStepGate == &g_batchStepGate || m_pStepGate == &g_stampedBatchStepGate;
}

// The handler only queues its report; this step is the first safe place to write it.
int32_t CNetShfeMdReceiver::_StopOnExitFlag()
{
    m_xdpMultiReceiver.Close();
    WriteSignalReports();
    if (_IsBatched())
    {
        m_logServer.WriteLog(LOG_INFO, Vorn_Lx8::kMsgBatchUndelivered, __FILE__, __LINE__, "VornRecv",
                             m_recvBatch.Discard());
    }
    // once: from here on the exit flag itself leads every step straight back here
    _SetStepGate(&m_isExit);
    return -1;
}

// A failed receive is 0 like an empty poll; the log says it once per error, since a socket broken under
// the receiver (its descriptor closed or replaced elsewhere) would otherwise spin silently for good.
int32_t CNetShfeMdReceiver::_ProbeRecvError(int32_t received)
{
    const int error = errno;  // first: set by the step's receive, nothing has run since
    static_assert(EAGAIN == EWOULDBLOCK, "one test covers both");
    m_recvProbeCountdown = kRecvProbeInterval;
    // an empty datagram (0) leaves errno as it was
    if (received == 0 || m_recvErrno < 0 || error == EAGAIN || error == EINTR || error == m_recvErrno)
    {
        return 0;
    }
    m_recvErrno = error;
    char text[128];
    m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] recv failed: %s", __FILE__, __LINE__, "VornRecv",
                         strerror_r(error, text, sizeof text));
    return 0;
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

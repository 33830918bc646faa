#include "src/NetShfeMdReceiver.h"

#include <arpa/inet.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "public/config/IniReader.h"
#include "public/udp/InterfaceOfAddress.h"
#include "public/udp/ReceiveMessages.h"
#include "src/lines/LineMessages.h"
#include "src/options/Lx8ConfigReader.h"
#include "src/rxinfo/CurrentRxInfo.h"
#include "src/stats/StatsMessages.h"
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
// for the batch, for AF_XDP, while the callback runs for the refusal of a step from inside it, and
// after a start from inside it for the AF_XDP part that had to wait for its end.
const std::atomic<bool> g_batchStepGate{true};
const std::atomic<bool> g_xdpStepGate{true};
const std::atomic<bool> g_inCallbackGate{true};
const std::atomic<bool> g_restartStepGate{true};
const std::atomic<bool> g_linesStepGate{true};
const std::atomic<bool> g_xdpLinesStepGate{true};
const std::atomic<bool> g_stampedStepGate{true};
const std::atomic<bool> g_stampedBatchStepGate{true};

// Turns the step's gate to g_inCallbackGate while the callback runs, and back, also when it throws,
// to the gate kept between steps, where a start from inside the callback puts its own. Read after
// the callback rather than held in a register across it: the delivering step saves one register.
class CInCallback
{
public:
    CInCallback(const std::atomic<bool>*& gate, const std::atomic<bool>* const& between) noexcept
        : m_gate(gate), m_between(between)
    {
        m_gate = &g_inCallbackGate;
    }
    ~CInCallback() { m_gate = m_between; }
    CInCallback(const CInCallback&) = delete;
    CInCallback& operator=(const CInCallback&) = delete;

private:
    const std::atomic<bool>*& m_gate;
    const std::atomic<bool>* const& m_between;
};

}  // namespace

CNetShfeMdReceiver::CNetShfeMdReceiver()
    : m_logServer(Vorn_Lx8::CCommonLog::GetInstance()), m_pStepGate(&m_isExit), m_pModeGate(&m_isExit)
{
    // Lx8ConfigInfo is trivially copyable; zeroed whole so the texts hold no stale bytes.
    std::memset(static_cast<void*>(&m_lx8ConfigInfo), 0, sizeof m_lx8ConfigInfo);
    m_lx8ConfigInfo.cpucore = 1;
}

// What was received and not delivered goes with the object: said as the exit says it.
CNetShfeMdReceiver::~CNetShfeMdReceiver()
{
    const int32_t records = m_recvBatch.Discard();
    if (records > 0)
    {
        m_logServer.WriteLog(LOG_INFO, Vorn_Lx8::kMsgBatchUndelivered, __FILE__, __LINE__, "DestroyVornShfeMdApi",
                             records, "destroy");
    }
    _DiscardLines("DestroyVornShfeMdApi", "destroy");
    _CloseXdp("DestroyVornShfeMdApi", "destroy");
}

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
    // The address, not a new binding: a caller that dereferenced a null pointer stores none, and the
    // step refuses its datagrams. Read back through volatile, so that the test is not folded away.
    CVornNetShfeMdSpi* volatile pSpi = &refVornShfeMdSpi;
    m_vornShfeMdSpiOptional.m_pointer = pSpi;
    m_configPathCut = Vorn_Lx8::CopyConfigPath(lpConfig, m_configFileName);
    if (Init() != 0)
    {
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _Init error", __FILE__, __LINE__, __func__);
        return -2;
    }
    // with stats_timing=1 the callback is called through the timer, with stats and rx_timestamp
    // through the receive latency's recorder
    if (pSpi != nullptr)
    {
        m_vornShfeMdSpiOptional.m_pointer = &m_stats.Callback(*pSpi);
    }
    return 0;
}

inline int32_t CNetShfeMdReceiver::_NothingReceived(int64_t received)
{
    // errno is looked at every kRecvProbeInterval-th time only: reading it costs more than this step
    return __builtin_expect(--m_recvProbeCountdown == 0, false) ? _ProbeRecvError(received) : 0;
}

inline int32_t CNetShfeMdReceiver::_RecvSocket()
{
    const int64_t received = m_udpMultiReceiver.RecvLength(m_szUdpBuffer, kUdpBufferSize);
    if (received > m_deliverFloor)
    {
        return m_pDeliver(*this, received);
    }
    return _NothingReceived(received);
}

inline int32_t CNetShfeMdReceiver::_Deliver(int32_t received)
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
    const CInCallback inCallback(m_pStepGate, m_pGateBetweenSteps);
    const Vorn_Lx8::CCurrentRxInfo current(m_rxInfo);
    pVornShfeMdSpi->OnShfeMarketData(Vorn_Lx8::RecordIn(m_szUdpBuffer));
    return 1;
}

int32_t CNetShfeMdReceiver::_DeliverPlain(CNetShfeMdReceiver& self, int64_t received)
{
    return self._Deliver(static_cast<int32_t>(received));
}

// One addition and its carry: the rest of the counting happens every 4096th datagram of a length.
// The plain delivery is jumped to, not inlined here, so that the counting adds only its add and test.
int32_t CNetShfeMdReceiver::_DeliverCounted(CNetShfeMdReceiver& self, int64_t received)
{
    if (__builtin_expect(self.m_stats.SocketLengths().Add(static_cast<uint64_t>(received)), false) &&
        self._OnSocketCarry(received) == 0)
    {
        return 0;
    }
    return _DeliverPlain(self, received);
}

int32_t CNetShfeMdReceiver::_OnXdpCarry(uint32_t length, uint32_t queue, uint64_t frame)
{
    m_stats.OnXdpCarry(length);
    if (length != 0)
    {
        return 1;
    }
    SXdpDatagram datagram;
    datagram.queue = queue;
    datagram.frame = frame;
    m_xdpMultiReceiver.Give(datagram);
    return 0;
}

int32_t CNetShfeMdReceiver::_OnSocketCarry(int64_t received)
{
    m_stats.OnSocketCarry(static_cast<uint64_t>(received));
    return received != 0 ? 1 : 0;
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

template <bool kCount>
int32_t CNetShfeMdReceiver::_StepXdp(CNetShfeMdReceiver& self)
{
    return self._RecvXdp<kCount>();
}

template <bool kCount>
int32_t CNetShfeMdReceiver::_RecvXdp()
{
    SXdpDatagram datagram;
    if (!m_xdpMultiReceiver.Take(datagram))
    {
        // the rings hold nothing: the heartbeat's turn, as in the socket's empty step
        if (kCount)
        {
            _HeartbeatTurn();
        }
        // what the program left to the kernel, which may have delivered it to the socket
        if (!m_xdpMultiReceiver.SocketMayHold())
        {
            return 0;
        }
        // the socket beside the rings gives no time: not the last frame's
        m_rxInfo.timeNs = 0;
        m_rxInfo.source = EVornRxTimeSource::None;
        return _RecvXdpSocket();
    }
    // an empty datagram always carries, and is given back there
    if (kCount && __builtin_expect(m_stats.XdpLengths().Add(datagram.length), false) &&
        _OnXdpCarry(datagram.length, datagram.queue, datagram.frame) == 0)
    {
        return 0;
    }
    const CXdpGiveOnExit giveBack(m_xdpMultiReceiver, datagram);
    if (!kCount && datagram.length == 0)
    {
        return 0;
    }
    bool bSuccess = false;
    CVornNetShfeMdSpi* const pVornShfeMdSpi = m_vornShfeMdSpiOptional.GetData(bSuccess);
    if (__builtin_expect(!bSuccess, false))
    {
        return _DropWithoutCallback();
    }
    const bool stamped = m_xdpStamped && datagram.programTaiNs != 0;
    m_rxInfo.timeNs = stamped ? static_cast<int64_t>(datagram.programTaiNs) - m_taiAheadOfRealtimeNs : 0;
    m_rxInfo.source = stamped ? EVornRxTimeSource::ProgramClock : EVornRxTimeSource::None;
    return _CallWithFrame(*pVornShfeMdSpi, datagram);
}

int32_t CNetShfeMdReceiver::_CallWithFrame(CVornNetShfeMdSpi& refSpi, const SXdpDatagram& datagram)
{
    m_rxInfo.length = static_cast<int32_t>(datagram.length < static_cast<uint32_t>(kUdpBufferSize)
                                               ? datagram.length
                                               : static_cast<uint32_t>(kUdpBufferSize));
    const Vorn_Lx8::CCurrentRxInfo current(m_rxInfo);
    const CInCallback inCallback(m_pStepGate, m_pGateBetweenSteps);
    if (datagram.length >= static_cast<uint32_t>(kRecordEnd))
    {
        // in place, in the frame the kernel filled
        refSpi.OnShfeMarketData(reinterpret_cast<const VornShfeMdType*>(datagram.payload + kRecordOffset));
        return 1;
    }
    // A short datagram gets the socket's view: its bytes, then zeros.
    std::memcpy(m_szUdpBuffer, datagram.payload, datagram.length);
    const Vorn_Lx8::CZeroOnExit zero(m_szUdpBuffer, static_cast<int32_t>(datagram.length));
    refSpi.OnShfeMarketData(Vorn_Lx8::RecordIn(m_szUdpBuffer));
    return 1;
}

int32_t CNetShfeMdReceiver::_RecvXdpSocket()
{
    const int32_t received = m_udpMultiReceiver.Recv(m_szUdpBuffer, kUdpBufferSize);
    if (received > 0)
    {
        m_xdpMultiReceiver.SocketGave();
        return _Deliver(received);
    }
    m_xdpMultiReceiver.SocketEmpty();
    return _NothingReceived(received);
}

int32_t CNetShfeMdReceiver::Init()
{
    m_logServer.WriteLog(LOG_INFO, "[%s:%d] [%s] VORN_LX8_VERSION[%s]", __FILE__, __LINE__, __func__,
                         static_cast<const char*>(VORN_LX8_VERSION));
    // After the version line, which opens every start; said in the name of VornStart, which cut the path.
    if (m_configPathCut)
    {
        m_logServer.WriteLog(LOG_WARNING, "[%s:%d] [%s] lpConfig longer than 255 bytes, cut to %s", __FILE__, __LINE__,
                             "VornStart", static_cast<const char*>(m_configFileName));
    }
    static_cast<void>(InitSignal());
    if (_ReadConfig() != 0)
    {
        m_stats.OnUnreadStart();
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] _ReadConfig failed", __FILE__, __LINE__, __func__);
        return -2;
    }
    m_logServer.SetLogLevel(m_lx8ConfigInfo.log_level);
    m_rxInfo.line = 1;  // the lines' steps set it for each datagram
    m_stats.Start(m_statsOptions, m_rxTimestampOptions.mode != Vorn_Lx8::ERxTimestamp::Off, m_feedLines.Wanted(),
                  __func__);
    m_deliverFloor = 0;
    m_pDeliver = &_DeliverPlain;
    m_recvProbeInterval = m_stats.IsOn() ? kStatsProbeInterval : kRecvProbeInterval;
    m_recvProbeCountdown = m_recvProbeInterval;
    static_cast<void>(_BindCpu());
    _ArmBatch();
    UdpSocketOptions socketOptions;
    socketOptions.rcvbuf = m_receiveOptions.rcvbuf.value;
    socketOptions.busyPollUs = m_receiveOptions.busy_poll_us.value;
    socketOptions.sourceAddr = m_lineSource.text.c_str();
    m_recvErrno = -1;
    // The new socket is joined while an earlier AF_XDP set-up still steers, so that what its program
    // leaves to the kernel once detached reaches a socket that stays.
    if (m_udpMultiReceiver.InitUDP(m_lx8ConfigInfo.multicast_addr, m_lx8ConfigInfo.multicast_port,
                                   m_lx8ConfigInfo.local_addr, socketOptions) != 0)
    {
        _SwitchXdp(false, "VornStart");  // goes with the socket it steered for
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] InitUDP failed", __FILE__, __LINE__, __func__);
        return -2;
    }
    m_recvErrno = 0;  // a new socket: its errors are new
    if (_ArmLines(socketOptions) != 0)
    {
        _SwitchXdp(false, "VornStart");
        m_logServer.WriteLog(LOG_ERROR, "[%s:%d] [%s] lines failed", __FILE__, __LINE__, __func__);
        return -2;
    }
    _SwitchXdp(m_xdpOptions.xdp == 1, "VornStart");
    _ArmRxTimestamps();
    _ArmStats();
    return 0;
}

void CNetShfeMdReceiver::_SwitchXdp(bool wanted, const char* function)
{
    if (m_pStepGate == &g_inCallbackGate && m_xdpMultiReceiver.IsOpen())
    {
        // The callback may be reading a frame of this set-up, which goes back to it when it returns:
        // only the program goes now, so that the new socket gets what arrives meanwhile.
        _DetachXdp();
        m_xdpWanted = wanted;
        m_pStepOff = &_StepFinishRestart;
        _SetGate(&g_restartStepGate);
        return;
    }
    _CloseXdp(function, "restart");
    // The socket stays joined beside it: the host keeps its membership, and what the program passes
    // on arrives there. A refusal leaves the socket alone in use.
    const bool lines = m_pModeGate == &g_linesStepGate;
    const bool opened =
        wanted && (lines ? _OpenXdpLines()
                         : m_xdpMultiReceiver.InitXDP(m_lx8ConfigInfo.multicast_addr, m_lx8ConfigInfo.multicast_port,
                                                      m_lx8ConfigInfo.local_addr, m_lineSource.text.c_str()) == 0);
    m_pStepOff = !opened ? m_pModeStepOff : lines ? &_StepXdpLines<false> : &_StepXdp<false>;
    _SetGate(opened ? _XdpGate() : m_pModeGate);
}

const std::atomic<bool>* CNetShfeMdReceiver::_XdpGate() const noexcept
{
    return m_pModeGate == &g_linesStepGate ? &g_xdpLinesStepGate : &g_xdpStepGate;
}

bool CNetShfeMdReceiver::_InLines() const noexcept
{
    return m_pStepGate == &g_linesStepGate || m_pStepGate == &g_xdpLinesStepGate;
}

// One steering program serves one interface: the lines are grouped by the interface that holds
// their local_addr, in the order of their first line, so that line 1's set-up is the first. A line
// on no interface refuses AF_XDP before any program is attached.
bool CNetShfeMdReceiver::_OpenXdpLines()
{
    static_assert(Vorn_Lx8::kMaxFeedLines == static_cast<int32_t>(kVornXdpMaxEntries), "one entry a line");
    const std::vector<Vorn_Lx8::Lx8Line>& lines = m_feedLines.Lines().lines;
    const auto count = static_cast<uint32_t>(lines.size());
    unsigned interfaces[Vorn_Lx8::kMaxFeedLines] = {};
    uint32_t sessions = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        char ifname[IF_NAMESIZE] = {};
        interfaces[i] = InterfaceOfAddress(lines[i].localAddr.c_str(), ifname) ? if_nametoindex(ifname) : 0;
        if (interfaces[i] == 0)
        {
            const std::string step = "find the interface that holds " + lines[i].localAddr;
            char text[128];
            m_logServer.WriteLog(LOG_WARNING, Vorn_Lx8::kXdpFailedMessage, "InitXDP", __LINE__, step.c_str(),
                                 strerror_r(ENODEV, text, sizeof text));
            return false;
        }
        m_lineSession[i] = sessions;
        for (uint32_t j = 0; j < i; ++j)
        {
            if (interfaces[j] == interfaces[i])
            {
                m_lineSession[i] = m_lineSession[j];
                break;
            }
        }
        sessions += m_lineSession[i] == sessions ? 1 : 0;
    }
    m_xdpMoreSessions.reset(sessions > 1 ? new (std::nothrow) CXdpMultiReceiver[sessions - 1] : nullptr);
    if (sessions > 1 && !m_xdpMoreSessions)
    {
        m_logServer.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgLinesBad, __FILE__, __LINE__, "InitXDP",
                             "no memory for the lines' AF_XDP set-ups: receiving on the sockets");
        return false;
    }
    m_xdpSessions[0] = &m_xdpMultiReceiver;
    for (uint32_t k = 1; k < sessions; ++k)
    {
        m_xdpSessions[k] = &m_xdpMoreSessions[k - 1];
    }
    m_xdpSessionCount = sessions;
    m_xdpTurn = 0;
    for (uint32_t k = 0; k < sessions; ++k)
    {
        if (!_OpenXdpSession(k))
        {
            // what was asked cannot be had whole: every line on its socket, as without the key
            _CloseXdp("InitXDP", "restart");
            return false;
        }
    }
    return true;
}

bool CNetShfeMdReceiver::_OpenXdpSession(uint32_t session)
{
    const std::vector<Vorn_Lx8::Lx8Line>& lines = m_feedLines.Lines().lines;
    SXdpSteered steered[Vorn_Lx8::kMaxFeedLines];
    uint32_t count = 0;
    const char* localAddr = "";
    for (size_t i = 0; i < lines.size(); ++i)
    {
        if (m_lineSession[i] == session)
        {
            localAddr = count == 0 ? lines[i].localAddr.c_str() : localAddr;
            steered[count].group = lines[i].multicastAddr.c_str();
            steered[count].port = lines[i].multicastPort;
            steered[count].source = lines[i].source.text.c_str();
            ++count;
        }
    }
    return m_xdpSessions[session]->InitXDP(steered, count, localAddr) == 0;
}

void CNetShfeMdReceiver::_DetachXdp() noexcept
{
    _EachXdpSession([](CXdpMultiReceiver& session) { session.Detach(); });
}

// Detached first, so that the kernel's socket gets what arrives from then on, and the rings hold
// still while they are counted.
void CNetShfeMdReceiver::_CloseXdp(const char* function, const char* when)
{
    bool open = false;
    _EachXdpSession([&open](const CXdpMultiReceiver& session) { open = open || session.IsOpen(); });
    if (open)
    {
        _DetachXdp();
        uint32_t waiting = 0;
        _EachXdpSession(
            [&waiting](CXdpMultiReceiver& session)
            {
                waiting += session.Waiting();
                session.Close();
            });
        if (waiting > 0)
        {
            m_logServer.WriteLog(LOG_INFO, Vorn_Lx8::kXdpUndeliveredMessage, __FILE__, __LINE__, function, waiting,
                                 when);
        }
    }
    m_xdpSessionCount = 0;
    m_xdpMoreSessions.reset();
}

void CNetShfeMdReceiver::_SetGate(const std::atomic<bool>* gate) noexcept
{
    m_pGateBetweenSteps = gate;
    // from inside the callback the refusal of a step stays in force until the callback returns
    if (m_pStepGate != &g_inCallbackGate)
    {
        m_pStepGate = gate;
    }
}

// The counting functions of the path in use, and the block's receiver section: every start, once its
// mode is in force or waits only for the callback's return.
void CNetShfeMdReceiver::_ArmStats()
{
    const std::atomic<bool>* const gate = m_pGateBetweenSteps;
    if (gate == &g_restartStepGate)
    {
        return;  // the step after the callback sets AF_XDP's part up, and arms this then
    }
    const bool stampedBatch = gate == &g_stampedBatchStepGate;
    const bool batched = gate == &g_batchStepGate || stampedBatch;
    SStatsPath path;
    const bool xdp = gate == &g_xdpStepGate || gate == &g_xdpLinesStepGate;
    path.path = xdp                     ? VORN_STATS_PATH_XDP
                : batched               ? VORN_STATS_PATH_BATCH
                : m_xdpOptions.xdp == 1 ? VORN_STATS_PATH_SOCKET_XDP_REFUSED
                                        : VORN_STATS_PATH_SOCKET;
    path.batchSize = batched ? static_cast<uint32_t>(m_receiveOptions.recv_batch.value) : 0;
    path.cpucore = m_lx8ConfigInfo.cpucore;
    path.port = m_lx8ConfigInfo.multicast_port;
    path.multicastAddr = m_lx8ConfigInfo.multicast_addr;
    path.localAddr = m_lx8ConfigInfo.local_addr;
    path.socketFd = m_udpMultiReceiver.Fd();
    path.xdp = &m_xdpMultiReceiver;
    path.lines = m_pModeGate == &g_linesStepGate ? &m_feedLines : nullptr;
    m_stats.PublishPath(path);
    if (!m_stats.IsOn())
    {
        return;
    }
    m_deliverFloor = -1;
    m_pDeliver = &_DeliverCounted;
    if (gate == &g_xdpStepGate)
    {
        m_pStepOff = &_StepXdp<true>;
    }
    else if (gate == &g_xdpLinesStepGate)
    {
        m_pStepOff = &_StepXdpLines<true>;
    }
    else if (batched)
    {
        m_pStepOff = stampedBatch ? &_StepBatch<true, true> : &_StepBatch<true, false>;
    }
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
    Vorn_Lx8::ReadLx8StatsOptions(iniReader, m_statsOptions);
    Vorn_Lx8::ReadLx8LineSource(iniReader, "config", m_lineSource);
    Vorn_Lx8::Lx8Line line1;
    line1.section = "config";
    line1.multicastAddr = static_cast<const char*>(m_lx8ConfigInfo.multicast_addr);
    line1.multicastPort = m_lx8ConfigInfo.multicast_port;
    line1.localAddr = static_cast<const char*>(m_lx8ConfigInfo.local_addr);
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
    if (m_lineSource.present)
    {
        m_logServer.WriteLog(LOG_DEBUG, Vorn_Lx8::kMsgSourceAddr, __FILE__, __LINE__, __func__,
                             m_lineSource.text.c_str());
    }
    _LogReceiveOptions(__func__);
    m_feedLines.ReadConfig(iniReader, line1, __func__);
    if (m_xdpOptions.xdp != 0)
    {
        m_logServer.WriteLog(LOG_DEBUG, Vorn_Lx8::kXdpValueMessage, __FILE__, __LINE__, __func__, m_xdpOptions.xdp);
    }
    if (m_xdpOptions.xdp != 0 && m_xdpOptions.xdp != 1)
    {
        m_logServer.WriteLog(LOG_WARNING, Vorn_Lx8::kXdpBadValueMessage, __FILE__, __LINE__, __func__,
                             m_xdpOptions.xdp);
    }
    _LogStatsOptions(__func__);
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

// Only the keys the file holds with a value; a bad name is dropped here, so that no block is made.
void CNetShfeMdReceiver::_LogStatsOptions(const char* function)
{
    Vorn_Lx8::Lx8StatsOptions& options = m_statsOptions;
    if (!options.name.empty())
    {
        m_logServer.WriteLog(LOG_DEBUG, Vorn_Lx8::kStatsValueMessage, __FILE__, __LINE__, function,
                             options.name.c_str());
    }
    if (options.timingPresent)
    {
        m_logServer.WriteLog(LOG_DEBUG, Vorn_Lx8::kStatsTimingValueMessage, __FILE__, __LINE__, function,
                             options.timing);
    }
    if (options.slowNsPresent)
    {
        m_logServer.WriteLog(LOG_DEBUG, Vorn_Lx8::kStatsSlowNsValueMessage, __FILE__, __LINE__, function,
                             static_cast<long long>(options.slowNs));
    }
    const char* const fault = options.name.empty() ? nullptr : Vorn_Lx8::StatsNameFault(options.name);
    if (fault != nullptr)
    {
        m_logServer.WriteLog(LOG_WARNING, Vorn_Lx8::kStatsBadNameMessage, __FILE__, __LINE__, function, fault);
        options.name.clear();
    }
    if (options.timingPresent && options.timing != 0 && options.timing != 1)
    {
        m_logServer.WriteLog(LOG_WARNING, Vorn_Lx8::kStatsTimingBadValueMessage, __FILE__, __LINE__, function,
                             options.timing);
        options.timing = 0;
    }
    if (options.slowNs < 0)
    {
        m_logServer.WriteLog(LOG_WARNING, Vorn_Lx8::kStatsSlowNsBadValueMessage, __FILE__, __LINE__, function,
                             static_cast<long long>(options.slowNs));
        options.slowNs = 0;
    }
    if (options.timing == 1 && options.name.empty())
    {
        m_logServer.WriteLog(LOG_WARNING, Vorn_Lx8::kStatsTimingWithoutBlockMessage, __FILE__, __LINE__, function);
        options.timing = 0;
    }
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
    // A new start drops what an earlier one left queued, as a new socket drops the old one's queue.
    // The slots stay: a callback that restarts from inside itself still reads its record there.
    const int32_t records = m_recvBatch.Discard();
    m_stats.OnUndelivered(records);
    if (records > 0)
    {
        m_logServer.WriteLog(LOG_INFO, Vorn_Lx8::kMsgBatchUndelivered, __FILE__, __LINE__, "VornStart", records,
                             "restart");
    }
    m_pModeGate = &m_isExit;
    m_pModeStepOff = &_StepBatch<false, false>;
    const int32_t size = m_receiveOptions.recv_batch.value;
    // the batch calls the callback it is given; the single step refuses a datagram without one
    if (size <= Vorn_Lx8::kRecvBatchRule.off || m_vornShfeMdSpiOptional.IsInvalid())
    {
        return;
    }
    if (m_recvBatch.Reset(size) != 0)
    {
        m_logServer.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgBatchNoMemory, __FILE__, __LINE__, __func__, size);
        return;
    }
    m_pModeGate = &g_batchStepGate;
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
    return m_pStepOff(*this);
}

namespace
{

// Batch mode's datagrams into the socket path's lengths.
class CBatchCounter
{
public:
    explicit CBatchCounter(CStatsRecorder& refStats) noexcept : m_refStats(refStats) {}
    void Add(uint32_t length) noexcept
    {
        if (__builtin_expect(m_refStats.SocketLengths().Add(length), false))
        {
            m_refStats.OnSocketCarry(length);
        }
    }
    void OnRefill() noexcept { m_refStats.OnRefill(); }

private:
    CStatsRecorder& m_refStats;
};

}  // namespace

template <bool kCount, bool kStamped>
int32_t CNetShfeMdReceiver::_StepBatch(CNetShfeMdReceiver& self)
{
    bool bSuccess = false;
    CVornNetShfeMdSpi* const pVornShfeMdSpi = self.m_vornShfeMdSpiOptional.GetData(bSuccess);
    // Only a start that has stored a callback arms batch mode.
    const CInCallback inCallback(self.m_pStepGate, self.m_pGateBetweenSteps);
    int32_t delivered;
    if (kCount)
    {
        CBatchCounter counter(self.m_stats);
        delivered = self.m_recvBatch.StepCounted<kStamped>(self.m_udpMultiReceiver, *pVornShfeMdSpi, counter);
    }
    else
    {
        delivered = kStamped ? self.m_recvBatch.StepStamped(self.m_udpMultiReceiver, *pVornShfeMdSpi)
                             : self.m_recvBatch.Step(self.m_udpMultiReceiver, *pVornShfeMdSpi);
    }
    if (delivered == 0 && self.m_recvBatch.LastReceiveFailed() && --self.m_recvProbeCountdown == 0)
    {
        return self._ProbeRecvError(-1);
    }
    return delivered;
}

int32_t CNetShfeMdReceiver::_ArmLines(const UdpSocketOptions& socketOptions)
{
    _DiscardLines("VornStart", "restart");
    m_feedLines.Stop();
    if (!m_feedLines.Wanted())
    {
        return 0;
    }
    // batch mode's part goes to the lines' sockets, each read in batches of its own
    const int32_t batch = m_pModeGate == &g_batchStepGate ? m_receiveOptions.recv_batch.value : 1;
    if (m_feedLines.Start(m_udpMultiReceiver, socketOptions, batch) != 0)
    {
        return -1;
    }
    m_pModeGate = &g_linesStepGate;
    m_pModeStepOff = &_StepLines;
    return 0;
}

void CNetShfeMdReceiver::_DiscardLines(const char* function, const char* when)
{
    const int32_t undelivered = m_feedLines.Discard();
    m_stats.OnUndelivered(undelivered);
    if (undelivered > 0)
    {
        m_logServer.WriteLog(LOG_INFO, Vorn_Lx8::kMsgBatchUndelivered, __FILE__, __LINE__, function, undelivered, when);
    }
}

int32_t CNetShfeMdReceiver::_StepLines(CNetShfeMdReceiver& self)
{
    const int32_t received = self.m_feedLines.Take(self.m_szUdpBuffer, kUdpBufferSize);
    if (received > 0)
    {
        self.m_rxInfo.line = self.m_feedLines.LastLine() + 1;
        return self.m_pDeliver(self, received);
    }
    // the heartbeat's turn, as in the socket's empty step; the lines look at their errno themselves
    self._HeartbeatTurn();
    return 0;
}

template <bool kCount>
int32_t CNetShfeMdReceiver::_StepXdpLines(CNetShfeMdReceiver& self)
{
    return self._RecvXdpLines<kCount>();
}

// As _RecvXdp, with the lines' judge between the rings and the callback: a later copy that
// arbitration drops gives its frame back unseen. The set-ups (one per interface) take turns, one
// step each; within one, its queues take theirs.
template <bool kCount>
int32_t CNetShfeMdReceiver::_RecvXdpLines()
{
    CXdpMultiReceiver& session = *m_xdpSessions[m_xdpTurn];
    m_xdpTurn = m_xdpTurn + 1 == m_xdpSessionCount ? 0 : m_xdpTurn + 1;
    SXdpDatagram datagram;
    if (!session.Take(datagram))
    {
        if (kCount)
        {
            _HeartbeatTurn();
        }
        if (!session.SocketMayHold())
        {
            m_feedLines.Idle();
            return 0;
        }
        return _RecvXdpLinesSocket(session);
    }
    if (kCount && __builtin_expect(m_stats.XdpLengths().Add(datagram.length), false))
    {
        m_stats.OnXdpCarry(datagram.length);
    }
    const CXdpGiveOnExit giveBack(session, datagram);
    if (datagram.length == 0)
    {
        return 0;
    }
    uint32_t group = 0;
    uint16_t port = 0;
    session.Destination(datagram, group, port);
    // the programs steer the lines' groups and ports alone: no other can come
    const int32_t line = m_feedLines.LineOf(group, port);
    if (line < 0 || !m_feedLines.Judge(line, reinterpret_cast<const char*>(datagram.payload), datagram.length))
    {
        return 0;
    }
    bool bSuccess = false;
    CVornNetShfeMdSpi* const pVornShfeMdSpi = m_vornShfeMdSpiOptional.GetData(bSuccess);
    if (__builtin_expect(!bSuccess, false))
    {
        return _DropWithoutCallback();
    }
    m_rxInfo.line = line + 1;
    m_rxInfo.timeNs = 0;  // rx_timestamp is not used with feed lines
    m_rxInfo.source = EVornRxTimeSource::None;
    return _CallWithFrame(*pVornShfeMdSpi, datagram);
}

// What a program left to the kernel, from the lines' sockets in their turn; the datagram's line
// tells whose program passed it.
int32_t CNetShfeMdReceiver::_RecvXdpLinesSocket(CXdpMultiReceiver& refSession)
{
    const int32_t received = m_feedLines.Take(m_szUdpBuffer, kUdpBufferSize);
    if (received < 0)
    {
        refSession.SocketEmpty();
        return 0;
    }
    // also a later copy that arbitration dropped came out of the socket
    const int32_t line = m_feedLines.LastLine();
    m_xdpSessions[m_lineSession[line]]->SocketGave();
    if (received == 0)
    {
        return 0;
    }
    m_rxInfo.timeNs = 0;
    m_rxInfo.source = EVornRxTimeSource::None;
    m_rxInfo.line = line + 1;
    return _Deliver(received);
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
    const std::atomic<bool>* const gate = m_pGateBetweenSteps;
    if (gate == &g_restartStepGate)
    {
        return;  // the step after the callback sets AF_XDP's part up, and arms this then
    }
    if (gate == &g_linesStepGate || gate == &g_xdpLinesStepGate)
    {
        m_logServer.WriteLog(LOG_WARNING, Vorn_Lx8::kMsgRxTimestampLines, __FILE__, __LINE__, __func__,
                             m_rxTimestampOptions.text.c_str());
        return;
    }
    if (gate == &g_xdpStepGate)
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
    const bool batched = gate == &g_batchStepGate;
    const char* const path = batched ? "socket, batch mode (recvmmsg)" : "socket (recvmsg)";
    if (CRxStampedSocket::Arm(m_udpMultiReceiver, m_rxTimestampOptions.mode, m_lx8ConfigInfo.local_addr, path,
                              m_logServer) == kRxStampNone)
    {
        return;
    }
    m_pStepOff = batched ? &_StepBatch<false, true> : &_StepStamped;
    _SetGate(batched ? &g_stampedBatchStepGate : &g_stampedStepGate);
}

int32_t CNetShfeMdReceiver::_StepStamped(CNetShfeMdReceiver& self)
{
    const int32_t received =
        self.m_stampedSocket.Recv(self.m_udpMultiReceiver, self.m_szUdpBuffer, kUdpBufferSize, self.m_rxInfo);
    if (received > 0)
    {
        return self.m_pDeliver(self, received);
    }
    return self._NothingReceived(received);
}

bool CNetShfeMdReceiver::_IsBatched() const noexcept
{
    return m_pStepGate == &g_batchStepGate || m_pStepGate == &g_stampedBatchStepGate;
}

// The handler only queues its report; this step is the first safe place to write it.
int32_t CNetShfeMdReceiver::_StopOnExitFlag()
{
    if (m_pStepGate == &g_restartStepGate)
    {
        // the mode that the waiting AF_XDP part would have left in force
        _SetGate(m_xdpWanted ? _XdpGate() : m_pModeGate);
    }
    _CloseXdp("VornRecv", "exit");
    WriteSignalReports();
    if (_InLines())
    {
        _DiscardLines("VornRecv", "exit");
        m_feedLines.LogSummary("VornRecv");
    }
    if (_IsBatched())
    {
        const int32_t undelivered = m_recvBatch.Discard();
        m_stats.OnUndelivered(undelivered);
        m_logServer.WriteLog(LOG_INFO, Vorn_Lx8::kMsgBatchUndelivered, __FILE__, __LINE__, "VornRecv", undelivered,
                             "exit");
    }
    m_stats.Publish();
    // once: from here on the exit flag itself leads every step straight back here
    _SetGate(&m_isExit);
    return -1;
}

int32_t CNetShfeMdReceiver::_StepFinishRestart(CNetShfeMdReceiver& self)
{
    return self._FinishRestart();
}

int32_t CNetShfeMdReceiver::_FinishRestart()
{
    _SetGate(m_pModeGate);
    _SwitchXdp(m_xdpWanted, "VornRecv");
    _ArmRxTimestamps();
    _ArmStats();
    return 0;
}

// A failed receive is 0 like an empty poll; the log says it once per error, since a socket broken under
// the receiver (its descriptor closed or replaced elsewhere) would otherwise spin silently for good.
int32_t CNetShfeMdReceiver::_ProbeRecvError(int64_t received)
{
    const int error = errno;  // first: set by the step's receive, nothing has run since
    static_assert(EAGAIN == EWOULDBLOCK, "one test covers both");
    m_recvProbeCountdown = m_recvProbeInterval;
    if (m_stats.IsOn())
    {
        m_stats.OnProbe(received == 0 || error == EAGAIN || error == EINTR ? 0 : error);
    }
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

int32_t VornRegisterLineSpi(CVornNetShfeMdApi& refApi, CVornNetShfeMdLineSpi* pLineSpi)
{
    // every CVornNetShfeMdApi is one of these: CreateVornShfeMdApi makes no other
    static_cast<CNetShfeMdReceiver&>(refApi).SetLineSpi(pLineSpi);
    return 0;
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

// The one implementation of CVornNetShfeMdApi: start-up, CPU pinning, the receive step and its loop.
#ifndef VORN_NET_SHFE_MD_RECEIVER_H
#define VORN_NET_SHFE_MD_RECEIVER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "VornNetShfeMdApi.h"
#include "VornNetShfeMdRxInfo.h"
#include "include/DateType.h"
#include "include/StructType.h"
#include "public/log/CommonLog.h"
#include "public/signal/SignalProcess.h"
#include "public/udp/UdpMultiReceiver.h"
#include "src/batch/RecvBatch.h"
#include "src/lines/FeedLines.h"
#include "src/options/LineConfig.h"
#include "src/options/Lx8RxTimestampOptions.h"
#include "src/options/Lx8StatsOptions.h"
#include "src/options/Lx8XdpOptions.h"
#include "src/record/RecordBuffer.h"
#include "src/stats/StatsRecorder.h"
#include "src/timestamp/RxStampedSocket.h"
#include "src/xdp/XdpMultiReceiver.h"

class CNetShfeMdReceiver : public CVornNetShfeMdApi, public CSignalProcess
{
    friend class Vorn_Lx8::CZeroOnExitOf<CNetShfeMdReceiver>;

public:
    CNetShfeMdReceiver();
    // Virtual here although the interface's destructor is not: only DestroyVornShfeMdApi deletes.
    virtual ~CNetShfeMdReceiver();

    CNetShfeMdReceiver(const CNetShfeMdReceiver&) = delete;
    CNetShfeMdReceiver& operator=(const CNetShfeMdReceiver&) = delete;

    int32_t VornRecvStart(CVornNetShfeMdSpi& refVornShfeMdSpi, const char* lpConfig) override;
    int32_t VornStart(CVornNetShfeMdSpi& refVornShfeMdSpi, const char* lpConfig) override;
    int32_t VornRecv() override;

    // The status callback of the feed lines (VornNetShfeMdLines.h); null: the log only.
    void SetLineSpi(CVornNetShfeMdLineSpi* pLineSpi) noexcept { m_feedLines.SetStatusSpi(pLineSpi); }

    static constexpr int32_t kUdpBufferSize = Vorn_Lx8::kUdpBufferSize;
    static constexpr int32_t kRecordOffset = Vorn_Lx8::kRecordOffset;
    static constexpr int32_t kRecordEnd = Vorn_Lx8::kRecordEnd;
    // The highest cpucore that can be pinned: the last CPU of glibc's fixed 1024-CPU set.
    static constexpr int32_t kMaxCpu = 1023;
    // Empty steps between two looks at errno: reading it at every step would cost more than the step's
    // own work, and at a few hundred nanoseconds a step a broken socket is still said within milliseconds.
    static constexpr uint32_t kRecvProbeInterval = 4096;
    // With the counters block the look also refreshes its heartbeat, so it comes more often: a caller
    // that steps 1,000 times a second still beats well within the second a reader waits.
    static constexpr uint32_t kStatsProbeInterval = 512;

protected:
    // 0 ready to receive, -2 after logging the failed step.
    int32_t Init();

private:
    // 0 with all five settings stored and logged, -1 (record untouched) if the file cannot be read.
    int32_t _ReadConfig();
    // The optional keys the file holds, after the five values, as `function`'s lines.
    void _LogReceiveOptions(const char* function);
    void _WarnIfOutOfRange(const char* function, const Vorn_Lx8::Lx8ReceiveKeyRule& rule,
                           const Vorn_Lx8::Lx8ReceiveKey& key);
    // 0 when the calling thread is pinned to cpucore, -1 otherwise (logged as a warning).
    int32_t _BindCpu();
    // Batch mode for a recv_batch above 1, its memory taken here; a warning and the single step
    // when it cannot be had. Sets the mode's gate, which the start puts in force last.
    void _ArmBatch();
    // The AF_XDP part of a start, after the socket's: the earlier set-up goes (the program first, so
    // that the new socket gets what arrives from then on), then the new one is made if `wanted`.
    // From inside the callback, while a set-up is open, both wait for the next step.
    void _SwitchXdp(bool wanted, const char* function);
    // Closes the AF_XDP set-up, with one line for the datagrams it still held, if any.
    void _CloseXdp(const char* function, const char* when);
    // The gate between steps, and the step's own unless the callback runs (its end puts it back).
    void _SetGate(const std::atomic<bool>* gate) noexcept;

    // The counters block when the file names one, and the step's functions that count into it.
    void _ArmStats();
    void _LogStatsOptions(const char* function);

    // A step from inside the callback, the exit flag, then batch mode, AF_XDP or the lines (m_pStepOff).
    [[gnu::noinline]] int32_t _StepOffTheDefaultPath();
    bool _IsBatched() const noexcept;
    // Joins the further lines and arms the lines' step when the keys ask for it; -1 fails the start.
    int32_t _ArmLines(const UdpSocketOptions& socketOptions);
    // Drops what the lines' batches hold, in one line when there was any.
    void _DiscardLines(const char* function, const char* when);
    // The step over every feed line, in turn (m_pStepOff).
    [[gnu::noinline]] static int32_t _StepLines(CNetShfeMdReceiver& self);
    // The AF_XDP set-ups for every line, one per interface (line 1's in m_xdpMultiReceiver); true
    // when all are open, else none is.
    bool _OpenXdpLines();
    // The set-up for the lines of one interface, those whose m_lineSession is `session`.
    bool _OpenXdpSession(uint32_t session);
    // The lines' step with AF_XDP: the rings' next datagram, else the lines' sockets where the program
    // left one to the kernel; each goes through the lines' judge.
    template <bool kCount>
    [[gnu::noinline]] static int32_t _StepXdpLines(CNetShfeMdReceiver& self);
    template <bool kCount>
    int32_t _RecvXdpLines();
    int32_t _RecvXdpLinesSocket(CXdpMultiReceiver& refSession);
    void _DetachXdp() noexcept;
    // Line 1's AF_XDP set-up, then those of the lines' further interfaces.
    template <class TFn>
    void _EachXdpSession(TFn fn) noexcept
    {
        fn(m_xdpMultiReceiver);
        for (uint32_t k = 1; k < m_xdpSessionCount; ++k)
        {
            fn(*m_xdpSessions[k]);
        }
    }
    // An empty step's turn at the heartbeat, every m_recvProbeInterval-th time.
    [[gnu::always_inline]] void _HeartbeatTurn() noexcept
    {
        if (__builtin_expect(--m_recvProbeCountdown == 0, false))
        {
            m_recvProbeCountdown = m_recvProbeInterval;
            m_stats.OnProbe(0);
        }
    }
    // The gate of AF_XDP in the mode that the last start chose: the lines' or the single feed's.
    const std::atomic<bool>* _XdpGate() const noexcept;
    bool _InLines() const noexcept;

    // The delivering half of the step, apart so that an empty poll saves no registers for it; entered
    // through m_pDeliver, which counts first when there is a counters block.
    [[gnu::always_inline]] int32_t _Deliver(int32_t received);
    [[gnu::noinline]] static int32_t _DeliverPlain(CNetShfeMdReceiver& self, int64_t received);
    [[gnu::noinline]] static int32_t _DeliverCounted(CNetShfeMdReceiver& self, int64_t received);
    // The counting's slow half; 0 for an empty datagram, which has no record.
    [[gnu::cold, gnu::noinline]] int32_t _OnSocketCarry(int64_t received);
    // The same for AF_XDP; an empty datagram's frame is given back here. 0 for an empty one.
    [[gnu::cold, gnu::noinline]] int32_t _OnXdpCarry(uint32_t length, uint32_t queue, uint64_t frame);

    // Batch mode, counted or not, with receive times or not.
    template <bool kCount, bool kStamped>
    [[gnu::noinline]] static int32_t _StepBatch(CNetShfeMdReceiver& self);
    // rx_timestamp's times on the socket just opened, for the single or the batched step.
    void _ArmRxTimestamps();
    // One datagram of the socket with its receive time (m_pStepOff).
    [[gnu::noinline]] static int32_t _StepStamped(CNetShfeMdReceiver& self);

    // The step when AF_XDP is in use: the next datagram of the rings, else of the socket when the
    // program left one to the kernel.
    template <bool kCount>
    [[gnu::noinline]] static int32_t _StepXdp(CNetShfeMdReceiver& self);
    template <bool kCount>
    [[gnu::noinline]] int32_t _RecvXdp();
    // One datagram of the socket beside the rings, which keep the order of the two paths by it.
    int32_t _RecvXdpSocket();
    // The frame's record to the callback, as the socket's step hands its buffer: in place, or a short
    // datagram's bytes then zeros. Inline in each AF_XDP step.
    [[gnu::always_inline]] inline int32_t _CallWithFrame(CVornNetShfeMdSpi& refSpi, const SXdpDatagram& datagram);
    // One datagram of the socket: the whole default step after its gate.
    [[gnu::always_inline]] int32_t _RecvSocket();
    // The rest of a step whose receive gave nothing (or failed).
    [[gnu::always_inline]] int32_t _NothingReceived(int64_t received);
    // Kept out of the receive step, which only branches to them.
    [[gnu::cold, gnu::noinline]] int32_t _StopOnExitFlag();
    // The AF_XDP part of a start made from inside the callback, now that the callback has returned.
    [[gnu::cold, gnu::noinline]] int32_t _FinishRestart();
    static int32_t _StepFinishRestart(CNetShfeMdReceiver& self);
    [[gnu::cold, gnu::noinline]] int32_t _DropWithoutCallback();
    // Reads errno of the step's failed receive; logs a receive error that is new. Returns 0.
    [[gnu::cold, gnu::noinline]] int32_t _ProbeRecvError(int64_t received);

    Vorn_Lx8::CVEKOptional<CVornNetShfeMdSpi> m_vornShfeMdSpiOptional;
    Vorn_Lx8::CConfigFileNameType m_configFileName;
    bool m_configPathCut = false;  // lpConfig was longer than m_configFileName holds: Init says so
    Vorn_Lx8::CCommonLog& m_logServer;
    // What every step tests first: the exit flag itself, or a flag that is always set, in batch mode,
    // with AF_XDP, while the callback runs, and after a start from inside it that AF_XDP's part waits
    // for. One load and test so leads off the default path for all of them; kept beside the socket it
    // reads anyway.
    const std::atomic<bool>* m_pStepGate;
    // The gate of the path in use, which m_pStepGate holds between steps and takes back after a
    // callback; a start from inside the callback puts its mode's gate here.
    const std::atomic<bool>* m_pGateBetweenSteps = &m_isExit;
    // A datagram longer than this goes to m_pDeliver: 0, or -1 with the counters block, which counts
    // empty datagrams too. Compared as the step compares with 0 anyway, so it costs the step nothing.
    int64_t m_deliverFloor = 0;
    int32_t (*m_pDeliver)(CNetShfeMdReceiver&, int64_t) = &_DeliverPlain;
    // Batch mode, AF_XDP, the lines, the stamped socket, counted or not: chosen at start.
    int32_t (*m_pStepOff)(CNetShfeMdReceiver&) = &_StepBatch<false, false>;
    // The step of the mode that the last start chose without AF_XDP (batch or lines), with m_pModeGate.
    int32_t (*m_pModeStepOff)(CNetShfeMdReceiver&) = &_StepBatch<false, false>;
    CUdpMultiReceiver m_udpMultiReceiver;
    CXdpMultiReceiver m_xdpMultiReceiver;
    Vorn_Lx8::Lx8ConfigInfo m_lx8ConfigInfo;
    Vorn_Lx8::Lx8ReceiveOptions m_receiveOptions;
    CRecvBatch m_recvBatch;
    uint32_t m_recvProbeCountdown = kRecvProbeInterval;  // empty steps until the next look at errno
    // The receive error last logged; -1 while no start has opened the socket, when nothing is logged.
    int32_t m_recvErrno = -1;
    uint32_t m_recvProbeInterval = kRecvProbeInterval;
    Vorn_Lx8::Lx8XdpOptions m_xdpOptions;
    // The gate of the mode that the last start chose without AF_XDP: the exit flag or the batch's.
    const std::atomic<bool>* m_pModeGate;
    // A start from inside the callback asked for AF_XDP, which the next step sets up.
    bool m_xdpWanted = false;
    // The lines' AF_XDP set-ups, one per interface, taking turns a step each; the first is
    // m_xdpMultiReceiver, the others live in m_xdpMoreSessions.
    std::unique_ptr<CXdpMultiReceiver[]> m_xdpMoreSessions;
    CXdpMultiReceiver* m_xdpSessions[Vorn_Lx8::kMaxFeedLines] = {};
    uint32_t m_xdpSessionCount = 0;
    uint32_t m_xdpTurn = 0;
    uint32_t m_lineSession[Vorn_Lx8::kMaxFeedLines] = {};  // the set-up that steers each line
    Vorn_Lx8::Lx8StatsOptions m_statsOptions;
    Vorn_Lx8::Lx8LineSource m_lineSource;  // line 1's source_addr
    CFeedLines m_feedLines;
    // The datagram the callback is handed, as VornCurrentRxInfo gives it: its length is also what the
    // clear after the callback reads back.
    SVornRxInfo m_rxInfo{0, EVornRxTimeSource::None, 0, 1};
    Vorn_Lx8::Lx8RxTimestampOptions m_rxTimestampOptions;
    CRxStampedSocket m_stampedSocket;
    bool m_xdpStamped = false;           // AF_XDP frames carry the program's time
    int64_t m_taiAheadOfRealtimeNs = 0;  // CLOCK_TAI - CLOCK_REALTIME at the start
    // All zero between steps: a step clears only what its receive and its callback could have
    // written, so an empty poll costs no clear at all.
    alignas(64) char m_szUdpBuffer[kUdpBufferSize] = {};
    // After the buffer: the step's counting reaches its words at a fixed offset from this object.
    CStatsRecorder m_stats;
};

#endif

// The one implementation of CVornNetShfeMdApi: start-up, CPU pinning, the receive step and its loop.
#ifndef VORN_NET_SHFE_MD_RECEIVER_H
#define VORN_NET_SHFE_MD_RECEIVER_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "VornNetShfeMdApi.h"
#include "VornNetShfeMdRxInfo.h"
#include "include/DateType.h"
#include "include/StructType.h"
#include "public/log/CommonLog.h"
#include "public/signal/SignalProcess.h"
#include "public/udp/UdpMultiReceiver.h"
#include "src/batch/RecvBatch.h"
#include "src/options/Lx8RxTimestampOptions.h"
#include "src/options/Lx8XdpOptions.h"
#include "src/record/RecordBuffer.h"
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

    static constexpr int32_t kUdpBufferSize = Vorn_Lx8::kUdpBufferSize;
    static constexpr int32_t kRecordOffset = Vorn_Lx8::kRecordOffset;
    static constexpr int32_t kRecordEnd = Vorn_Lx8::kRecordEnd;
    // The highest cpucore that can be pinned: the last CPU of glibc's fixed 1024-CPU set.
    static constexpr int32_t kMaxCpu = 1023;
    // Empty steps between two looks at errno: reading it at every step would cost more than the step's
    // own work, and at a few hundred nanoseconds a step a broken socket is still said within milliseconds.
    static constexpr uint32_t kRecvProbeInterval = 4096;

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
    // when it cannot be had.
    void _ArmBatch();

    // A step from inside the callback, the exit flag, then batch mode: the step's gate leads here.
    [[gnu::noinline]] int32_t _StepOffTheDefaultPath();
    // AF_XDP, the socket with receive times, batch mode with them: off the plain batch's way.
    [[gnu::noinline]] int32_t _StepOnTheOtherPaths();
    template <bool kStamped>
    [[gnu::always_inline]] int32_t _StepBatch();
    bool _IsBatched() const noexcept;
    // The path's gate, between steps and after each callback.
    void _SetStepGate(const std::atomic<bool>* gate) noexcept;

    // The delivering half of the step, apart so that an empty poll saves no registers for it.
    [[gnu::noinline]] int32_t _Deliver(int32_t received);

    // rx_timestamp's times on the socket just opened, for the single or the batched step.
    void _ArmRxTimestamps();
    // One datagram of the socket with its receive time.
    [[gnu::noinline]] int32_t _RecvSocketStamped();

    // The step when AF_XDP is in use: the next datagram of the rings, else of the socket when the
    // program left one to the kernel.
    [[gnu::noinline]] int32_t _RecvXdp();
    // One datagram of the socket: the whole default step after its gate.
    [[gnu::always_inline]] int32_t _RecvSocket();
    // Kept out of the receive step, which only branches to them.
    [[gnu::cold, gnu::noinline]] int32_t _StopOnExitFlag();
    [[gnu::cold, gnu::noinline]] int32_t _DropWithoutCallback();
    // Reads errno of the step's failed receive; logs a receive error that is new. Returns 0.
    [[gnu::cold, gnu::noinline]] int32_t _ProbeRecvError(int32_t received);

    Vorn_Lx8::CVEKOptional<CVornNetShfeMdSpi> m_vornShfeMdSpiOptional;
    Vorn_Lx8::CConfigFileNameType m_configFileName;
    Vorn_Lx8::CCommonLog& m_logServer;
    // What every step tests first: the exit flag itself, or a flag that is always set, in batch mode
    // and while the callback runs. One load and test so leads off the default path for all three;
    // kept beside the socket it reads anyway.
    const std::atomic<bool>* m_pStepGate;
    // The gate of the path in use, which m_pStepGate holds between steps and takes back after a callback.
    const std::atomic<bool>* m_pGateBetweenSteps;
    CUdpMultiReceiver m_udpMultiReceiver;
    CXdpMultiReceiver m_xdpMultiReceiver;
    Vorn_Lx8::Lx8ConfigInfo m_lx8ConfigInfo;
    Vorn_Lx8::Lx8ReceiveOptions m_receiveOptions;
    CRecvBatch m_recvBatch;
    uint32_t m_recvProbeCountdown = kRecvProbeInterval;  // empty steps until the next look at errno
    // The receive error last logged; -1 while no start has opened the socket, when nothing is logged.
    int32_t m_recvErrno = -1;
    Vorn_Lx8::Lx8XdpOptions m_xdpOptions;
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
};

#endif

// The receiver's side of the counters block: makes it at a start when the configuration names one,
// keeps it across starts, counts in the step with what costs the step least (the lengths of
// LengthCounts, a few words of its own) and publishes into the block off the step, at most every
// kBeatNs: the heartbeat, the counters derived from the lengths, AF_XDP's kernel statistics.
#ifndef VORN_STATS_RECORDER_H
#define VORN_STATS_RECORDER_H

#include <cstdint>

#include "VornNetShfeMdApi.h"
#include "VornNetShfeMdStats.h"
#include "public/log/CommonLog.h"
#include "src/options/Lx8StatsOptions.h"
#include "src/stats/CallbackTimer.h"
#include "src/stats/LengthCounts.h"
#include "src/stats/LinesSection.h"
#include "src/stats/ReceiveLatency.h"
#include "src/stats/StatsBlock.h"
#include "src/xdp/XdpModuleAbi.h"

class CFeedLines;
class CXdpMultiReceiver;

// What a start set up, for the receiver section.
struct SStatsPath
{
    uint32_t path = VORN_STATS_PATH_NONE;
    uint32_t batchSize = 0;
    int32_t cpucore = 0;
    uint16_t port = 0;
    const char* multicastAddr = "";
    const char* localAddr = "";
    int socketFd = -1;
    const CXdpMultiReceiver* xdp = nullptr;  // with path XDP
    const CFeedLines* lines = nullptr;       // with the lines' step
};

class CStatsRecorder
{
public:
    // The socket and batch paths: lengths up to the buffer, and 1025 for "longer" (batch only).
    static constexpr uint32_t kSocketLongest = 1025;
    static constexpr uint32_t kXdpLongest = kVornXdpFrameSize;
    // The heartbeat's least interval.
    static constexpr int64_t kBeatNs = 4000000;

    using CSocketLengths = CLengthCounts<kSocketLongest>;
    using CXdpLengths = CLengthCounts<kXdpLongest>;

    CStatsRecorder();
    ~CStatsRecorder();
    CStatsRecorder(const CStatsRecorder&) = delete;
    CStatsRecorder& operator=(const CStatsRecorder&) = delete;

    // At every start, once the keys are read and logged: makes the block when asked for and there
    // is none of that name (a LOG_INFO line, or one LOG_WARNING and none), keeps it otherwise,
    // removes it when the file no longer asks for it; counts the start. receiveLatency (rx_timestamp
    // is on) gives the block its RECEIVE_LATENCY section, lines (keys of feed lines) its LINES
    // section; a block made with another choice is made anew. The LINES section shows no line until
    // PublishPath names them.
    void Start(const Vorn_Lx8::Lx8StatsOptions& options, bool receiveLatency, bool lines, const char* function);
    // A start that could not read the file: the block an earlier start made stays and counts it.
    void OnUnreadStart() noexcept;
    // After a start set up its path; xdp also asks for the lengths of AF_XDP, lines fills the LINES section.
    void PublishPath(const SStatsPath& path) noexcept;
    // The callback the receiver calls: the timer in front of refSpi with stats_timing=1 and a block,
    // the receive latency in front of both with a RECEIVE_LATENCY section.
    CVornNetShfeMdSpi& Callback(CVornNetShfeMdSpi& refSpi) noexcept;

    [[nodiscard]] bool IsOn() const noexcept { return m_block.IsOpen(); }
    [[nodiscard]] const CStatsBlock& Block() const noexcept { return m_block; }

    CSocketLengths& SocketLengths() noexcept { return m_socket; }
    CXdpLengths& XdpLengths() noexcept { return m_xdp; }

    // The slow halves of the step's counting; each may publish.
    [[gnu::cold]] void OnSocketCarry(uint64_t length) noexcept;
    [[gnu::cold]] void OnXdpCarry(uint64_t length) noexcept;
    void OnRefill() noexcept { ++m_refills; }
    // From the step's look at errno, every probe interval: a failed receive (0 for none) and a beat.
    [[gnu::cold]] void OnProbe(int error) noexcept;
    // Records received and dropped undelivered (a stop, a restart of batch mode).
    void OnUndelivered(int32_t records) noexcept;

    // Publishes when kBeatNs has passed since the last time.
    void BeatIfDue() noexcept;
    // Publishes now.
    void Publish() noexcept;

private:
    void _Remove() noexcept;
    void _Store(uint32_t id, uint64_t value) noexcept { CStatsBlock::Store(m_block.Counters()[id], value); }

    Vorn_Lx8::CCommonLog& m_logServer;
    CStatsBlock m_block;
    CSocketLengths m_socket;
    // in the object, as the socket's: the step reaches both at a fixed offset
    CXdpLengths m_xdp;
    CCallbackTimer m_timer;
    CReceiveLatency m_latencyRecorder;
    CLinesSection m_linesSection;
    bool m_timing = false;
    bool m_latency = false;
    uint64_t m_slowNs = 0;
    uint64_t m_starts = 0;
    uint32_t m_path = VORN_STATS_PATH_NONE;
    const CXdpMultiReceiver* m_xdpReceiver = nullptr;
    uint64_t m_refills = 0;
    uint64_t m_recvErrors = 0;
    uint64_t m_lastErrno = 0;
    uint64_t m_undelivered = 0;
    // socket datagrams while AF_XDP was in use: those of earlier AF_XDP starts, and the mark of this one
    uint64_t m_passedBefore = 0;
    uint64_t m_socketAtXdpStart = 0;
    uint64_t m_datagramsAtBeat = 0;
    int64_t m_lastBeatNs = 0;
};

#endif

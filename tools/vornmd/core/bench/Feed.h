// The measuring feed of vornmd bench: stamped datagrams, the sender that paces them, the
// bookkeeping of what arrived, and the receive loop that every receiver runs.
#ifndef VORNMD_CORE_BENCH_FEED_H
#define VORNMD_CORE_BENCH_FEED_H

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/bench/Histogram.h"
#include "core/feed/Datagram.h"
#include "core/sys/Clock.h"
#include "core/sys/StopSignal.h"

namespace vornmd::bench
{

// Where the sender stamps each datagram. Record offsets count from the end of the header, the
// start of the record that the callback sees; the sequence number is also in the header.
constexpr int32_t kHeaderSize = static_cast<int32_t>(kDatagramHeaderSize);
constexpr int32_t kSendTimeRecordOffset = 40;  // turnover: CLOCK_MONOTONIC ns at the send call
constexpr int32_t kSequenceRecordOffset = 48;  // open_interest: 0, 1, 2, ... of its sender
constexpr int32_t kSenderRecordOffset = 28;    // change_no: which sender, 0 .. kMaxSenders-1
constexpr int32_t kMaxSenders = 16;
constexpr int32_t kMinDatagramSize = kHeaderSize + kSequenceRecordOffset + 8;
constexpr int32_t kMaxDatagramSize = static_cast<int32_t>(kReceiveBufferSize);  // what one receive step takes

// The sender's socket: multicast out through `iface` only, looped back to this host.
// The descriptor, or -1 with `error` set.
int32_t OpenStampSender(const char* iface, std::string& error) noexcept;

struct SSenderPlan
{
    uint32_t sender = 0;
    uint64_t count = 0;
    uint64_t ratePerSecond = 0;  // 0: as fast as the socket takes them
    int64_t durationNs = 0;      // the sender stops here even if `count` is not reached
    int32_t size = 0;
};

struct SSenderResult
{
    uint64_t sent = 0;
    uint64_t sendErrors = 0;
    int64_t startNs = 0;
    int64_t endNs = 0;
};

// Sends datagrams 0 .. count-1 to `to` at the planned rate, stamping each right before the
// send call. Stops early at a stop request.
void RunStampSender(int32_t fd, const sockaddr_in& to, const SSenderPlan& plan, SSenderResult& result) noexcept;

// What a receiver saw in one round. OnRecord is the only thing timed per datagram, and it is
// the same for every receiver (the library's callback, the bare loop after its recv).
class CRoundTally
{
public:
    explicit CRoundTally(CLatencyHistogram& histogram) noexcept : m_histogram(histogram) {}

    void OnRecord(const unsigned char* record) noexcept { Count(record, MonotonicNs()); }

    // With the kernel's receive time of the datagram (CLOCK_REALTIME ns; 0: none came), also split
    // the latency there. The time is kept between send and callback, so that the parts add up to
    // the whole even where the two clocks' offset, taken once, is off by a little.
    void OnRecord(const unsigned char* record, int64_t rxRealtimeNs) noexcept
    {
        const int64_t now = MonotonicNs();
        const int64_t sentAt = Count(record, now);
        if (rxRealtimeNs != 0 && m_toKernel != nullptr && now >= sentAt)
        {
            const int64_t rx = std::clamp(rxRealtimeNs - m_realtimeOffsetNs, sentAt, now);
            m_toKernel->Record(static_cast<uint64_t>(rx - sentAt));
            m_fromKernel->Record(static_cast<uint64_t>(now - rx));
        }
    }

    // Where the split parts go: send to kernel receive, kernel receive to callback.
    void SplitInto(CLatencyHistogram& toKernel, CLatencyHistogram& fromKernel) noexcept
    {
        m_toKernel = &toKernel;
        m_fromKernel = &fromKernel;
        m_realtimeOffsetNs = RealtimeNs() - MonotonicNs();
    }

    [[nodiscard]] uint64_t Delivered() const noexcept { return m_delivered; }
    [[nodiscard]] uint64_t Gaps() const noexcept { return m_gaps; }
    [[nodiscard]] uint64_t OutOfOrder() const noexcept { return m_outOfOrder; }
    [[nodiscard]] int64_t FirstNs() const noexcept { return m_firstNs; }
    [[nodiscard]] int64_t LastNs() const noexcept { return m_lastNs; }
    [[nodiscard]] const CLatencyHistogram& Histogram() const noexcept { return m_histogram; }
    [[nodiscard]] const CLatencyHistogram* ToKernel() const noexcept { return m_toKernel; }
    [[nodiscard]] const CLatencyHistogram* FromKernel() const noexcept { return m_fromKernel; }

private:
    // Records the whole latency and the sequence; the send time.
    int64_t Count(const unsigned char* record, int64_t now) noexcept
    {
        int64_t sentAt = 0;
        uint64_t sequence = 0;
        uint32_t sender = 0;
        std::memcpy(&sentAt, record + kSendTimeRecordOffset, sizeof sentAt);
        std::memcpy(&sequence, record + kSequenceRecordOffset, sizeof sequence);
        std::memcpy(&sender, record + kSenderRecordOffset, sizeof sender);
        uint64_t& next = m_nextSequence[sender % kMaxSenders];
        m_histogram.Record(now > sentAt ? static_cast<uint64_t>(now - sentAt) : 0);
        if (m_delivered == 0)
        {
            m_firstNs = now;
        }
        m_lastNs = now;
        ++m_delivered;
        if (sequence == next)
        {
            ++next;
        }
        else if (sequence > next)
        {
            ++m_gaps;
            next = sequence + 1;
        }
        else
        {
            ++m_outOfOrder;
        }
        return sentAt;
    }

    CLatencyHistogram& m_histogram;
    CLatencyHistogram* m_toKernel = nullptr;
    CLatencyHistogram* m_fromKernel = nullptr;
    int64_t m_realtimeOffsetNs = 0;
    uint64_t m_delivered = 0;
    uint64_t m_nextSequence[kMaxSenders] = {};
    uint64_t m_gaps = 0;
    uint64_t m_outOfOrder = 0;
    int64_t m_firstNs = 0;
    int64_t m_lastNs = 0;
};

struct SReceiveBounds
{
    const std::atomic<bool>* senderDone = nullptr;  // then `expected` holds what was sent
    const std::atomic<uint64_t>* expected = nullptr;
    int64_t drainNs = 0;
    int64_t deadlineNs = 0;
    // --drain: wait, stepping not at all, until all was sent, then empty the queue and store the
    // thread's CPU time for that
    bool holdUntilSent = false;
    int64_t* drainCpuNs = nullptr;
};

constexpr int64_t kDrainSettleNs = 20000000;    // for the last datagrams sent to be queued
constexpr uint32_t kDrainGiveUpSteps = 100000;  // empty steps in a row: the rest was lost

// The --drain round: each step is followed by the look at the count, so that the time ends with
// the last datagram and not up to 255 empty steps later.
template <typename Step>
int32_t RunDrainLoop(Step& step, const CRoundTally& tally, const SReceiveBounds& bounds) noexcept
{
    while (!bounds.senderDone->load(std::memory_order_acquire))
    {
        if (StopRequested() || MonotonicNs() >= bounds.deadlineNs)
        {
            return StopRequested() ? -1 : 0;
        }
        CSleepingClock clock;
        clock.WaitUntilNs(clock.NowNs() + 1000000);
    }
    CSleepingClock clock;
    clock.WaitUntilNs(clock.NowNs() + kDrainSettleNs);
    const uint64_t expected = bounds.expected->load(std::memory_order_relaxed);
    uint32_t empty = 0;
    const int64_t start = ThreadCpuNs();
    while (tally.Delivered() < expected && empty < kDrainGiveUpSteps)
    {
        const int32_t got = step();
        if (got < 0)
        {
            return -1;
        }
        empty = got > 0 ? 0 : empty + 1;
    }
    *bounds.drainCpuNs = ThreadCpuNs() - start;
    return 0;
}

// Runs `step` (1 delivered, 0 nothing, -1 stop) until all that was sent arrived, or the sender
// is done and nothing came for `drainNs`, or the deadline passed, or a stop was requested. These
// are looked at every 256 steps only, so they cost every receiver alike and next to nothing.
// Returns -1 when a step or a stop request said stop, else 0.
template <typename Step>
int32_t RunReceiveLoop(Step&& step, const CRoundTally& tally, const SReceiveBounds& bounds) noexcept
{
    if (bounds.holdUntilSent)
    {
        return RunDrainLoop(step, tally, bounds);
    }
    uint32_t steps = 0;
    uint64_t lastSeen = tally.Delivered();
    int64_t quietSince = 0;
    for (;;)
    {
        if (step() < 0)
        {
            return -1;
        }
        if ((++steps & 255U) != 0)
        {
            continue;
        }
        if (StopRequested())
        {
            return -1;
        }
        const int64_t now = MonotonicNs();
        if (now >= bounds.deadlineNs)
        {
            return 0;
        }
        if (!bounds.senderDone->load(std::memory_order_acquire))
        {
            continue;
        }
        if (tally.Delivered() >= bounds.expected->load(std::memory_order_relaxed))
        {
            return 0;
        }
        if (tally.Delivered() != lastSeen || quietSince == 0)
        {
            lastSeen = tally.Delivered();
            quietSince = now;
        }
        else if (now - quietSince >= bounds.drainNs)
        {
            return 0;
        }
    }
}

}  // namespace vornmd::bench

#endif

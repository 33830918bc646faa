/*
 * Gathers the receiver's counts in plain members and copies them into the counters block from time
 * to time, so the receive path seldom touches shared memory. Start makes, keeps or drops the
 * block; PublishPath describes the receive path in use; Callback puts the measuring callbacks in
 * front of the caller's. After that the carries of the length counters and the probes drive
 * BeatIfDue, which calls Publish once a beat is due. Without an open block the publishing methods
 * do nothing and the caller's callback is returned as it is. Members that feed the counters are
 * reset only together with the block, in _Remove.
 */
#include "src/stats/StatsRecorder.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "public/udp/InterfaceOfAddress.h"
#include "src/record/RecordBuffer.h"
#include "src/stats/StatsMessages.h"
#include "src/xdp/XdpMultiReceiver.h"

using Vorn_Lx8::LOG_INFO;
using Vorn_Lx8::LOG_WARNING;

namespace
{

// The name of the interface that holds the IPv4 address, "" when none does.
void InterfaceOf(const char* address, char* name, size_t room) noexcept
{
    char ifname[IF_NAMESIZE] = {};
    CStatsBlock::CopyText(name, room, InterfaceOfAddress(address, ifname) ? ifname : "");
}

uint32_t XdpModeOf(const CXdpMultiReceiver& xdp) noexcept
{
    return xdp.Native() ? VORN_STATS_XDP_NATIVE : VORN_STATS_XDP_GENERIC;
}

}  // namespace

CStatsRecorder::CStatsRecorder() : m_logServer(Vorn_Lx8::CCommonLog::GetInstance()) {}

CStatsRecorder::~CStatsRecorder() = default;

// A restart with the same name and sections keeps the block, so its counters go on. An empty name
// differs from an open block's name, so it drops the block and makes no other.
void CStatsRecorder::Start(const Vorn_Lx8::Lx8StatsOptions& options, bool receiveLatency, bool lines,
                           const char* function)
{
    // Cleared before anything can fail: the return without a block below then leaves no measuring
    // on and no receiver of an earlier start in use.
    m_timing = false;
    m_latency = false;
    m_xdpReceiver = nullptr;
    // a block's sections are fixed when it is made: one that lacks or has an optional section wrongly is made anew
    if (m_block.IsOpen() &&
        (m_block.Name() != options.name || (m_block.ReceiveLatency() != nullptr) != receiveLatency ||
         (m_block.Lines() != nullptr) != lines))
    {
        _Remove();
    }
    if (!m_block.IsOpen() && !options.name.empty() && Vorn_Lx8::StatsNameFault(options.name) == nullptr)
    {
        SStatsFailure failure;
        // Built here for the messages, because Create clears its own path when a later step fails.
        const std::string path = CStatsBlock::PathOf(options.name, getpid());
        if (m_block.Create(options.name, receiveLatency, lines, failure) != 0)
        {
            if (failure.error == EEXIST)
            {
                m_logServer.WriteLog(LOG_WARNING, Vorn_Lx8::kStatsExistsMessage, __FILE__, __LINE__, function,
                                     path.c_str());
            }
            else
            {
                char text[128];
                // Needs the GNU strerror_r, which returns the text and may leave the buffer
                // unused.
                m_logServer.WriteLog(LOG_WARNING, Vorn_Lx8::kStatsFailedMessage, __FILE__, __LINE__, function,
                                     path.c_str(), failure.step, strerror_r(failure.error, text, sizeof text));
            }
        }
        else
        {
            m_logServer.WriteLog(LOG_INFO, Vorn_Lx8::kStatsCreatedMessage, __FILE__, __LINE__, function,
                                 m_block.Path().c_str());
        }
    }
    if (!m_block.IsOpen())
    {
        return;
    }
    m_timing = options.timing == 1;
    m_latency = m_block.ReceiveLatency() != nullptr;
    // 0 and negative limits both become 0, which counts no callback as slow.
    m_slowNs = options.slowNs > 0 ? static_cast<uint64_t>(options.slowNs) : 0;
    VornStatsReceiver& receiver = *m_block.Receiver();
    // odd while the fields change; a reader that saw it odd, or saw it change, reads again
    __atomic_store_n(&receiver.seq, receiver.seq + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    CStatsBlock::Store(receiver.path, VORN_STATS_PATH_NONE);
    // Counts the starts since the block was made; _Remove sets it back to 0.
    CStatsBlock::Store(receiver.starts, ++m_starts);
    CStatsBlock::Store(receiver.stats_timing, m_timing ? 1U : 0U);
    __atomic_store_n(&receiver.seq, receiver.seq + 1, __ATOMIC_RELEASE);
    m_path = VORN_STATS_PATH_NONE;
    // the lines of an earlier start are gone; a start that fails shows none
    m_linesSection.Arm(m_block.Lines(), nullptr, 0);
}

void CStatsRecorder::OnUnreadStart() noexcept
{
    if (m_block.IsOpen())
    {
        // A single word, stored whole, so seq is left alone.
        CStatsBlock::Store(m_block.Receiver()->starts, ++m_starts);
    }
}

void CStatsRecorder::PublishPath(const SStatsPath& path) noexcept
{
    if (!m_block.IsOpen())
    {
        return;
    }
    // what the socket took so far was not passed over by an AF_XDP program
    SLengthTotals socket;
    // Only the datagram count is wanted here; a cap of 0 leaves the bytes at 0.
    m_socket.AddTo(socket, kSocketLongest, 0);
    if (m_path == VORN_STATS_PATH_XDP)
    {
        m_passedBefore += socket.datagrams - m_socketAtXdpStart;
    }
    m_socketAtXdpStart = socket.datagrams;
    m_path = path.path;
    // Kept for the statistics in Publish, so the receiver must live until the next Start or
    // PublishPath replaces the pointer.
    m_xdpReceiver = path.path == VORN_STATS_PATH_XDP ? path.xdp : nullptr;
    VornStatsReceiver& receiver = *m_block.Receiver();
    // The addresses below are copied as text, not as single words; seq is what lets a reader
    // notice one that is half changed.
    __atomic_store_n(&receiver.seq, receiver.seq + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    CStatsBlock::Store(receiver.path, path.path);
    CStatsBlock::Store(receiver.batch_size, path.batchSize);
    CStatsBlock::Store(receiver.xdp_mode, m_xdpReceiver != nullptr ? XdpModeOf(*m_xdpReceiver) : 0U);
    CStatsBlock::Store(receiver.xdp_zero_copy, m_xdpReceiver != nullptr && m_xdpReceiver->ZeroCopy() ? 1U : 0U);
    CStatsBlock::Store(receiver.xdp_queues, m_xdpReceiver != nullptr ? m_xdpReceiver->QueueCount() : 0U);
    CStatsBlock::Store(receiver.multicast_port, path.port);
    CStatsBlock::Store(receiver.cpucore, static_cast<uint32_t>(path.cpucore));
    struct stat socketStat
    {
    };
    // socketStat is not initialized, and the && reads it only after fstat filled it. Without a
    // socket, or when fstat fails, the inode is 0.
    CStatsBlock::Store(receiver.socket_inode,
                       path.socketFd >= 0 && fstat(path.socketFd, &socketStat) == 0 ? socketStat.st_ino : 0);
    CStatsBlock::CopyText(receiver.multicast_addr, sizeof receiver.multicast_addr, path.multicastAddr);
    CStatsBlock::CopyText(receiver.local_addr, sizeof receiver.local_addr, path.localAddr);
    InterfaceOf(path.localAddr, receiver.interface_name, sizeof receiver.interface_name);
    __atomic_store_n(&receiver.seq, receiver.seq + 1, __ATOMIC_RELEASE);
    // The lines are bound before Publish, which copies their counts again along with everything
    // else.
    m_linesSection.Arm(m_block.Lines(), path.lines, CStatsBlock::NowNs(CLOCK_REALTIME));
    Publish();
}

// Builds the chain from the inside out. With both measurements on, a record passes
// m_latencyRecorder, then m_timer, then refSpi. The result may be a member of this object, so it
// must not outlive it, and Start must come first because it sets both flags.
CVornNetShfeMdSpi& CStatsRecorder::Callback(CVornNetShfeMdSpi& refSpi) noexcept
{
    if (!m_block.IsOpen())
    {
        return refSpi;
    }
    CVornNetShfeMdSpi* inner = &refSpi;
    if (m_timing)
    {
        m_timer.Arm(refSpi, m_block.CallbackTime(), m_slowNs);
        inner = &m_timer;
    }
    if (m_latency)
    {
        // outermost: the entry is the callback's, before the timer's clock read
        m_latencyRecorder.Arm(*inner, m_block.ReceiveLatency());
        inner = &m_latencyRecorder;
    }
    return *inner;
}

void CStatsRecorder::OnSocketCarry(uint64_t length) noexcept
{
    // Must come before the beat. At the 4097th datagram of a length its word has wrapped to 0
    // while the base is still 1; OnCarry raises the base to 4097, and a Publish in between would
    // show 4096 too few.
    m_socket.OnCarry(length);
    BeatIfDue();
}

void CStatsRecorder::OnXdpCarry(uint64_t length) noexcept
{
    m_xdp.OnCarry(length);
    BeatIfDue();
}

// An error of 0 is just a chance for a beat. The last errno stays in place when later receives
// succeed.
void CStatsRecorder::OnProbe(int error) noexcept
{
    if (error != 0)
    {
        ++m_recvErrors;
        m_lastErrno = static_cast<uint64_t>(error);
    }
    BeatIfDue();
}

void CStatsRecorder::OnUndelivered(int32_t records) noexcept
{
    // Expects no negative number, which the cast would turn into a huge one. The sum shows at the
    // next Publish.
    m_undelivered += static_cast<uint64_t>(records);
}

void CStatsRecorder::BeatIfDue() noexcept
{
    // Without a block the clock is not read. The monotonic clock keeps the beat regular when the
    // wall clock is stepped.
    if (m_block.IsOpen() && CStatsBlock::NowNs(CLOCK_MONOTONIC) - m_lastBeatNs >= kBeatNs)
    {
        Publish();
    }
}

void CStatsRecorder::Publish() noexcept
{
    if (!m_block.IsOpen())
    {
        return;
    }
    SLengthTotals socket;
    // Totals are worked out anew from the lengths each time, so the stores below replace values
    // and do not add to them.
    m_socket.AddTo(socket, kSocketLongest, Vorn_Lx8::kUdpBufferSize);
    SLengthTotals xdp;
    // The lengths in m_xdp are taken in full, with no cap on the bytes, and one byte more than the
    // buffer size is already long.
    m_xdp.AddTo(xdp, Vorn_Lx8::kUdpBufferSize + 1, UINT64_MAX);
    const uint64_t datagrams = socket.datagrams + xdp.datagrams;
    const uint64_t empty = socket.empty + xdp.empty;
    // Undelivered records were received but are not in the length counts. With 100 counted, 3 of
    // them empty, and 2 undelivered, the block shows 102 datagrams, 97 records, 3 empty and 2
    // undelivered.
    _Store(VORN_STATS_DATAGRAMS, datagrams + m_undelivered);
    _Store(VORN_STATS_RECORDS, datagrams - empty);
    _Store(VORN_STATS_EMPTY, empty);
    _Store(VORN_STATS_SHORT, socket.shortOnes + xdp.shortOnes);
    _Store(VORN_STATS_LONG, socket.longOnes + xdp.longOnes);
    _Store(VORN_STATS_BYTES, socket.bytes + xdp.bytes);
    _Store(VORN_STATS_BATCH_REFILLS, m_refills);
    _Store(VORN_STATS_XDP_FRAMES, xdp.datagrams);
    const uint64_t passedNow = m_path == VORN_STATS_PATH_XDP ? socket.datagrams - m_socketAtXdpStart : 0;
    _Store(VORN_STATS_XDP_PASSED, m_passedBefore + passedNow);
    _Store(VORN_STATS_RECV_ERRORS, m_recvErrors);
    _Store(VORN_STATS_LAST_ERRNO, m_lastErrno);
    _Store(VORN_STATS_UNDELIVERED, m_undelivered);
    // Once the receiver is closed or replaced by another path, the block keeps the last values
    // read.
    if (m_xdpReceiver != nullptr && m_xdpReceiver->IsOpen())
    {
        const CXdpMultiReceiver::SStatistics statistics = m_xdpReceiver->ReadStatistics();
        _Store(VORN_STATS_XDP_RX_DROPPED, statistics.rxDropped);
        _Store(VORN_STATS_XDP_RX_RING_FULL, statistics.rxRingFull);
        _Store(VORN_STATS_XDP_FILL_RING_EMPTY, statistics.fillRingEmpty);
    }
    const VornStatsHistogram& callbackTime = *m_block.CallbackTime();
    _Store(VORN_STATS_CALLBACK_SLOW, __atomic_load_n(&callbackTime.over_threshold, __ATOMIC_RELAXED));
    _Store(VORN_STATS_CALLBACK_MAX_NS, __atomic_load_n(&callbackTime.max_ns, __ATOMIC_RELAXED));
    const int64_t realtime = CStatsBlock::NowNs(CLOCK_REALTIME);
    // Stamps the beat that noticed new datagrams, not their arrival; a quiet beat leaves the
    // earlier time. Undelivered records alone do not move it.
    if (datagrams != m_datagramsAtBeat)
    {
        m_datagramsAtBeat = datagrams;
        _Store(VORN_STATS_LAST_DATAGRAM_NS, static_cast<uint64_t>(realtime));
    }
    m_linesSection.Publish(realtime);
    m_lastBeatNs = CStatsBlock::NowNs(CLOCK_MONOTONIC);
    VornStatsReceiver& receiver = *m_block.Receiver();
    // Written after the counters and outside seq: each heartbeat is one word.
    CStatsBlock::Store(receiver.heartbeat_ns, m_lastBeatNs);
    CStatsBlock::Store(receiver.heartbeat_realtime_ns, realtime);
}

void CStatsRecorder::_Remove() noexcept
{
    // a callback under way when a start from inside it drops the block must not time into it
    m_timer.Disarm();
    m_latencyRecorder.Disarm();
    // Without a section its Publish returns at once, so nothing is written there once the block
    // below is unmapped.
    m_linesSection.Arm(nullptr, nullptr, 0);
    m_block.Remove();
    // The next block starts with zeros, so the private counts must start there too, or its first
    // beat would show datagrams from before it was made.
    m_socket.Reset();
    m_xdp.Reset();
    m_starts = 0;
    m_refills = 0;
    m_recvErrors = 0;
    m_lastErrno = 0;
    m_undelivered = 0;
    m_passedBefore = 0;
    m_socketAtXdpStart = 0;
    m_datagramsAtBeat = 0;
    m_lastBeatNs = 0;
}

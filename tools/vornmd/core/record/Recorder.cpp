/*
 * Queues market data on the receiving thread and writes it to capture files on a second thread.
 * Open opens the first file, creates the queue and starts WriteLoop; OnShfeMarketData pushes, and
 * WriteLoop takes the entries out and hands them to WriteOne, which rotates the file when due. A
 * failure in the writer goes through FailWith and ends the loop. Call Finish after the last
 * callback, since a datagram pushed after the writer's final look stays in the ring.
 */
#include "core/record/Recorder.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "VornNetShfeMdRxInfo.h"
#include "core/sys/Clock.h"
#include "core/sys/StopSignal.h"

namespace vornmd
{
namespace
{

constexpr int32_t kWholeDatagram = 184;
constexpr int32_t kHeaderBytes = 8;  // the record starts this far into the datagram
// an empty queue flushes the file at most this often, and the writer naps this long
constexpr int64_t kFlushIntervalNs = kNsPerSecond / 100;
constexpr long kNapNs = 50000;

}  // namespace

CRecorder::~CRecorder()
{
    // A std::thread destroyed while joinable terminates the process, so the writer is joined here
    // if Finish was not called.
    std::string error;
    static_cast<void>(Finish(error));
}

int32_t CRecorder::Open(const SRecorderOptions& options, std::string& error)
{
    m_options = options;
    const bool rotating = options.rotation.bytes != 0 || options.rotation.seconds != 0;
    m_fileIndex = rotating ? 1 : 0;
    m_currentPath = rotating ? RotatedPath(options.path, 1) : options.path;
    if (m_file.Open(m_currentPath, error) != 0)
    {
        return -1;
    }
    m_bytes.store(m_file.Bytes(), std::memory_order_relaxed);
    m_queue = std::make_unique<CRecordQueue>(options.queueBytes);
    // Started last: the loop uses m_file and m_queue from its first step.
    m_writer = std::thread([this] { WriteLoop(); });
    return 0;
}

int32_t CRecorder::KeepWriterOffThisCpu() noexcept
{
    const int cpu = sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu < 0 || !m_writer.joinable() || pthread_getaffinity_np(m_writer.native_handle(), sizeof set, &set) != 0)
    {
        return -1;
    }
    // Only the calling CPU leaves the writer's present mask; other limits set on it stay.
    CPU_CLR(static_cast<size_t>(cpu), &set);
    if (CPU_COUNT(&set) == 0)
    {
        return 0;  // one CPU only: the two share it
    }
    return pthread_setaffinity_np(m_writer.native_handle(), sizeof set, &set) == 0 ? 0 : -1;
}

void CRecorder::OnShfeMarketData(const VornShfeMdType* pMarketData)
{
    const SVornRxInfo info = VornCurrentRxInfo();
    const int64_t timeNs = info.source != EVornRxTimeSource::None ? info.timeNs : RealtimeNs();
    // the library's buffer holds the datagram from 8 bytes before the record; batch mode without
    // rx_timestamp does not tell the length, and a whole datagram is the feed's rule
    const int32_t length = info.length > 0 ? info.length : kWholeDatagram;
    const auto* datagram = reinterpret_cast<const unsigned char*>(pMarketData) - kHeaderBytes;
    ++m_delivered;
    if (!m_queue->Push(timeNs, static_cast<int32_t>(info.source), datagram, static_cast<uint32_t>(length)))
    {
        ++m_queueFull;
    }
}

void CRecorder::WriteLoop()
{
    int64_t lastFlush = MonotonicNs();
    uint64_t unflushed = 0;
    while (!m_failed.load(std::memory_order_relaxed))
    {
        SQueuedDatagram datagram{};
        if (m_queue->Peek(datagram))
        {
            const int32_t written = WriteOne(datagram);
            // Only now, as datagram.bytes points into the ring until Pop.
            m_queue->Pop();
            if (written != 0)
            {
                return;
            }
            ++unflushed;
            continue;
        }
        // The second Peek finds what was pushed between the first one and the flag being set;
        // without it those datagrams would be lost at the end.
        if (m_finishing.load(std::memory_order_acquire) && !m_queue->Peek(datagram))
        {
            return;
        }
        const int64_t now = MonotonicNs();
        // Reached only when the queue was found empty, so a steady feed is not slowed by flushes;
        // after a burst longer than 10 ms the first pause flushes at once.
        if (unflushed != 0 && now - lastFlush >= kFlushIntervalNs)
        {
            if (m_file.Flush() != 0)
            {
                FailWith("writing " + CurrentPath() + ": " + std::strerror(errno));
                return;
            }
            unflushed = 0;
            lastFlush = now;
        }
        const timespec nap{0, kNapNs};
        nanosleep(&nap, nullptr);
    }
}

int32_t CRecorder::WriteOne(const SQueuedDatagram& datagram)
{
    // Checked before the write, so a file passes its size limit by at most the packet that reached
    // it.
    if (m_fileIndex != 0 &&
        RotationDue(m_options.rotation, m_file.Bytes(), m_filePackets, m_fileStartNs, datagram.timeNs) &&
        Rotate(datagram.timeNs) != 0)
    {
        return -1;
    }
    if (m_file.Write(datagram.timeNs, m_options.group, m_options.port, datagram.bytes, datagram.length) != 0)
    {
        FailWith("writing " + CurrentPath() + ": " + std::strerror(errno));
        return -1;
    }
    m_fileStartNs = m_filePackets == 0 ? datagram.timeNs : m_fileStartNs;
    ++m_filePackets;
    // The mask keeps the index inside the four counts.
    ++m_bySource[static_cast<uint32_t>(datagram.source) & 3];
    m_written.fetch_add(1, std::memory_order_relaxed);
    m_bytes.store(m_bytesBefore + m_file.Bytes(), std::memory_order_relaxed);
    return 0;
}

int32_t CRecorder::Rotate(int64_t nowNs)
{
    m_bytesBefore += m_file.Bytes();
    if (m_file.Close() != 0)
    {
        FailWith("closing " + CurrentPath() + ": " + std::strerror(errno));
        return -1;
    }
    {
        // The lock ends before Open, because CurrentPath takes the same mutex, which one thread
        // cannot lock twice.
        const std::lock_guard<std::mutex> lock(m_pathMutex);
        m_currentPath = RotatedPath(m_options.path, ++m_fileIndex);
    }
    std::string error;
    if (m_file.Open(CurrentPath(), error) != 0)
    {
        FailWith(error);
        return -1;
    }
    m_filePackets = 0;
    m_fileStartNs = nowNs;
    return 0;
}

void CRecorder::FailWith(const std::string& reason)
{
    // m_failure has no lock: it is for other threads to read once the writer is joined.
    m_failure = reason;
    m_failed.store(true, std::memory_order_relaxed);
    RequestStop();
}

std::string CRecorder::CurrentPath() const
{
    const std::lock_guard<std::mutex> lock(m_pathMutex);
    return m_currentPath;
}

int32_t CRecorder::Finish(std::string& error)
{
    if (!m_writer.joinable())
    {
        error = m_failure;
        return m_failure.empty() && m_file.IsOpen() ? m_file.Close() : -1;
    }
    m_finishing.store(true, std::memory_order_release);
    m_writer.join();
    // After the join the file and m_failure belong to this thread. Close runs even after a
    // failure, but the writer's own reason is the one kept.
    if (m_file.Close() != 0 && m_failure.empty())
    {
        m_failure = "closing " + CurrentPath() + ": " + std::strerror(errno);
    }
    error = m_failure;
    return m_failure.empty() ? 0 : -1;
}

}  // namespace vornmd

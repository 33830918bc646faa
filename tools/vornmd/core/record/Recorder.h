// vornmd record's callback and its writer: every datagram the library delivers is queued, on the
// receiving thread, with the receive time the library gives (VornCurrentRxInfo, else the clock's at
// the callback); a thread of its own writes the file, rotates it, and flushes it whenever the feed
// pauses, so that a kill loses at most what arrived since. A file write that stalls (the page
// cache's writeback) holds up the writer, not the receive.
#ifndef VORNMD_CORE_RECORD_RECORDER_H
#define VORNMD_CORE_RECORD_RECORDER_H

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "VornNetShfeMdApi.h"
#include "core/record/RecordFile.h"
#include "core/record/RecordQueue.h"
#include "core/record/Rotation.h"

namespace vornmd
{

struct SRecorderOptions
{
    std::string path;
    SRotation rotation;
    in_addr_t group = 0;                  // network byte order
    uint16_t port = 0;                    // network byte order
    size_t queueBytes = size_t{1} << 27;  // 128 MiB: about half a million datagrams, a second at full rate
};

class CRecorder final : public CVornNetShfeMdSpi
{
public:
    CRecorder() = default;
    ~CRecorder() override;
    CRecorder(const CRecorder&) = delete;
    CRecorder& operator=(const CRecorder&) = delete;

    // Opens the first file and starts the writer; 0, or -1 with the reason.
    [[nodiscard]] int32_t Open(const SRecorderOptions& options, std::string& error);
    // Keeps the writer off the CPU the calling thread runs on, the receiving one once pinned; 0, or -1
    // with errno where the affinity cannot be set.
    [[nodiscard]] int32_t KeepWriterOffThisCpu() noexcept;
    void OnShfeMarketData(const VornShfeMdType* pMarketData) override;
    // Writes what is queued, closes the file and ends the writer; 0, or -1 with the reason.
    [[nodiscard]] int32_t Finish(std::string& error);

    // Delivered by the library; the ones the queue had no room for (the recorder's own loss).
    [[nodiscard]] uint64_t Delivered() const noexcept { return m_delivered; }
    [[nodiscard]] uint64_t QueueFull() const noexcept { return m_queueFull; }
    // Written to the files so far, read from any thread.
    [[nodiscard]] uint64_t Datagrams() const noexcept { return m_written.load(std::memory_order_relaxed); }
    [[nodiscard]] uint64_t Bytes() const noexcept { return m_bytes.load(std::memory_order_relaxed); }
    [[nodiscard]] uint32_t Files() const noexcept { return m_fileIndex == 0 ? 1 : m_fileIndex; }
    [[nodiscard]] std::string CurrentPath() const;
    // Written datagrams by the source of their time (EVornRxTimeSource's values).
    [[nodiscard]] uint64_t WithSource(int32_t source) const noexcept
    {
        return source >= 0 && source < 4 ? m_bySource[source] : 0;
    }
    // Why the writer stopped early ("" while it goes on): a write failed. After Finish.
    [[nodiscard]] const std::string& Failure() const noexcept { return m_failure; }

private:
    void WriteLoop();
    // 0 with the datagram in the file, -1 after a failure.
    int32_t WriteOne(const SQueuedDatagram& datagram);
    int32_t Rotate(int64_t nowNs);
    void FailWith(const std::string& reason);

    SRecorderOptions m_options;
    std::unique_ptr<CRecordQueue> m_queue;
    std::thread m_writer;
    std::atomic<bool> m_finishing{false};
    std::atomic<bool> m_failed{false};
    uint64_t m_delivered = 0;  // the receiving thread's
    uint64_t m_queueFull = 0;

    // the writer's
    CRecordFile m_file;
    mutable std::mutex m_pathMutex;  // CurrentPath for the progress line
    std::string m_currentPath;
    std::string m_failure;
    uint32_t m_fileIndex = 0;  // 0 while not rotating
    uint64_t m_filePackets = 0;
    uint64_t m_bytesBefore = 0;  // in the files already closed
    int64_t m_fileStartNs = 0;
    uint64_t m_bySource[4] = {};
    std::atomic<uint64_t> m_written{0};
    std::atomic<uint64_t> m_bytes{0};
};

}  // namespace vornmd

#endif

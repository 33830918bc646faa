// The recorder's hand-over between the receiving thread and the writer: one producer, one consumer,
// a ring of bytes that holds each datagram with its time. The receiving thread never waits: a full
// ring refuses the datagram, and the recorder counts it as its own loss.
#ifndef VORNMD_CORE_RECORD_RECORD_QUEUE_H
#define VORNMD_CORE_RECORD_RECORD_QUEUE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vornmd
{

struct SQueuedDatagram
{
    int64_t timeNs;
    int32_t source;  // EVornRxTimeSource's value
    uint32_t length;
    const unsigned char* bytes;  // valid until Pop
};

// The padding keeps each side's index on a cache line of its own.
class CRecordQueue  // NOLINT(clang-analyzer-optin.performance.Padding)
{
public:
    // `bytes`: a power of two, at least 4096; the ring is allocated here.
    explicit CRecordQueue(size_t bytes);
    CRecordQueue(const CRecordQueue&) = delete;
    CRecordQueue& operator=(const CRecordQueue&) = delete;

    // The producer: false, and nothing queued, when the ring has no room for it.
    [[nodiscard]] bool Push(int64_t timeNs, int32_t source, const unsigned char* bytes, uint32_t length) noexcept;
    // The consumer: the oldest datagram, false when none is queued; Pop releases it.
    [[nodiscard]] bool Peek(SQueuedDatagram& datagram) noexcept;
    void Pop() noexcept;
    // The longest datagram a ring of this size takes.
    [[nodiscard]] size_t MaxLength() const noexcept { return m_size / 4; }

private:
    struct SEntry
    {
        int64_t timeNs;
        int32_t source;
        uint32_t length;  // kWrap: the rest of the ring is unused, the next entry is at its start
    };
    static constexpr uint32_t kWrap = UINT32_MAX;
    static size_t Space(uint32_t length) noexcept { return (sizeof(SEntry) + length + 15) & ~size_t{15}; }

    std::unique_ptr<unsigned char[]> m_ring;
    size_t m_size;
    alignas(64) std::atomic<uint64_t> m_written{0};  // bytes the producer has put in, from the start
    uint64_t m_readSeen = 0;                         // the producer's last look at m_read
    alignas(64) std::atomic<uint64_t> m_read{0};     // bytes the consumer has released
    uint64_t m_writtenSeen = 0;                      // the consumer's last look at m_written
    size_t m_peeked = 0;                             // the space of the entry under Peek, with any wrap
};

}  // namespace vornmd

#endif

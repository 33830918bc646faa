/*
 * Passes datagrams from one thread to another through a byte ring without locks. Push writes a
 * 16-byte entry header and the bytes behind it, then publishes both by moving m_written; Peek
 * shows the oldest entry in place, and Pop gives its space back by moving m_read. Both counters
 * only grow, and their low bits give the place in the ring.
 */
#include "core/record/RecordQueue.h"

#include <cstring>

namespace vornmd
{

CRecordQueue::CRecordQueue(size_t bytes) : m_ring(new unsigned char[bytes]), m_size(bytes) {}

bool CRecordQueue::Push(int64_t timeNs, int32_t source, const unsigned char* bytes, uint32_t length) noexcept
{
    if (length > MaxLength())
    {
        return false;
    }
    const uint64_t written = m_written.load(std::memory_order_relaxed);
    const size_t at = written & (m_size - 1);
    const size_t toEnd = m_size - at;
    // With a ring of 4096 bytes, at 4000 and a length of 184, space is 208 and toEnd 96, so needed
    // is 304 and the entry goes to the start.
    const size_t space = Space(length);
    // an entry never wraps: the end of the ring is skipped when it does not fit there
    const size_t needed = space <= toEnd ? space : toEnd + space;
    if (written + needed - m_readSeen > m_size)
    {
        m_readSeen = m_read.load(std::memory_order_acquire);
        if (written + needed - m_readSeen > m_size)
        {
            return false;
        }
    }
    size_t start = at;
    if (space > toEnd)
    {
        const SEntry wrap{0, 0, kWrap};
        std::memcpy(&m_ring[at], &wrap, sizeof wrap);  // the end always has room for a header: all is 16-aligned
        start = 0;
    }
    const SEntry entry{timeNs, source, length};
    std::memcpy(&m_ring[start], &entry, sizeof entry);
    std::memcpy(&m_ring[start + sizeof entry], bytes, length);
    // Release comes after the copies, so a consumer that sees the new count also sees any wrap
    // mark and the entry behind it.
    m_written.store(written + needed, std::memory_order_release);
    return true;
}

bool CRecordQueue::Peek(SQueuedDatagram& datagram) noexcept
{
    const uint64_t read = m_read.load(std::memory_order_relaxed);
    if (read == m_writtenSeen)
    {
        m_writtenSeen = m_written.load(std::memory_order_acquire);
        if (read == m_writtenSeen)
        {
            return false;
        }
    }
    size_t at = read & (m_size - 1);
    SEntry entry;
    std::memcpy(&entry, &m_ring[at], sizeof entry);
    m_peeked = 0;
    if (entry.length == kWrap)
    {
        m_peeked = m_size - at;
        at = 0;
        std::memcpy(&entry, &m_ring[0], sizeof entry);
    }
    m_peeked += Space(entry.length);
    datagram = SQueuedDatagram{entry.timeNs, entry.source, entry.length, &m_ring[at + sizeof entry]};
    return true;
}

void CRecordQueue::Pop() noexcept
{
    // The consumer must be done with the bytes by now, as the producer may overwrite them.
    m_read.store(m_read.load(std::memory_order_relaxed) + m_peeked, std::memory_order_release);
    m_peeked = 0;
}

}  // namespace vornmd

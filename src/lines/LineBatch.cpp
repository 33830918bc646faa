/*
 * Fills an array of fixed slots with one recvmmsg call and hands the datagrams out one per Take,
 * in slot order, so a system call is made only once the slots are used up. m_next equal to m_count
 * means nothing is queued. Reset must succeed before the first Take, which uses the memory it
 * allocates.
 */
#include "src/lines/LineBatch.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <new>

using Vorn_Lx8::kMaxRecvBatch;

struct CLineBatch::SMemory
{
    struct SSlot
    {
        char bytes[kSlotSize];
    };
    struct SControl
    {
        alignas(cmsghdr) char bytes[kUdpPacketInfoControlSize];
    };
    SSlot slots[kMaxRecvBatch];
    SControl controls[kMaxRecvBatch];
    mmsghdr headers[kMaxRecvBatch];
    iovec vectors[kMaxRecvBatch];
};

CLineBatch::CLineBatch() noexcept = default;

CLineBatch::~CLineBatch() = default;

int32_t CLineBatch::Reset(int32_t size) noexcept
{
    if (size < 2 || size > kMaxRecvBatch)
    {
        return -1;
    }
    if (!m_memory)
    {
        m_memory.reset(new (std::nothrow) SMemory());
        if (!m_memory)
        {
            return -1;
        }
        // Wired once, for all kMaxRecvBatch slots whatever `size` is: a later Reset with a larger
        // size reuses the same block.
        for (int32_t i = 0; i < kMaxRecvBatch; ++i)
        {
            m_memory->vectors[i].iov_base = m_memory->slots[i].bytes;
            m_memory->vectors[i].iov_len = kSlotSize;
            m_memory->headers[i].msg_hdr.msg_iov = &m_memory->vectors[i];
            m_memory->headers[i].msg_hdr.msg_iovlen = 1;
            m_memory->headers[i].msg_hdr.msg_control = m_memory->controls[i].bytes;
        }
    }
    static_cast<void>(Discard());
    m_size = size;
    return 0;
}

int32_t CLineBatch::Take(int fd, char* buffer, int32_t length, in_addr_t& group) noexcept
{
    group = INADDR_ANY;
    if (m_next == m_count)
    {
        for (int32_t i = 0; i < m_size; ++i)
        {
            // the kernel leaves in it what it wrote
            m_memory->headers[i].msg_hdr.msg_controllen = kUdpPacketInfoControlSize;
        }
        // On failure m_count and m_next stay equal, so the next Take asks the kernel again.
        const int received = ::recvmmsg(fd, m_memory->headers, static_cast<unsigned>(m_size), MSG_DONTWAIT, nullptr);
        if (received <= 0)
        {
            return received;
        }
        m_count = received;
        m_next = 0;
    }
    mmsghdr& header = m_memory->headers[m_next];
    const char* const slot = m_memory->slots[m_next].bytes;
    ++m_next;
    // With 1500 bytes received and a `length` of 1000, 1000 are copied and the rest is lost, the
    // slot being passed already.
    const auto bytes = static_cast<int32_t>(std::min<uint32_t>(header.msg_len, static_cast<uint32_t>(length)));
    std::memcpy(buffer, slot, static_cast<size_t>(bytes));
    // Cut control data may lack the destination, so `group` stays INADDR_ANY.
    if ((header.msg_hdr.msg_flags & MSG_CTRUNC) == 0)
    {
        group = UdpDestinationOf(header.msg_hdr);
    }
    return bytes;
}

int32_t CLineBatch::Discard() noexcept
{
    // With 8 received and 3 handed out, 5 are dropped.
    const int32_t dropped = m_count - m_next;
    m_count = 0;
    m_next = 0;
    return dropped;
}

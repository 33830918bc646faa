#include "src/batch/RecvBatch.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "include/StructType.h"
#include "public/udp/RxTimestamp.h"
#include "src/record/RecordBuffer.h"
#include "src/rxinfo/CurrentRxInfo.h"

using Vorn_Lx8::kMaxRecvBatch;
using Vorn_Lx8::kRecordEnd;
using Vorn_Lx8::kUdpBufferSize;

struct CRecvBatch::CMemory
{
    struct alignas(64) CSlot
    {
        char bytes[kUdpBufferSize];
    };
    struct CControl
    {
        alignas(cmsghdr) char bytes[kRxStampControlSize];
    };
    CSlot slots[kMaxRecvBatch];
    mmsghdr headers[kMaxRecvBatch];
    iovec vectors[kMaxRecvBatch];
    CControl controls[kMaxRecvBatch];  // each entry's receive time, in the stamped step
    // Each slot is zero from here on: what the kernel and the callbacks wrote lies before it. A
    // datagram at least this long leaves nothing to clear, as every full record of a steady feed is.
    int32_t written[kMaxRecvBatch];
};

CRecvBatch::CRecvBatch() noexcept = default;

CRecvBatch::~CRecvBatch() = default;

int32_t CRecvBatch::Reset(int32_t size) noexcept
{
    if (size < 2 || size > kMaxRecvBatch)
    {
        return -1;
    }
    if (!m_memory)
    {
        m_memory.reset(new (std::nothrow) CMemory());
        if (!m_memory)
        {
            return -1;
        }
        for (int32_t i = 0; i < kMaxRecvBatch; ++i)
        {
            m_memory->vectors[i].iov_base = m_memory->slots[i].bytes;
            m_memory->vectors[i].iov_len = kUdpBufferSize;
            m_memory->headers[i].msg_hdr.msg_iov = &m_memory->vectors[i];
            m_memory->headers[i].msg_hdr.msg_iovlen = 1;
        }
    }
    static_cast<void>(Discard());
    m_size = size;
    return 0;
}

int32_t CRecvBatch::Discard() noexcept
{
    int32_t records = 0;
    for (int32_t i = m_next; i < m_count; ++i)
    {
        // never handed out, so only the datagram's own bytes were written
        const auto received = static_cast<int32_t>(m_memory->headers[i].msg_len);
        records += received > 0 ? 1 : 0;
        m_memory->written[i] = std::max(m_memory->written[i], received);
    }
    m_next = 0;
    m_count = 0;
    m_lastFound = false;
    m_controlsSet = false;
    return records;
}

int32_t CRecvBatch::Step(CUdpMultiReceiver& refSocket, CVornNetShfeMdSpi& refSpi)
{
    return _Step<false>(refSocket, refSpi);
}

int32_t CRecvBatch::StepStamped(CUdpMultiReceiver& refSocket, CVornNetShfeMdSpi& refSpi)
{
    return _Step<true>(refSocket, refSpi);
}

template <bool kStamped>
inline int32_t CRecvBatch::_Step(CUdpMultiReceiver& refSocket, CVornNetShfeMdSpi& refSpi)
{
    if (m_next == m_count && _Refill<kStamped>(refSocket) == 0)
    {
        return 0;
    }
    const int32_t index = m_next++;
    const auto received = static_cast<int32_t>(m_memory->headers[index].msg_len);
    if (received == 0)
    {
        return 0;
    }
    char* const buffer = m_memory->slots[index].bytes;
    // Zero past the datagram's end before the call, from what an earlier datagram or callback left in
    // the slot; the callback may write over its whole record, also when it throws.
    const int32_t stale = m_memory->written[index];
    m_memory->written[index] = std::max(received, kRecordEnd);
    if (__builtin_expect(received < stale, false))
    {
        std::memset(buffer + received, 0, static_cast<size_t>(stale - received));
    }
    if constexpr (kStamped)
    {
        m_info.length = received;
        m_info.source = static_cast<EVornRxTimeSource>(ReadRxStamp(m_memory->headers[index].msg_hdr, m_info.timeNs));
        const Vorn_Lx8::CCurrentRxInfo current(m_info);
        refSpi.OnShfeMarketData(Vorn_Lx8::RecordIn(buffer));
        return 1;
    }
    refSpi.OnShfeMarketData(Vorn_Lx8::RecordIn(buffer));
    return 1;
}

// After a receive that found nothing, one datagram is taken with recv, as the single step takes it:
// a quiet feed pays nothing for the batch. recvmmsg follows a receive that found one, when more are
// likely to be waiting.
template <bool kStamped>
int32_t CRecvBatch::_Refill(CUdpMultiReceiver& refSocket) noexcept
{
    if constexpr (kStamped)
    {
        // The kernel leaves in each entry it filled the control room it used: those get theirs back.
        const int32_t used = m_controlsSet ? m_count : kMaxRecvBatch;
        for (int32_t i = 0; i < used; ++i)
        {
            m_memory->headers[i].msg_hdr.msg_control = m_memory->controls[i].bytes;
            m_memory->headers[i].msg_hdr.msg_controllen = kRxStampControlSize;
        }
        m_controlsSet = true;
    }
    m_next = 0;
    m_count = 0;
    if (!m_lastFound)
    {
        const int32_t received = kStamped ? refSocket.RecvMessage(&m_memory->headers[0].msg_hdr)
                                          : refSocket.Recv(m_memory->slots[0].bytes, kUdpBufferSize);
        m_lastFailed = received < 0;
        if (received < 0)
        {
            return 0;
        }
        m_memory->headers[0].msg_len = static_cast<unsigned int>(received);
        m_count = 1;
    }
    else
    {
        const int32_t taken = refSocket.RecvBatch(m_memory->headers, static_cast<uint32_t>(m_size));
        m_lastFailed = taken < 0;
        if (taken <= 0)
        {
            m_lastFound = false;
            return 0;
        }
        m_count = taken;
    }
    m_lastFound = true;
    return m_count;
}

// Batched receive: up to N datagrams taken with one recvmmsg when none is queued, then handed out one
// record a step, in arrival order, with the view of the single step. The memory is taken at start.
#ifndef VORN_RECV_BATCH_H
#define VORN_RECV_BATCH_H

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "VornNetShfeMdApi.h"
#include "VornNetShfeMdRxInfo.h"
#include "include/StructType.h"
#include "public/udp/RxTimestamp.h"
#include "public/udp/UdpMultiReceiver.h"
#include "src/record/RecordBuffer.h"
#include "src/rxinfo/CurrentRxInfo.h"

class CRecvBatch
{
public:
    CRecvBatch() noexcept;
    ~CRecvBatch();
    CRecvBatch(const CRecvBatch&) = delete;
    CRecvBatch& operator=(const CRecvBatch&) = delete;

    // 0 ready to take up to `size` datagrams a call (2 to kMaxRecvBatch) with nothing queued; -1 for
    // another size or when the memory cannot be had. Allocates on the first call only.
    [[nodiscard]] int32_t Reset(int32_t size) noexcept;

    // The records received and not yet handed out (an empty datagram holds none); drops them all.
    int32_t Discard() noexcept;

    // 1 a record went to the callback; 0 nothing was waiting, or the datagram taken was empty.
    // A record is taken before its callback runs, so after one that throws the next step goes on
    // with the rest. Allocates nothing, takes no lock, logs nothing.
    int32_t Step(CUdpMultiReceiver& refSocket, CVornNetShfeMdSpi& refSpi);

    // The same, with each datagram's receive time taken from its control message, for a socket set up
    // to give them; the callback finds time, length and line through VornCurrentRxInfo.
    int32_t StepStamped(CUdpMultiReceiver& refSocket, CVornNetShfeMdSpi& refSpi);

    // Step (kStamped: StepStamped), telling refCounter of every datagram handed out (Add(length), also
    // an empty one; kReadLength for one longer than the buffer) and of every recvmmsg that found some
    // (OnRefill).
    template <bool kStamped, class TCounter>
    int32_t StepCounted(CUdpMultiReceiver& refSocket, CVornNetShfeMdSpi& refSpi, TCounter& refCounter);

    // A datagram is read into kReadLength bytes: one that fills them is longer than the buffer.
    static constexpr int32_t kReadLength = Vorn_Lx8::kUdpBufferSize + 1;

    // Whether the last receive failed (-1), so that errno tells why: nothing waiting, or a broken socket.
    bool LastReceiveFailed() const noexcept { return m_lastFailed; }

private:
    struct CMemory
    {
        struct alignas(64) CSlot
        {
            char bytes[kReadLength];
        };
        struct CControl
        {
            alignas(cmsghdr) char bytes[kRxStampControlSize];
        };
        CSlot slots[Vorn_Lx8::kMaxRecvBatch];
        mmsghdr headers[Vorn_Lx8::kMaxRecvBatch];
        iovec vectors[Vorn_Lx8::kMaxRecvBatch];
        CControl controls[Vorn_Lx8::kMaxRecvBatch];  // each entry's receive time, in the stamped step
        // Each slot is zero from here on: what the kernel and the callbacks wrote lies before it. A
        // datagram at least this long leaves nothing to clear, as every full record of a steady feed is.
        int32_t written[Vorn_Lx8::kMaxRecvBatch];
    };

    // The number of datagrams now queued, 0 when none was waiting.
    template <bool kStamped, class TCounter>
    int32_t _Refill(CUdpMultiReceiver& refSocket, TCounter& refCounter) noexcept;

    std::unique_ptr<CMemory> m_memory;
    int32_t m_size = 0;
    int32_t m_count = 0;         // datagrams in the slots
    int32_t m_next = 0;          // the next one to hand out
    bool m_lastFound = false;    // whether the last receive found a datagram
    bool m_lastFailed = false;   // whether it returned -1
    bool m_controlsSet = false;  // the stamped step's control room is set in every entry not used since
    SVornRxInfo m_info{0, EVornRxTimeSource::None, 0, 1};  // the stamped step's datagram, for its callback
};

template <bool kStamped, class TCounter>
inline int32_t CRecvBatch::StepCounted(CUdpMultiReceiver& refSocket, CVornNetShfeMdSpi& refSpi, TCounter& refCounter)
{
    if (m_next == m_count && _Refill<kStamped>(refSocket, refCounter) == 0)
    {
        return 0;
    }
    const int32_t index = m_next++;
    const auto received = static_cast<int32_t>(m_memory->headers[index].msg_len);
    refCounter.Add(static_cast<uint32_t>(received));
    if (received == 0)
    {
        return 0;
    }
    char* const buffer = m_memory->slots[index].bytes;
    // Zero past the datagram's end before the call, from what an earlier datagram or callback left in
    // the slot; the callback may write over its whole record, also when it throws.
    const int32_t stale = m_memory->written[index];
    m_memory->written[index] = std::max(received, Vorn_Lx8::kRecordEnd);
    if (__builtin_expect(received < stale, false))
    {
        std::memset(buffer + received, 0, static_cast<size_t>(stale - received));
    }
    if constexpr (kStamped)
    {
        m_info.length = std::min(received, Vorn_Lx8::kUdpBufferSize);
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
template <bool kStamped, class TCounter>
inline int32_t CRecvBatch::_Refill(CUdpMultiReceiver& refSocket, TCounter& refCounter) noexcept
{
    if constexpr (kStamped)
    {
        // The kernel leaves in each entry it filled the control room it used: those get theirs back.
        const int32_t used = m_controlsSet ? m_count : Vorn_Lx8::kMaxRecvBatch;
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
                                          : refSocket.Recv(m_memory->slots[0].bytes, kReadLength);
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
        refCounter.OnRefill();
    }
    m_lastFound = true;
    return m_count;
}

#endif

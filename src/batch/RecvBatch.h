// Batched receive: up to N datagrams taken with one recvmmsg when none is queued, then handed out one
// record a step, in arrival order, with the view of the single step. The memory is taken at start.
#ifndef VORN_RECV_BATCH_H
#define VORN_RECV_BATCH_H

#include <cstdint>
#include <memory>

#include "VornNetShfeMdApi.h"
#include "VornNetShfeMdRxInfo.h"
#include "public/udp/UdpMultiReceiver.h"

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

    // Whether the last receive failed (-1), so that errno tells why: nothing waiting, or a broken socket.
    bool LastReceiveFailed() const noexcept { return m_lastFailed; }

private:
    struct CMemory;

    template <bool kStamped>
    [[gnu::always_inline]] int32_t _Step(CUdpMultiReceiver& refSocket, CVornNetShfeMdSpi& refSpi);
    // The number of datagrams now queued, 0 when none was waiting.
    template <bool kStamped>
    int32_t _Refill(CUdpMultiReceiver& refSocket) noexcept;

    std::unique_ptr<CMemory> m_memory;
    int32_t m_size = 0;
    int32_t m_count = 0;         // datagrams in the slots
    int32_t m_next = 0;          // the next one to hand out
    bool m_lastFound = false;    // whether the last receive found a datagram
    bool m_lastFailed = false;   // whether it returned -1
    bool m_controlsSet = false;  // the stamped step's control room is set in every entry not used since
    SVornRxInfo m_info{0, EVornRxTimeSource::None, 0, 1};  // the stamped step's datagram, for its callback
};

#endif

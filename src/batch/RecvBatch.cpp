/*
 * Holds the set-up and clean-up of the batch, with Step and StepStamped as the two uncounted forms
 * of StepCounted. Reset must have succeeded before a step, since the steps use the memory without
 * checking for it. The queue is the range from m_next to m_count, which Discard empties and a step
 * refills.
 */
#include "src/batch/RecvBatch.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "include/StructType.h"
#include "src/record/RecordBuffer.h"

using Vorn_Lx8::kMaxRecvBatch;

namespace
{

// The single step's view: nothing to tell.
struct SNoCount
{
    void Add(uint32_t /*length*/) noexcept {}
    void OnRefill() noexcept {}
};

}  // namespace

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
        // Value-initialised, so slots and their written marks start at zero, as the clearing in
        // StepCounted relies on.
        m_memory.reset(new (std::nothrow) CMemory());
        if (!m_memory)
        {
            return -1;
        }
        for (int32_t i = 0; i < kMaxRecvBatch; ++i)
        {
            m_memory->vectors[i].iov_base = m_memory->slots[i].bytes;
            m_memory->vectors[i].iov_len = kReadLength;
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
        // Raises the mark so the slot's next use clears what stays behind: with 300 bytes dropped
        // here, a later datagram of 200 has bytes 200 to 299 zeroed first.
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
    SNoCount none;
    return StepCounted<false>(refSocket, refSpi, none);
}

int32_t CRecvBatch::StepStamped(CUdpMultiReceiver& refSocket, CVornNetShfeMdSpi& refSpi)
{
    SNoCount none;
    return StepCounted<true>(refSocket, refSpi, none);
}
